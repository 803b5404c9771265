/*
 * Pins the exact JSON text of each record and each message shape, and checks that byte caps on
 * host-supplied text still hold after the JSON writer has escaped the text and replaced invalid
 * UTF-8. Records go through the public WriteJson overloads via Json, and messages go through
 * EncodeJSON via Encoded. Both helpers turn a failed encode into an "error: " string, so a
 * mismatch shows the error text inside the assertion. Every header uses one fixed time and
 * version, so HeaderJson can build the expected header text with printf. The cap test runs each
 * capped field's producer over long and short inputs and decodes the wire text with nlohmann::json
 * to measure it.
 */
#include "messages.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "inventory_cron.h"
#include "inventory_ssh.h"
#include "json.h"
#include "procs_signals.h"
#include "test_support.h"

namespace agent {
namespace {

using ::agent::testing::ErrorText;

// Works for any record type that has a WriteJson overload.
template <typename Record>
std::string Json(const Record& record) {
  JsonWriter w;
  WriteJson(w, record);
  Result<std::string> out = w.Finish();
  return out ? *out : "error: " + out.error().text();
}

std::string Encoded(const Report& report) {
  Result<std::string> out = EncodeJSON(report);
  return out ? *out : "error: " + out.error().text();
}

// The time and version here must match the literals in kHeaderJson, or every message comparison
// fails.
Header MakeHeader(std::string type, int64_t seq) { return Header{1, std::move(type), 1700000000, seq, "1.4.0"}; }

constexpr char kHeaderJson[] = R"("v":1,"type":"%s","t":1700000000,"seq":%d,"version":"1.4.0")";

std::string HeaderJson(const char* type, int seq) {
  char buf[128];
  // 128 bytes holds the fixed text plus the short type names and small sequence numbers used here.
  std::snprintf(buf, sizeof buf, kHeaderJson, type, seq);
  return buf;
}

// uid and argv0 are set so that the expected JSON proves internal members are never written.
Proc NginxProc() {
  Proc p;
  p.PID = 812;
  p.Name = "nginx";
  p.User = "www-data";
  p.Exe = "/usr/sbin/nginx";
  p.Cmd = "nginx: worker process";
  p.CPU = 12.5;
  p.RSS = 10485760;
  p.uid = 33;  // internal members never appear
  p.argv0 = "nginx";
  return p;
}

// Positional order: proto, addr, port, local, pid, name, user.
PortOut SSHPort() { return PortOut{"tcp", "0.0.0.0", 22, false, 640, "sshd", "root"}; }

TEST(RecordJsonTest, Proc) {
  struct Case {
    const char* name;
    Proc proc;
    std::string want;
  };
  Proc bare;
  bare.PID = 2;
  bare.Name = "kthreadd";
  bare.User = "root";
  Proc markup = NginxProc();
  markup.Cmd = "sh -c a<b && c>d";
  const Case cases[] = {
      {"every member", NginxProc(),
       R"({"pid":812,"name":"nginx","user":"www-data","exe":"/usr/sbin/nginx","cmd":"nginx: worker process","cpu":12.5,"rss":10485760})"},
      {"exe and cmd omitted when empty", bare, R"({"pid":2,"name":"kthreadd","user":"root","cpu":0,"rss":0})"},
      {"markup characters escaped", markup,
       R"({"pid":812,"name":"nginx","user":"www-data","exe":"/usr/sbin/nginx","cmd":"sh -c a\u003cb \u0026\u0026 c\u003ed","cpu":12.5,"rss":10485760})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(c.proc), c.want);
  }
}

TEST(RecordJsonTest, DiskOut) {
  // Positional order: mount, fs, total, used, pct, inodes_pct, rate_bph, full_in_h. A negative
  // rate is written as is.
  DiskOut known{"/", "ext4", 53687091200, 26843545600, 50, 12.3, -1048576, 20.5};
  DiskOut unknown{"/boot", "vfat", 536870912, 0, 0, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(Json(known),
            R"({"mount":"/","fs":"ext4","total":53687091200,"used":26843545600,"pct":50,"inodes_pct":12.3,)"
            R"("rate_bph":-1048576,"full_in_h":20.5})");
  EXPECT_EQ(Json(unknown), R"({"mount":"/boot","fs":"vfat","total":536870912,"used":0,"pct":0,"inodes_pct":0})");
}

TEST(RecordJsonTest, PortOut) {
  EXPECT_EQ(Json(SSHPort()),
            R"({"proto":"tcp","addr":"0.0.0.0","port":22,"local":false,"pid":640,"name":"sshd","user":"root"})");
  // Owner unknown: pid, name and user are left out, local is always there.
  EXPECT_EQ(Json(PortOut{"udp", "::1", 53, true, 0, "", ""}), R"({"proto":"udp","addr":"::1","port":53,"local":true})");
}

TEST(RecordJsonTest, Event) {
  Event none{"load", "load", 1700000000, std::nullopt};
  EXPECT_EQ(Json(none), R"({"kind":"load","key":"load","at":1700000000,"detail":null})");

  Proc top;
  top.PID = 9;
  top.Name = "x";
  top.User = "u";
  top.Exe = "/bin/x";
  // One value for each detail kind: null, double, negative int64, the largest uint64, a Proc, a
  // string and a plain int. The plain int 7 comes out as 7.
  Event every{"mem", "mem", 1700000060,
              DetailMap{{"z_null", std::monostate{}},
                        {"pct", 93.25},
                        {"minutes", int64_t{-3}},
                        {"bytes", std::numeric_limits<uint64_t>::max()},
                        {"top", top},
                        {"mount", "/var"},
                        {"count", 7}}};
  // Keys ascending whatever the insertion order; each value in its own JSON type.
  EXPECT_EQ(Json(every),
            R"({"kind":"mem","key":"mem","at":1700000060,"detail":{"bytes":18446744073709551615,"count":7,)"
            R"("minutes":-3,"mount":"/var","pct":93.25,)"
            R"("top":{"pid":9,"name":"x","user":"u","exe":"/bin/x","cpu":0,"rss":0},"z_null":null}})");
  // An empty map is {}, not null.
  EXPECT_EQ(Json(Event{"k", "k", 1, DetailMap{}}), R"({"kind":"k","key":"k","at":1,"detail":{}})");
}

TEST(RecordJsonTest, Inv) {
  // Setuid is never set, so it comes out null, while Cron set to an empty vector comes out [].
  Inv inv;
  inv.Ports = std::vector<std::string>{"tcp/22", "tcp/5432/local"};
  inv.Cron = std::vector<std::string>{};
  inv.SSHKeys = std::vector<std::string>{"root ssh-ed25519 AAAA"};
  EXPECT_EQ(Json(inv),
            R"({"ports":["tcp/22","tcp/5432/local"],"cron":[],"ssh_keys":["root ssh-ed25519 AAAA"],"setuid":null})");
  EXPECT_EQ(Json(Inv{}), R"({"ports":null,"cron":null,"ssh_keys":null,"setuid":null})");
}

// The load of 1e-7 checks that the writer emits the short exponent form. TopMem is left empty, so
// it comes out [].
Current SampleCurrent() {
  Current c;
  c.At = 1700000000;
  c.CPU = 7.5;
  c.Load = {0.5, 0.25, 1e-7};
  c.Mem = MemOut{16777216000, 8388608000, 50.1, 2147483648, 0, 0};
  c.Disks = std::vector<DiskOut>{{"/", "ext4", 100, 40, 40, 1, std::nullopt, std::nullopt}};
  c.RX = 1200;
  c.TX = 34;
  c.Procs = 123;
  c.TopCPU = {NginxProc()};
  c.Ports = std::vector<PortOut>{SSHPort()};
  return c;
}

// The expected Current text stops just before "ports", so both the ports array of WriteJson and
// the null of a rollup can be appended to it.
constexpr char kCurrentHead[] =
    R"({"at":1700000000,"cpu":7.5,"load":[0.5,0.25,1e-7],)"
    R"("mem":{"total":16777216000,"available":8388608000,"used_pct":50.1,"swap_total":2147483648,"swap_used":0,"swap_pct":0},)"
    R"("disks":[{"mount":"/","fs":"ext4","total":100,"used":40,"pct":40,"inodes_pct":1}],"rx":1200,"tx":34,"procs":123,)"
    R"("top_cpu":[{"pid":812,"name":"nginx","user":"www-data","exe":"/usr/sbin/nginx","cmd":"nginx: worker process","cpu":12.5,"rss":10485760}],)"
    R"("top_mem":[],)";

TEST(RecordJsonTest, Current) {
  EXPECT_EQ(Json(SampleCurrent()), std::string(kCurrentHead) + R"("ports":[)" + Json(SSHPort()) + "]}");

  // Before the first sample: disks and ports null, the top lists [].
  EXPECT_EQ(Json(Current{}),
            R"({"at":0,"cpu":0,"load":[0,0,0],)"
            R"("mem":{"total":0,"available":0,"used_pct":0,"swap_total":0,"swap_used":0,"swap_pct":0},)"
            R"("disks":null,"rx":0,"tx":0,"procs":0,"top_cpu":[],"top_mem":[],"ports":null})");
}

// With FullInH unset, full_in_h is absent, and an empty Active still gives [].
TEST(HeartbeatJsonTest, BeforeAnySample) {
  HeartbeatMsg m;
  m.header = MakeHeader("heartbeat", 1);
  EXPECT_EQ(Encoded(m), "{" + HeaderJson("heartbeat", 1) +
                            R"(,"uptime_s":0,"cpu":0,"mem":0,"disk":0,"disk_mount":"","active":[],"spooled":0})");
}

TEST(HeartbeatJsonTest, EveryMember) {
  HeartbeatMsg m;
  m.header = MakeHeader("heartbeat", 7);
  m.UptimeS = 86400;
  m.CPU = 3.5;
  m.Mem = 41.2;
  m.Disk = 91;
  m.DiskMount = "/var";
  m.FullInH = 5.5;
  m.Active = {"disk:/var", "mem"};
  m.Spooled = 3;
  EXPECT_EQ(Encoded(m), "{" + HeaderJson("heartbeat", 7) +
                            R"(,"uptime_s":86400,"cpu":3.5,"mem":41.2,"disk":91,"disk_mount":"/var","full_in_h":5.5,)"
                            R"("active":["disk:/var","mem"],"spooled":3})");
}

// Minutes, InvHash and WebRoot are left unset, so minutes is null and inv_hash and web_root are
// absent.
TEST(RollupJsonTest, NoMinutesAndPortsAlwaysNull) {
  RollupMsg m;
  m.header = MakeHeader("rollup", 3);
  m.Agent = AgentInfo{"1.4.0", false, 1000, {}, 60, 900, 1699990000};
  m.Host = HostInfo{"web1", "Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "amd64", 4, 1699900000, 100000};
  m.Current = SampleCurrent();  // its ports are set, yet a rollup never carries them
  EXPECT_EQ(Encoded(m),
            "{" + HeaderJson("rollup", 3) +
                R"(,"agent":{"version":"1.4.0","root":false,"uid":1000,"skipped":[],"sample_s":60,)"
                R"("report_s":900,"started_at":1699990000},)"
                R"js("host":{"hostname":"web1","os":"Debian GNU/Linux 12 (bookworm)","kernel":"6.1.0-18-amd64",)js"
                R"("arch":"amd64","cores":4,"boot_time":1699900000,"uptime_s":100000},)"
                R"("minutes":null,"current":)" +
                kCurrentHead + R"("ports":null},"active":[]})");
}

// The largest id tried, 4294967294, must appear as that number, not wrapped to a negative int.
TEST(RollupJsonTest, AgentUidIsWrittenAsTheKernelGivesIt) {
  // Directory services and user namespaces hand out ids past the int range.
  for (int64_t uid : {int64_t{0}, int64_t{2147483647}, int64_t{2147483648}, int64_t{3000000000}, int64_t{4294967294}}) {
    RollupMsg m;
    m.header = MakeHeader("rollup", 1);
    m.Agent = AgentInfo{"1.4.0", uid == 0, uid, {}, 60, 900, 5};
    EXPECT_NE(Encoded(m).find(",\"uid\":" + std::to_string(uid) + ","), std::string::npos) << uid;
  }
}

TEST(RollupJsonTest, MinutesHashesAndWebRoot) {
  RollupMsg m;
  m.header = MakeHeader("rollup", 4);
  m.Agent = AgentInfo{"1.4.0", true, 0, {"crontabs_unreadable"}, 60, 900, 5};
  // Positional order: t, cpu, cpu_max, load1, mem, mem_max, swap, swap_io, rx, tx, disk, n.
  m.Minutes = std::vector<Minute>{{1699999980, 1.5, 3, 0.25, 40, 41.5, 0, 0.5, 1024, 2048, 77.7, 2}};
  m.Active = {"load"};
  // Inserted in inventory order; written in key order.
  m.InvHash = {{"ports", "p"}, {"cron", "c"}, {"ssh_keys", "k"}, {"setuid", "s"}};
  // Order: roots, files, last_scan, baseline, changes. last_scan 0, baseline false and no changes
  // leave only roots and files.
  m.WebRoot = WebRootOut{{"/var/www", "/srv/www"}, 12, 0, false, std::nullopt};
  std::string json = Encoded(m);
  EXPECT_NE(json.find(R"("agent":{"version":"1.4.0","root":true,"uid":0,"skipped":["crontabs_unreadable"],)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("minutes":[{"t":1699999980,"cpu":1.5,"cpu_max":3,"load1":0.25,"mem":40,"mem_max":41.5,)"
                      R"("swap":0,"swap_io":0.5,"rx":1024,"tx":2048,"disk":77.7,"n":2}],"current":{)"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"("active":["load"],"inv_hash":{"cron":"c","ports":"p","setuid":"s","ssh_keys":"k"},)"
                             R"("web_root":{"roots":["/var/www","/srv/www"],"files":12}})"))
      << json;

  // Empty roots still give [], and default changes write their three lists as null with zero
  // counts.
  m.WebRoot = WebRootOut{{}, 3, 1700000000, true, WebChanges{}};
  json = Encoded(m);
  EXPECT_TRUE(json.ends_with(R"("web_root":{"roots":[],"files":3,"last_scan":1700000000,"baseline":true,)"
                             R"("changes":{"added":null,"changed":null,"removed":null,"n_added":0,"n_changed":0,)"
                             R"("n_removed":0,"files":0}}})"))
      << json;
}

TEST(EventJsonTest, OnlyWebChanges) {
  EventMsg m;
  m.header = MakeHeader("event", 4);
  // Positional order: added, changed, removed, n_added, n_changed, n_removed, files, truncated.
  // Here removed is empty rather than unset, so it comes out [].
  m.Web = WebChanges{
      std::vector<std::string>{"/var/www/a.php"}, std::nullopt, std::vector<std::string>{}, 1, 0, 0, 40, true};
  EXPECT_EQ(Encoded(m), "{" + HeaderJson("event", 4) +
                            R"(,"web":{"added":["/var/www/a.php"],"changed":null,"removed":[],"n_added":1,)"
                            R"("n_changed":0,"n_removed":0,"files":40,"truncated":true}})");
}

TEST(EventJsonTest, RemovedPortOnly) {
  EventMsg m;
  m.header = MakeHeader("event", 5);
  // The unset added side is left out, so only "removed" appears under ports.
  m.InvDiff["ports"] = SetDiff{std::nullopt, std::vector<std::string>{"tcp/8080"}};
  EXPECT_EQ(Encoded(m), "{" + HeaderJson("event", 5) + R"(,"inv_diff":{"ports":{"removed":["tcp/8080"]}}})");
}

TEST(EventJsonTest, EveryMember) {
  EventMsg m;
  m.header = MakeHeader("event", 6);
  // Expected events keep their vector order, while inv_diff categories come out ascending, with
  // ports before setuid.
  m.Events = {Event{"load", "load", 1699999940, std::nullopt},
              Event{"mem", "mem", 1699999950, DetailMap{{"pct", 95.5}}}};
  m.InvDiff["setuid"] = SetDiff{std::vector<std::string>{"/usr/bin/x"}, std::nullopt};
  m.InvDiff["ports"] = SetDiff{std::vector<std::string>{"tcp/22"}, std::vector<std::string>{"tcp/23"}};
  m.Ports = {SSHPort()};
  m.Web = WebChanges{std::nullopt, std::vector<std::string>{"/var/www/i.php"}, std::nullopt, 0, 1, 0, 9, false};
  EXPECT_EQ(Encoded(m),
            "{" + HeaderJson("event", 6) +
                R"(,"events":[{"kind":"load","key":"load","at":1699999940,"detail":null},)"
                R"({"kind":"mem","key":"mem","at":1699999950,"detail":{"pct":95.5}}],)"
                R"("inv_diff":{"ports":{"added":["tcp/22"],"removed":["tcp/23"]},"setuid":{"added":["/usr/bin/x"]}},)"
                R"("ports":[)" +
                Json(SSHPort()) +
                R"(],"web":{"added":null,"changed":["/var/www/i.php"],"removed":null,"n_added":0,)"
                R"("n_changed":1,"n_removed":0,"files":9}})");
}

TEST(InventoryJsonTest, NullsAndPorts) {
  InventoryMsg m;
  m.header = MakeHeader("inventory", 2);
  m.Reason = "install";
  m.Inventory.Ports = std::vector<std::string>{};
  m.Inventory.Cron = std::vector<std::string>{};
  m.Inventory.SSHKeys = std::vector<std::string>{};
  EXPECT_EQ(Encoded(m),
            "{" + HeaderJson("inventory", 2) +
                R"(,"reason":"install","inventory":{"ports":[],"cron":[],"ssh_keys":[],"setuid":null},"ports":null})");

  m.Reason = "resync";
  m.Inventory.Ports = std::vector<std::string>{"tcp/22"};
  m.Inventory.Setuid = std::vector<std::string>{"/usr/bin/passwd"};
  m.Ports = std::vector<PortOut>{SSHPort()};
  EXPECT_EQ(Encoded(m), "{" + HeaderJson("inventory", 2) +
                            R"(,"reason":"resync","inventory":{"ports":["tcp/22"],"cron":[],"ssh_keys":[],)"
                            R"("setuid":["/usr/bin/passwd"]},"ports":[)" +
                            Json(SSHPort()) + "]}");
}

// The NaN and +Inf error texts are part of the expected output; any other text fails.
TEST(EncodeJSONTest, NonFiniteNumberFailsTheMessage) {
  HeartbeatMsg heartbeat;
  heartbeat.header = MakeHeader("heartbeat", 1);
  heartbeat.CPU = std::nan("");
  EXPECT_THAT(EncodeJSON(heartbeat), ErrorText("json: unsupported value: NaN"));

  EventMsg event;
  event.header = MakeHeader("event", 2);
  event.Events = {Event{"mem", "mem", 1, DetailMap{{"pct", std::numeric_limits<double>::infinity()}}}};
  EXPECT_THAT(EncodeJSON(event), ErrorText("json: unsupported value: +Inf"));
}

TEST(KindTest, IsTheHeaderType) {
  HeartbeatMsg h;
  h.header.Type = "heartbeat";
  RollupMsg r;
  r.header.Type = "rollup";
  EventMsg e;
  e.header.Type = "event";
  InventoryMsg i;
  i.header.Type = "inventory";
  // One report for each variant alternative, each with its own header type.
  const Report reports[] = {h, r, e, i};
  EXPECT_EQ(kind(reports[0]), "heartbeat");
  EXPECT_EQ(kind(reports[1]), "rollup");
  EXPECT_EQ(kind(reports[2]), "event");
  EXPECT_EQ(kind(reports[3]), "inventory");
}

// --- byte caps on the wire ---

// The text as the JSON writer puts it between quotes.
std::string Literal(std::string_view text) {
  // The result includes the surrounding quotes and every escape the writer applies.
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// Every capped field that leaves the host holds its cap after the JSON writer
// has replaced invalid UTF-8: the cut comes after the replacement. Escapes of
// control and markup bytes (\u0001, \u003c) decode back to one byte each, so
// the cap is one of the decoded value. Short valid text, and invalid text
// whose replacement fits, reach the wire as they always did.
TEST(WireCapsTest, CappedFieldsHoldTheirCapAfterReplacement) {
  // A well-formed key line whose trailing comment is the capped part. The parser's entry begins
  // with keyPrefix, which the field checks for before measuring.
  const std::string keyLine =
      std::string("ssh-ed25519 ") + "AAAAC3NzaC1lZDI1NTE5AAAAIM1/eknU6PhkY41e+wE3jnki3Jd0ux6k4c817escMPjg ";
  const std::string keyPrefix = "alice ssh-ed25519 SHA256:3DE+rlJRsMfmQma2nDutNkxgKLzKcsuJHJNB5afNWEA ";
  struct Field {
    const char* name;
    std::size_t cap;
    std::string prefix;                                   // uncapped text before the capped part
    std::function<std::string(const std::string&)> wire;  // the field's JSON text, made from the input
  };
  const Field fields[] = {
      {"cmd", 200, "",
       [](const std::string& input) {
         Proc p = NginxProc();
         p.Cmd = input;
         return Literal(p.Reported().Cmd);
       }},
      {"exe", 200, "",
       [](const std::string& input) {
         Proc p = NginxProc();
         p.Exe = input;
         return Literal(p.Reported().Exe);
       }},
      // The key is cut at 300 bytes, its 13-byte prefix included.
      {"signal key", 300 - 13, "tmp_exe:/tmp/",
       [](const std::string& input) {
         // An exe under /tmp with exeKnown set yields a signal of kind tmp_exe. The field's text
         // is that signal's key, measured after its "tmp_exe:/tmp/" prefix.
         Proc p = NginxProc();
         p.Exe = "/tmp/" + input;
         p.exeKnown = true;
         ProcessSignals signals(0, CommandLineForm::kRedacted);
         signals.Update(Instant{}, {p}, {});
         for (const auto& [key, signal] : signals.signals()) {
           if (signal.Kind == "tmp_exe") return Literal(key);
         }
         return std::string("no signal");
       }},
      {"cron entry", 300, "",
       [](const std::string& input) {
         // The entry is prefixed with its file path, and with an empty prefix the cap is measured
         // over the whole entry.
         std::vector<std::string> entries = ParseCrontab("* * * * * root " + input + "\n", "/etc/cron.d/job");
         return entries.size() == 1 ? Literal(entries[0]) : "no entry";
       }},
      {"SSH key comment", 60, keyPrefix,
       [&](const std::string& input) {
         std::vector<std::string> entries = ParseAuthorizedKeys(keyLine + input + "\n", "alice");
         return entries.size() == 1 ? Literal(entries[0]) : "no entry";
       }},
  };
  // The uncapped text each field is made from, to compare short inputs with.
  auto raw = [&](const Field& f, const std::string& input) {
    // Mirrors the path-prefixed form that ParseCrontab gives for a short command.
    if (std::string_view(f.name) == "cron entry") return "/etc/cron.d/job: * * * * * root " + input;
    return f.prefix + input;
  };

  // Every input is longer than any cap. The last one puts invalid bytes exactly where a 200-byte
  // cut would fall.
  const std::string longInputs[] = {
      std::string(400, '\xff'),  // each byte three on the wire
      std::string(400, '\x01'),  // each six on the wire, one decoded
      std::string(400, '<'),
      [] {
        std::string s;
        // Alternates a three-byte lead left incomplete with a two-byte lead followed by a control
        // byte.
        for (int i = 0; i < 200; i++) s += i % 2 ? "\xc3\x01" : "\xe2\x82";  // cut sequences and controls
        return s;
      }(),
      std::string(199, 'a') + std::string(200, '\x80'),  // invalid bytes right after the cut
  };
  // All of these fit under every cap even after replacement. For example, 20 × 0xfe become 20
  // three-byte replacements, which is 60 bytes and exactly the SSH comment cap. The literal is
  // split so that \x01 does not absorb the b as a hex digit.
  const std::string shortInputs[] = {"ls -l /tmp", "caf\xc3\xa9 \xe2\x82\xac",
                                     "a\xff"
                                     "b\x01<",
                                     std::string(20, '\xfe')};

  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    for (const std::string& input : longInputs) {
      SCOPED_TRACE(Literal(input.substr(0, 12)));
      std::string wire = f.wire(input);
      nlohmann::json decoded = nlohmann::json::parse(wire);
      ASSERT_TRUE(decoded.is_string()) << wire;
      std::string value = decoded.get<std::string>();
      ASSERT_TRUE(value.starts_with(f.prefix)) << wire;
      // The +3 is room for the ellipsis, U+2026, which is three bytes in UTF-8. For example, a cmd
      // of at most 200 bytes ends at 203.
      EXPECT_LE(value.size() - f.prefix.size(), f.cap + 3) << wire;
      EXPECT_TRUE(value.ends_with("\u2026")) << wire;
      // Re-encoding gives the same text only if the value is valid UTF-8, which shows the cut
      // falls after the replacement.
      EXPECT_EQ(Literal(value), wire);  // valid UTF-8: the writer replaced nothing
    }
    for (const std::string& input : shortInputs) {
      SCOPED_TRACE(Literal(input));
      // Short input reaches the wire uncut, exactly as the writer renders the uncapped text.
      EXPECT_EQ(f.wire(input), Literal(raw(f, input)));
    }
  }
}

}  // namespace
}  // namespace agent
