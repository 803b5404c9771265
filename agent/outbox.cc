/*
 * Builds the agent's outgoing reports from the collector and keeps, in state_, the inventory lists
 * the server was last told, together with the time of the first full inventory and the day of the
 * last digest. The constructor loads that state from inventory.json when persisting. Full sends
 * the whole inventory and records it as sent. Event sends, no more often than the given gap
 * allows, the differences between those sent lists and cur_, which RefreshInventory rebuilds.
 * Rollup adds digests of the sent lists once per UTC day. Methods that change state_ only mark it
 * through save(), and SaveState writes the file later, so the caller decides when a report counts
 * as told.
 */
#include "outbox.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "fs.h"
#include "inventory_cap.h"
#include "inventory_cron.h"
#include "inventory_ssh.h"
#include "json.h"
#include "json_read.h"
#include "round.h"

namespace agent {
namespace {

// Rollup divides Unix seconds by this to get the UTC day number: 1700000000 / 86400 = 19675.
constexpr int64_t kSecondsPerDay = 86400;
// Owner read and write only, passed to writeFileAtomic for inventory.json.
constexpr mode_t kStateFileMode = 0600;

// A list member of the state file: absent or null stays null.
bool DecodeList(const nlohmann::json& object, const char* key, StringList& out) {
  // Fails only when the key is present, not null, and not an array of strings. out is assigned
  // only after every item passes, so a failed decode leaves it untouched; for example, ["a",5]
  // fails at the second item.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> items;
  items.reserve(it->size());
  for (const nlohmann::json& item : *it) {
    if (!item.is_string()) return false;
    items.push_back(item.get_ref<const std::string&>());
  }
  out = std::move(items);
  return true;
}

}  // namespace

// Members are written in the order sent, installed_at, hash_day. A null list in Sent comes out as
// null, as the tests' expected text shows.
Result<std::string> EncodeState(const invState& state) {
  JsonWriter w;
  w.BeginObject();
  w.Key("sent");
  WriteJson(w, state.Sent);
  w.Key("installed_at");
  w.Int(state.InstalledAt);
  w.Key("hash_day");
  w.Int(state.HashDay);
  w.EndObject();
  return w.Finish();
}

Result<invState> DecodeState(std::string_view json) {
  // With exceptions turned off, malformed text gives a discarded value instead of throwing, and
  // the next line turns that into an Invalid error.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Invalid("state file: not a JSON object"));
  invState state;
  auto sent = doc.find("sent");
  if (sent != doc.end() && !sent->is_null()) {
    if (!sent->is_object()) return Fail(Invalid("state file: \"sent\" is not an object"));
    // Walks the named list members of Inv. A missing or null key leaves that list null, a wrongly
    // shaped one fails the whole decode, and any other keys inside sent are ignored.
    for (auto [category, list] : state.Sent.fields()) {
      std::string key(category);
      if (!DecodeList(*sent, key.c_str(), *list)) return Fail(Invalid("state file: bad list \"" + key + "\""));
    }
  }
  // Per the tests, an absent member keeps 0, while a string, a fraction or an out-of-range number
  // fails the decode.
  if (!ReadJsonInt(doc, "installed_at", state.InstalledAt)) return Fail(Invalid("state file: bad \"installed_at\""));
  if (!ReadJsonInt(doc, "hash_day", state.HashDay)) return Fail(Invalid("state file: bad \"hash_day\""));
  return state;
}

// Any failure to read or decode keeps the default state, so the agent behaves as a fresh install.
// haveFull_ follows InstalledAt alone: lists loaded with installed_at 0 still leave NeedFull true.
Outbox::Outbox(Collector& c, bool persist) : c_(c), persist_(persist) {
  if (!persist_) return;
  std::optional<std::string> content = ReadStateFile(path());
  if (!content) return;
  Result<invState> loaded = DecodeState(*content);
  if (!loaded) return;
  state_ = std::move(*loaded);
  haveFull_ = state_.InstalledAt > 0;
}

std::unique_ptr<Outbox> NewOutbox(Collector& c, bool persist) { return std::make_unique<Outbox>(c, persist); }

// resync_ is atomic because Resync may run on another thread.
bool Outbox::NeedFull() const { return !haveFull_ || resync_.load(); }

void Outbox::Resync() { resync_.store(true); }

void Outbox::RefreshInventory() {
  std::vector<std::string> ports;
  if (c_.state().current().Ports) {
    for (const PortOut& port : *c_.state().current().Ports) ports.push_back(port.Key());
  }
  std::sort(ports.begin(), ports.end());
  cur_.Ports = dedupSorted(std::move(ports));
  // One copy of the account list serves both readers.
  const std::vector<PasswdEntry> accounts = c_.accounts();
  InventoryGaps gaps;
  Readout cron = ReadCrontabs(c_.setup().host, c_.setup().cfg.CommandLines, accounts);
  if (cron.cut > 0) LogListCut("cron entry list", kMaxCronEntries, cron.cut);
  gaps.cronUnreadable = std::move(cron.unreadable);
  gaps.cronCut = cron.cut;
  cur_.Cron = std::move(cron.entries);
  Readout keys = ReadSSHKeys(c_.setup().host, accounts);
  if (keys.cut > 0) LogListCut("ssh key list", kMaxSSHKeys, keys.cut);
  gaps.sshUnreadable = std::move(keys.unreadable);
  gaps.sshCut = keys.cut;
  cur_.SSHKeys = std::move(keys.entries);
  c_.state().SetInventoryGaps(std::move(gaps));
  // Stays null until a setuid scan has published; Full relies on that to repeat the last sent
  // list.
  cur_.Setuid = c_.scans().Setuid();
}

// Returns the matching records in snapshot order, possibly several per key. Returns null when the
// snapshot has no ports or none of them match.
std::optional<std::vector<PortOut>> Outbox::portDetails(const std::vector<std::string>& keys) const {
  if (!c_.state().current().Ports) return std::nullopt;
  std::vector<PortOut> details;
  for (const PortOut& port : *c_.state().current().Ports) {
    if (std::find(keys.begin(), keys.end(), port.Key()) != keys.end()) details.push_back(port);
  }
  if (details.empty()) return std::nullopt;
  return details;
}

InventoryMsg Outbox::Full(const Instant& now) {
  // Read before haveFull_ is set below, so the reason tells the first full inventory for this
  // state apart from later ones.
  const bool had_full = haveFull_;
  InventoryMsg msg;
  msg.header = header("inventory", now);
  msg.Reason = had_full ? "resync" : "install";
  msg.Inventory = cur_;
  msg.Ports = portDetails(cur_.Ports.value_or(std::vector<std::string>{}));
  // Until a setuid scan has run in this process, the server keeps seeing the last list it was sent.
  if (!msg.Inventory.Setuid && state_.Sent.Setuid) msg.Inventory.Setuid = state_.Sent.Setuid;

  // Counted as sent from here on. The file only follows when SaveState runs.
  state_.Sent = msg.Inventory;
  // Only the first full inventory sets InstalledAt; a resync keeps it.
  if (state_.InstalledAt == 0) state_.InstalledAt = now.UnixSeconds();
  haveFull_ = true;
  // Ends a pending resync request. A Resync that arrives after this line asks again.
  resync_.store(false);
  save();
  return msg;
}

HeartbeatMsg Outbox::Heartbeat(const Instant& now, int64_t spooled) {
  HeartbeatMsg msg;
  msg.header = header("heartbeat", now);
  const Current& snap = c_.state().current();
  msg.UptimeS = c_.state().hostInfo().UptimeS;
  msg.CPU = snap.CPU;
  msg.Mem = snap.Mem.UsedPct;
  msg.Active = c_.state().rules().Active();
  msg.Spooled = spooled;
  // Disk is the highest percentage of any disk. FullInH is the smallest hours-to-full of any disk
  // that has one, not necessarily the fullest disk's: / at 90 % with 30 h and /var at 20 % with
  // 5.5 h give 90, "/" and 5.5.
  if (snap.Disks) {
    for (const DiskOut& disk : *snap.Disks) {
      // >= so that a disk at 0 % still names itself and the last of equal disks wins.
      if (disk.Pct >= msg.Disk) {
        msg.Disk = disk.Pct;
        msg.DiskMount = disk.Mount;
      }
      if (disk.FullInH && (!msg.FullInH || *msg.FullInH > *disk.FullInH)) msg.FullInH = disk.FullInH;
    }
  }
  return msg;
}

RollupMsg Outbox::Rollup(const Instant& now) {
  RollupMsg msg;
  msg.header = header("rollup", now);
  msg.Active = c_.state().rules().Active();
  msg.Host = c_.state().hostInfo();

  // The effective uid, so Root reports the privileges the agent actually runs with.
  const uid_t uid = geteuid();
  msg.Agent.Version = c_.setup().version;
  msg.Agent.UID = static_cast<int64_t>(uid);
  msg.Agent.Root = uid == 0;
  msg.Agent.Skipped = c_.Skipped();
  // Integer division drops the fraction: a 90.7 s interval reports 90.
  msg.Agent.SampleS = c_.setup().cfg.SampleInterval / kSecond;
  msg.Agent.ReportS = c_.setup().cfg.RollupInterval / kSecond;
  msg.Agent.StartedAt = c_.setup().started.UnixSeconds();

  // TakeMinutes empties the collector's minute buckets, so each bucket goes out once. Minutes
  // stays null when there were none.
  if (std::map<int64_t, minuteAgg> taken = c_.state().TakeMinutes(); !taken.empty()) {
    std::vector<Minute> minutes;
    minutes.reserve(taken.size());
    for (const auto& [t, agg] : taken) {
      // Sums are divided by the sample count, while the maxima and the disk figure are used as
      // stored. RX and TX are truncated rather than rounded, so 2999 / 3 gives 999.
      const double n = agg.n;
      Minute m;
      m.T = t;
      m.CPU = round1(agg.cpu / n);
      m.CPUMax = round1(agg.cpuMax);
      m.Load1 = round2(agg.load / n);
      m.Mem = round1(agg.mem / n);
      m.MemMax = round1(agg.memMax);
      m.Swap = round1(agg.swap / n);
      m.SwapIO = round1(agg.swapIO / n);
      m.RX = std::trunc(agg.rx / n);
      m.TX = std::trunc(agg.tx / n);
      m.Disk = round1(agg.disk);
      m.N = agg.n;
      minutes.push_back(m);
    }
    msg.Minutes = std::move(minutes);
  }

  msg.Current = c_.state().current();
  // The rollup's copy drops the ports, but the snapshot itself keeps them.
  msg.Current.Ports = std::nullopt;

  if (std::optional<WebRootOut> web = c_.scans().WebRoot()) {
    msg.WebRoot = std::move(web);
    // The rollup's copy drops the web changes, which go out through Event via TakeWebChanges
    // instead.
    msg.WebRoot->Changes = std::nullopt;
  }

  // The digests describe what the server was last told, once per UTC day.
  const int64_t day = now.UnixSeconds() / kSecondsPerDay;
  // Needs a full inventory to have been sent. Because HashDay is saved with the state, a restart
  // on the same day sends no second digest. Only lists that are not null get a digest.
  if (haveFull_ && day != state_.HashDay) {
    for (const auto& [category, list] : state_.Sent.fields()) {
      if (*list) msg.InvHash.emplace(category, HashItems(**list));
    }
    state_.HashDay = day;
    save();
  }
  return msg;
}

std::optional<EventMsg> Outbox::Event(const Instant& now, Duration gap) {
  // The first call always passes because lastEvt_ is empty. The gap counts from the last message
  // actually returned, since calls that return nothing leave lastEvt_ as it was.
  if (lastEvt_ && now.Since(*lastEvt_) < gap) return std::nullopt;

  std::map<std::string, SetDiff> diff;
  // Before any full inventory there is nothing to compare against, so only events and web changes
  // can make a message.
  if (haveFull_) diff = DiffInv(state_.Sent, cur_);

  // Taking the changes consumes them. A non-null value always prevents the early return below, so
  // taken changes always reach the message.
  std::optional<WebChanges> web = c_.scans().TakeWebChanges();

  if (c_.state().pendingEvents().empty() && diff.empty() && !web) return std::nullopt;

  EventMsg msg;
  msg.header = header("event", now);
  msg.Events = c_.state().pendingEvents();
  msg.Web = std::move(web);

  if (!diff.empty()) {
    // Records go out only for added ports, since removed ones have no snapshot record. The result
    // is an empty vector when none match.
    if (auto ports = diff.find("ports"); ports != diff.end()) {
      msg.Ports =
          portDetails(ports->second.Added.value_or(std::vector<std::string>{})).value_or(std::vector<PortOut>{});
    }
    msg.InvDiff = std::move(diff);
    auto sent = state_.Sent.fields();
    auto now_fields = cur_.fields();
    // Both field lists come from Inv, so index i names the same list in each. A list that is null
    // in cur_ because it was not collected this run keeps its sent value, so later diffs do not
    // report its items as removed.
    for (std::size_t i = 0; i < sent.size(); i++) {
      if (*now_fields[i].second) *sent[i].second = *now_fields[i].second;
    }
    save();
  }

  // Cleared only when a message is returned, so events held by the gap wait for the next call.
  c_.state().ClearPendingEvents();
  lastEvt_ = now;
  return msg;
}

Header Outbox::header(std::string_view kind, const Instant& now) {
  Header h;
  h.Type = std::string(kind);
  h.T = now.UnixSeconds();
  // Pre-increment makes the first number in each Outbox 1.
  h.Seq = ++seq_;
  h.Version = c_.setup().version;
  return h;
}

// With persist off nothing is ever marked, so SaveState never writes.
void Outbox::save() { unsaved_ = persist_; }

void Outbox::SaveState() {
  if (!unsaved_) return;
  // Cleared before writing, so a failed encode or write is tried again only after a later save()
  // marks the state.
  unsaved_ = false;
  Result<std::string> json = EncodeState(state_);
  if (!json) return;
  // A failed write keeps the state in memory; the next save writes it whole.
  (void)writeFileAtomic(path(), *json, kStateFileMode);
}

std::string Outbox::path() const { return JoinPath(c_.setup().cfg.StateDir, "inventory.json"); }

}  // namespace agent
