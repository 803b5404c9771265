// kestrelmoor-agent: a monitoring and security-inventory agent for one Linux server.
#include "cli.h"

int main(int argc, char** argv) { return agent::Main(argc, argv); }
