#include "procs_signals.h"

#include "collector.h"

namespace agent {

const std::string_view signaturesText = "";

Signatures ParseSignatures(std::string_view) { return {}; }

const Signatures& defaultSignatures() {
  static const Signatures parsed = ParseSignatures(signaturesText);
  return parsed;
}

std::string Signatures::MinerMatch(std::string_view, std::string_view, std::string_view) const { return ""; }

bool SuspiciousDeleted(std::string_view) { return false; }

void Collector::processSignals(const Instant&, const std::vector<Proc>&) { sampleSig.clear(); }

void Collector::addSignal(const Instant&, std::string_view, std::string_view, DetailMap, const Proc&) {}

}  // namespace agent
