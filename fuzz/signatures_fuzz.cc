// Feeds arbitrary bytes to the signature parser and the process matchers:
// the first part of the input is a signature list, the rest a process's
// name, argv0 and NUL-separated arguments. Nothing may crash, and a match is
// always one of the listed words or fragments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "procs.h"
#include "procs_masquerade.h"
#include "procs_signals.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The text up to the next byte 0x01, or the rest.
std::string_view Take(std::string_view& in) {
  std::size_t cut = in.find('\x01');
  std::string_view part = in.substr(0, cut);
  in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const agent::Signatures own = agent::ParseSignatures(Take(in));
  std::string_view name = Take(in), argv0 = Take(in), exe = Take(in), raw = in;
  for (const agent::Signatures* sig : {&own, &agent::defaultSignatures()}) {
    std::string m = sig->MinerMatch(name, argv0, raw, exe, raw);
    if (m.starts_with("name:")) Check(sig->Names.contains(m.substr(5)));
    if (m.starts_with("arg:")) Check(std::find(sig->Args.begin(), sig->Args.end(), m.substr(4)) != sig->Args.end());
    Check(m.empty() || m.starts_with("name:") || m.starts_with("arg:"));
    sig->BusyName(name, argv0);
  }
  agent::Proc p;
  p.Name = std::string(name);
  p.argv0 = std::string(argv0);
  p.Exe = std::string(exe);
  p.exeKnown = !exe.empty();
  agent::MasqueradeMatch(p, {std::string(name)});
  return 0;
}
