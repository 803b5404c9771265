/*
 * Runs the dry run: it loads the configuration or falls back to defaults, takes two samples two
 * seconds apart, runs the setuid and web scans once, refreshes the inventory, and builds each
 * report kind the outbox offers at one shared instant. The reports go to standard output as
 * indented JSON. Their sizes, the schedule, the skipped checks and the cut lists go to standard
 * error.
 */
#include "check.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "collector.h"
#include "scans.h"
#include "config.h"
#include "fs.h"
#include "gzip.h"
#include "messages.h"
#include "outbox.h"
#include "scans.h"
#include "text.h"
#include "version.h"

namespace agent {
namespace {

// The second sample is the first with rates.
constexpr auto kSampleGap = std::chrono::seconds(2);

void Err(std::string_view text) { WriteAll(STDERR_FILENO, text); }

// A failed load is not fatal here. The error goes to standard error, and the defaults are used
// with path set to config_path, so the configuration still carries the requested file name.
Config LoadOrDefaults(const std::string& config_path) {
  Result<Config> loaded = LoadConfig(config_path);
  if (loaded) return *loaded;
  Err("config: " + loaded.error().text() + " (continuing with defaults; nothing is sent by `check` anyway)\n");
  Config cfg = DefaultConfig();
  cfg.path = config_path;
  return cfg;
}

// Prints one report as the service would send it, and its sizes.
void PrintReport(const Report& report) {
  // When encoding fails, the printed text is empty and the gzip size is 0, so a failed report
  // still prints a blank line and its size line.
  Result<std::string> compact = EncodeJSON(report);
  std::string text = compact ? IndentJson(*compact) : std::string();
  WriteAll(STDOUT_FILENO, text + "\n");
  Result<std::string> body = compact ? Gzip(*compact) : Result<std::string>(std::string());
  std::size_t gzip_size = body ? body->size() : 0;
  Err("-- " + std::string(kind(report)) + ": " + std::to_string(gzip_size) + " bytes gzip (" +
      std::to_string(text.size()) + " bytes JSON)\n");
}

}  // namespace

// Counts bytes, not characters: a 10-byte token keeps its first 9 bytes and gains the three-byte
// ellipsis, so "1234567890" shows as "123456789…".
std::string shortToken(std::string_view token) {
  if (token.size() <= 9) return std::string(token);
  return std::string(token.substr(0, 9)) + "\u2026";
}

// Entries keep the order given. The first follows the colon after a space and later ones follow a
// comma, so {{"cron_entries_cut",50},{"ports_cut",1}} gives "...: cron_entries_cut (50 left out),
// ports_cut (1 left out)".
std::string cutSummary(const std::vector<std::pair<std::string, std::size_t>>& cut) {
  if (cut.empty()) return "";
  std::string line = "Lists cut at their caps:";
  for (std::size_t i = 0; i < cut.size(); i++) {
    line += i == 0 ? " " : ", ";
    line += cut[i].first + " (" + std::to_string(cut[i].second) + " left out)";
  }
  return line + "\n";
}

int check(const std::string& config_path) {
  Config cfg = LoadOrDefaults(config_path);
  // The outbox is built from the collector after LoadWebState, so both share the same scan state.
  std::unique_ptr<Collector> c = NewCollector(agentVersion, cfg);
  c->scans().LoadWebState();
  std::unique_ptr<Outbox> outbox = NewOutbox(*c, false);

  // Sample computes CPU, network and swap rates only when a previous sample exists and time has
  // passed, so only the second call fills them.
  c->Sample(Instant::Now());
  std::this_thread::sleep_for(kSampleGap);
  c->Sample(Instant::Now());
  // The scans run after sampling and before RefreshInventory, and all three come before any report
  // is built.
  ScanSetuidNow(c->setup().proc, c->scans());
  ScanWebNow(cfg, c->setup().proc, c->scans(), false);
  outbox->RefreshInventory();

  // Every report is built at the same instant t. An event report is added only when the outbox
  // returns one.
  Instant t = Instant::Now();
  std::vector<Report> reports;
  reports.emplace_back(outbox->Heartbeat(t, 0));
  reports.emplace_back(outbox->Full(t));
  reports.emplace_back(outbox->Rollup(t));
  if (std::optional<EventMsg> event = outbox->Event(t, 0)) reports.emplace_back(std::move(*event));
  for (const Report& report : reports) PrintReport(report);

  Err("\nWould POST these to " + cfg.Endpoint() + " with token " + shortToken(cfg.Token) +
      ". Schedule: heartbeat every " + FormatDuration(cfg.HeartbeatInterval) + ", rollup every " +
      FormatDuration(cfg.RollupInterval) + ", events at once (at most one per " + FormatDuration(cfg.EventGap) +
      "), the full inventory only after install or when the server asks for a resync.\n");
  // geteuid is shown because the skipped checks depend on the effective user's permissions.
  std::vector<std::string> skipped = c->Skipped();
  Err("Running as uid " + std::to_string(geteuid()) +
      ". Checks skipped with these permissions: " + (skipped.empty() ? "none" : Join(skipped)) + "\n");
  if (std::string cut = cutSummary(c->CutLists()); !cut.empty()) Err(cut);
  Err("Nothing was sent. The agent never executes commands and has no listening socket.\n");
  return 0;
}

}  // namespace agent
