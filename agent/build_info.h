// What a build is made of, for `version`: where it came from, when and with
// what compiler it was built, and the libraries it runs with.
#pragma once

#include <string>

namespace agent {

// One line: "revision R, built YYYY-MM-DD with COMPILER; OpenSSL V,
// RE2 V, zlib V". The library versions are those loaded at run time, except
// RE2's, which the library cannot tell and comes from the build.
std::string BuildDetails();

}  // namespace agent
