// One HTTPS POST to argv[1], then an idle wait with the client (and its kept
// connection) alive, as the service sits between reports, so that
// bench/https_stacks.sh can read this process's memory and mappings. Built
// once per HTTPS stack: -DSTACK_HTTPLIB for cpp-httplib (Debian's build of
// it, a shared library), otherwise the
// agent::HttpClient of whichever http.cc is compiled in (ours, or the libcurl
// one of an older revision). -DSTACK_NONE posts nothing: the program's own
// floor.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(STACK_HTTPLIB)
#include <httplib.h>  // with the flags of pkg-config cpp-httplib
#elif !defined(STACK_NONE)
#include "http.h"
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const std::string body(2000, 'x');  // about a gzip heartbeat
  long status = 0;
  std::string error;
#if defined(STACK_HTTPLIB)
  // Scheme, host and port for the client; the path for the request.
  const std::size_t path = url.find('/', url.find("://") + 3);
  httplib::Client client(url.substr(0, path));
  if (const char* ca = std::getenv("SSL_CERT_FILE")) client.set_ca_cert_path(ca);
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(20);
  client.set_read_timeout(20);
  client.set_keep_alive(true);
  httplib::Result res = client.Post(path == std::string::npos ? "/" : url.substr(path), body, "application/json");
  if (res) {
    status = res->status;
  } else {
    error = httplib::to_string(res.error());
  }
#elif !defined(STACK_NONE)
  agent::HttpClient client;
  agent::Result<agent::HttpResponse> res =
      client.Post(url, {"Content-Type: application/json", "Content-Encoding: gzip"}, body);
  if (res) {
    status = res->status;
  } else {
    error = res.error().text();
  }
#else
  status = 200;
#endif
  std::printf("%ld %s\n", status, error.c_str());
  std::fflush(stdout);
  pause();  // until the script's SIGTERM
  return 0;
}
