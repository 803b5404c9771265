/*
 * Table-driven tests of each parser in procfs.h: every case feeds a content text and compares
 * every output field and the error text. Nearly every table covers CR LF line ends, a final line
 * without a line end, and a line past the reader's limit, which ends the parse so later lines are
 * never seen. Small helpers flatten the structs into arrays or strings so that one table column
 * can hold the whole expectation. Wherever an error is reported, it is also checked to be of kind
 * kInvalid.
 */
#include "procfs.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using ::agent::testing::ErrorOfKind;
using ::agent::testing::ErrorText;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kHigh = uint64_t{1} << 63;  // negative if it went through int64

// The counters come in the parser's slot order, so a table's short initializer such as {10, 20,
// 30, 40} expects the later counters to be zero.
std::array<uint64_t, 8> Counters(const CPUTimes& t) {
  return {t.User, t.Nice, t.System, t.Idle, t.IOWait, t.IRQ, t.SoftIRQ, t.Steal};
}

// The error text, or "" for none, so that tables can say both in one column.
std::string ErrText(const MaybeError& err) { return err ? err->text() : ""; }

// A line of n bytes without its line end.
std::string LongLine(std::size_t n) { return std::string(n, '7'); }

// --- ParseProcStat ---

// Excerpt of a two-CPU host's /proc/stat (the intr line shortened).
constexpr char kProcStat[] =
    "cpu  7279 0 4214 170636 346 0 138 0 0 0\n"
    "cpu0 2868 0 1744 86604 18 0 49 0 0 0\n"
    "cpu1 4411 0 2470 84031 327 0 88 0 0 0\n"
    "intr 186717 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 1 2 0 0 0 0 183 78 0 30\n"
    "ctxt 351818\n"
    "btime 1797319889\n"
    "processes 4742\n"
    "procs_running 1\n"
    "procs_blocked 0\n"
    "softirq 134914 0 16506 3 912 52001 0 3 39404 0 26085\n";

// The ninth and tenth values of the aggregate line are guest times and must not land in any
// counter; cpu0 and cpu1 give the two cores.
TEST(ParseProcStatTest, RealFile) {
  ProcStat s = ParseProcStat(kProcStat);
  EXPECT_EQ(s.err, std::nullopt);
  EXPECT_EQ(Counters(s.cpu), (std::array<uint64_t, 8>{7279, 0, 4214, 170636, 346, 0, 138, 0}));
  EXPECT_EQ(s.cores, 2);
  EXPECT_EQ(s.boot_time, 1797319889);
}

TEST(ParseProcStatTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    std::array<uint64_t, 8> cpu;
    int cores;
    int64_t boot_time;
    std::string err;
  };
  // Any key longer than cpu that starts with it counts as a core, so cpux and cpu0 do but cp does
  // not. A second aggregate line with four values clears the first line's later counters, because
  // each parse starts from a fresh CPUTimes. A short line or a bad value returns at once, skipping
  // the fallback to 1 core, which is why the bad value row reports 0 cores.
  const Case cases[] = {
      {"four values", "cpu 10 20 30 40\n", {10, 20, 30, 40}, 1, 0, ""},
      {"guest times ignored", "cpu 1 2 3 4 5 6 7 8 9 10\n", {1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, ""},
      {"four cores", "cpu 1 1 1 1\ncpu0 1 1 1 1\ncpu1 1 1 1 1\ncpu2 1 1 1 1\ncpu3 1 1 1 1\n", {1, 1, 1, 1}, 4, 0, ""},
      {"any longer cpu name is a core", "cpu 1 1 1 1\ncpux\ncpu0\ncp 1\n", {1, 1, 1, 1}, 2, 0, ""},
      {"later aggregate replaces earlier", "cpu 1 2 3 4 5 6 7 8\ncpu 9 9 9 9\n", {9, 9, 9, 9}, 1, 0, ""},
      {"counter at the top of uint64", "cpu 18446744073709551615 0 0 0\n", {kMax}, 1, 0, ""},
      {"empty and blank lines skipped", "\n  \t\ncpu 1 2 3 4\n\n", {1, 2, 3, 4}, 1, 0, ""},
      {"CR LF line ends", "cpu 1 2 3 4\r\ncpu0 1\r\nbtime 42\r\n", {1, 2, 3, 4}, 1, 42, ""},
      {"final line without line end", "cpu 1 2 3 4\nbtime 42", {1, 2, 3, 4}, 1, 42, ""},
      {"btime before the cpu line", "btime 42\ncpu 1 2 3 4\n", {1, 2, 3, 4}, 1, 42, ""},
      {"negative btime", "cpu 1 2 3 4\nbtime -5\n", {1, 2, 3, 4}, 1, -5, ""},
      {"btime not a number", "cpu 1 2 3 4\nbtime 42\nbtime soon\n", {1, 2, 3, 4}, 1, 0, ""},
      {"btime without value", "cpu 1 2 3 4\nbtime\n", {1, 2, 3, 4}, 1, 0, ""},
      // /proc/stat lines of many-CPU hosts exceed the common 64 KiB limit.
      {"long intr line within the limit",
       "cpu 1 2 3 4\nintr " + LongLine(100 * 1024) + "\nbtime 42\n",
       {1, 2, 3, 4},
       1,
       42,
       ""},
      {"too long line after the cpu line ends the parse",
       "cpu 1 2 3 4\ncpu0 1\nintr " + LongLine(kProcStatLineLimit) + "\ncpu1 1\nbtime 42\n",
       {1, 2, 3, 4},
       1,
       0,
       ""},

      {"empty content", "", {}, 0, 0, "no cpu line"},
      {"per-CPU lines only", "cpu0 1 2 3 4\ncpu1 1 2 3 4\nbtime 42\n", {}, 2, 42, "no cpu line"},
      {"cpu is case-sensitive", "CPU 1 2 3 4\n", {}, 0, 0, "no cpu line"},
      {"too long line before the cpu line",
       "intr " + LongLine(kProcStatLineLimit) + "\ncpu 1 2 3 4\n",
       {},
       0,
       0,
       "no cpu line"},
      {"three values", "cpu 10 20 30\n", {}, 0, 0, "short cpu line"},
      {"truncated line", "cpu 10", {}, 0, 0, "short cpu line"},
      {"short cpu line stops the parse",
       "cpu 1 2 3 4\ncpu0\ncpu 5\ncpu1\nbtime 42\n",
       {1, 2, 3, 4},
       1,
       0,
       "short cpu line"},
      {"third value not a number", "cpu 10 20 x 40\n", {}, 0, 0, "cpu field 2: parsing \"x\": invalid syntax"},
      {"first value negative", "cpu -1 2 3 4\n", {}, 0, 0, "cpu field 0: parsing \"-1\": invalid syntax"},
      {"value past uint64",
       "cpu 1 2 3 4 5 6 7 18446744073709551616\n",
       {},
       0,
       0,
       "cpu field 7: parsing \"18446744073709551616\": value out of range"},
      {"bad value keeps the earlier line",
       "cpu 1 2 3 4\ncpu 5 x 6 7\nbtime 42\n",
       {1, 2, 3, 4},
       0,
       0,
       "cpu field 1: parsing \"x\": invalid syntax"},
      {"bad guest time ignored", "cpu 1 2 3 4 5 6 7 8 x\n", {1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, ""},
  };
  // In the per-CPU-lines-only row the count of 2 is kept next to the no cpu line error. The bad
  // guest time row passes because at most eight values after cpu are parsed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcStat s = ParseProcStat(c.content);
    EXPECT_EQ(Counters(s.cpu), c.cpu);
    EXPECT_EQ(s.cores, c.cores);
    EXPECT_EQ(s.boot_time, c.boot_time);
    EXPECT_EQ(ErrText(s.err), c.err);
    // Every parse error, a fixed text or a wrapped number error alike, is of kind kInvalid.
    if (s.err) {
      EXPECT_THAT(*s.err, ErrorOfKind(ErrorKind::kInvalid));
    }
  }
}

// Powers of two make each counter's share visible in the sum: 1 + 2 + ... + 128 = 255, and Busy
// drops Idle 8 and IOWait 16 to give 231.
TEST(ParseProcStatTest, TotalAndBusy) {
  CPUTimes t{.User = 1, .Nice = 2, .System = 4, .Idle = 8, .IOWait = 16, .IRQ = 32, .SoftIRQ = 64, .Steal = 128};
  EXPECT_EQ(t.Total(), 255u);
  EXPECT_EQ(t.Busy(), 255u - 8 - 16);
  // Kernel counters wrap; the sum does too, without undefined behaviour.
  CPUTimes wrapped{.User = kMax, .Nice = 2};
  // kMax plus Nice 2 is 2^64 + 1, which wraps to 1.
  EXPECT_EQ(wrapped.Total(), 1u);
}

// --- CPUPercent ---

TEST(CPUPercentTest, Cases) {
  struct Case {
    const char* name;
    CPUTimes prev, cur;
    double want;
  };
  // In the all-busy-kinds row, total is 8 and busy is 8 minus Idle 4, which gives 50. When busy
  // grew more than total, dt is 50 and db is 100, so 200 is clamped to 100. When the counters went
  // down, dt is below zero and 0 returns before any division. When busy fell while total grew, db
  // is set to 0.
  const Case cases[] = {
      {"equal samples", {.User = 10, .Idle = 10}, {.User = 10, .Idle = 10}, 0},
      {"zero samples", {}, {}, 0},
      {"only idle grew", {.User = 10, .Idle = 10}, {.User = 10, .Idle = 60}, 0},
      {"only iowait grew", {.User = 10}, {.User = 10, .IOWait = 60}, 0},
      {"user and idle grew by 50", {.User = 100, .Idle = 100}, {.User = 150, .Idle = 150}, 50},
      {"all busy kinds count", {}, {.Nice = 1, .System = 1, .Idle = 4, .IRQ = 1, .SoftIRQ = 0, .Steal = 1}, 50},
      {"iowait is not busy", {}, {.User = 25, .IOWait = 75}, 25},
      {"counters went down", {.User = 100, .Idle = 100}, {.User = 50, .Idle = 50}, 0},
      {"busy went down while total grew", {.User = 100}, {.User = 50, .Idle = 200}, 0},
      {"busy grew more than total", {.Idle = 100}, {.User = 100, .Idle = 50}, 100},
      {"from zero to the top bit", {}, {.User = kHigh}, 100},
      {"large counters", {.User = kHigh, .Idle = kHigh / 2}, {.User = kHigh + 3 * 4096, .Idle = kHigh / 2 + 4096}, 75},
  };
  // The large counters sit near 2^63, where doubles are 2048 apart, so steps of 4096 convert
  // exactly: dt 16384 and db 12288 give exactly 75. The zero-to-top-bit row needs the unsigned
  // conversion, or busy would turn negative.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(CPUPercent(c.prev, c.cur), c.want);
  }
}

// --- ParseMemInfo ---

// The start of a real /proc/meminfo.
constexpr char kMemInfo[] =
    "MemTotal:       24683548 kB\n"
    "MemFree:        24511164 kB\n"
    "MemAvailable:   24425672 kB\n"
    "Buffers:             412 kB\n"
    "Cached:            34328 kB\n"
    "SwapCached:            0 kB\n"
    "Active:             8248 kB\n"
    "Inactive:          18804 kB\n"
    "Active(anon):         32 kB\n"
    "Unevictable:       17116 kB\n"
    "SwapTotal:       2097148 kB\n"
    "SwapFree:        2096124 kB\n"
    "HugePages_Total:       0\n"
    "Hugepagesize:       2048 kB\n";

// Same order as the want column of the tables below, so short initializers expect zero for the
// rest.
std::array<uint64_t, 7> Values(const MemInfo& m) {
  return {m.Total, m.Available, m.Free, m.Buffers, m.Cached, m.SwapTotal, m.SwapFree};
}

// Every kB value is scaled by 1024; lines with other keys, including HugePages_Total without a
// unit, change nothing.
TEST(ParseMemInfoTest, RealFile) {
  MemInfoResult r = ParseMemInfo(kMemInfo);
  EXPECT_EQ(r.err, std::nullopt);
  EXPECT_EQ(Values(r.mem),
            (std::array<uint64_t, 7>{24683548ull * 1024, 24425672ull * 1024, 24511164ull * 1024, 412ull * 1024,
                                     34328ull * 1024, 2097148ull * 1024, 2096124ull * 1024}));
}

TEST(ParseMemInfoTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    std::array<uint64_t, 7> want;  // Total, Available, Free, Buffers, Cached, SwapTotal, SwapFree
    std::string err;
  };
  // Without MemAvailable, 100 + 20 + 30 kB gives Available 153600 bytes, while an explicit 0 is
  // kept. Only the exact unit kB scales, so KB, kb and B leave the value as given. A MemFree of -1
  // fails to parse, leaving Free and the substitute Available at 0. The largest uint64 times 1024
  // wraps to 2^64 - 1024, which is kMax - 1023.
  const Case cases[] = {
      {"available substitute",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 30 kB\n",
       {1024000, 153600, 102400, 20480, 30720},
       ""},
      {"available zero is kept", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 0 kB\n", {1024000, 0, 102400}, ""},
      {"available before the others", "MemAvailable: 5\nMemTotal: 9\nMemFree: 7\n", {9, 5, 7}, ""},
      {"no unit", "MemTotal: 1000\nMemFree: 100 B\n", {1000, 100, 100}, ""},
      {"unit is case-sensitive", "MemTotal: 1000 KB\nMemFree: 100 kb\n", {1000, 100, 100}, ""},
      {"later line replaces",
       "MemTotal: 1 kB\nMemTotal: 2 kB\nSwapFree: 9\nSwapFree: 3\n",
       {2048, 0, 0, 0, 0, 0, 3},
       ""},
      {"unparsable value skips the line", "MemTotal: 5 kB\nMemTotal: x kB\nMemFree: -1 kB\n", {5120}, ""},
      {"key taken unchanged", "MemTotal: 5\n MemFree: 7\nCached : 3\nmemfree: 9\n", {5}, ""},
      {"line without colon or value skipped", "MemTotal 5\nMemFree:\nMemTotal: 8\n", {8}, ""},
      {"multiplication wraps", "MemTotal: 18446744073709551615 kB\n", {kMax - 1023}, ""},
      {"CR LF line ends", "MemTotal: 2 kB\r\nCached: 1 kB\r\n", {2048, 1024, 0, 0, 1024}, ""},
      {"final line without line end", "MemFree: 1\nMemTotal: 2 kB", {2048, 1, 1}, ""},
      {"too long line ends the parse", "MemTotal: 2 kB\nX: " + LongLine(kLineLimit) + "\nMemFree: 1 kB\n", {2048}, ""},

      {"empty content", "", {}, "no MemTotal"},
      {"MemTotal zero", "MemTotal: 0 kB\nMemFree: 1 kB\n", {0, 1024, 1024}, "no MemTotal"},
      {"too long line before MemTotal",
       "MemFree: 1\nX: " + LongLine(kLineLimit) + "\nMemTotal: 2 kB\n",
       {0, 1, 1},
       "no MemTotal"},
      {"not meminfo", "garbage\n\x01\x02:\n", {}, "no MemTotal"},
  };
  // A MemTotal of zero still returns the parsed values next to the no MemTotal error. Keys match
  // only exactly, so a leading or trailing blank or lower case skips the line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemInfoResult r = ParseMemInfo(c.content);
    EXPECT_EQ(Values(r.mem), c.want);
    EXPECT_EQ(ErrText(r.err), c.err);
    if (r.err) {
      EXPECT_THAT(*r.err, ErrorOfKind(ErrorKind::kInvalid));
    }
  }
}

TEST(ParseMemInfoTest, Percentages) {
  struct Case {
    const char* name;
    MemInfo mem;
    double used_pct;
    uint64_t swap_used;
    double swap_pct;
  };
  // An Available above Total is cut to Total by std::min, giving 0 rather than a wrapped
  // difference, and a SwapFree above SwapTotal likewise gives SwapUsed 0. In the top-bit row, 2^62
  // available of 2^63 is 50 percent, and kMax of swap in use is 100.
  const Case cases[] = {
      {"all zero", {}, 0, 0, 0},
      {"quarter available", {.Total = 1000, .Available = 250}, 75, 0, 0},
      {"nothing available", {.Total = 1000}, 100, 0, 0},
      {"available above total", {.Total = 1000, .Available = 2000}, 0, 0, 0},
      {"swap in use", {.SwapTotal = 400, .SwapFree = 100}, 0, 300, 75},
      {"swap free above total", {.SwapTotal = 100, .SwapFree = 200}, 0, 0, 0},
      {"swap total zero", {.SwapFree = 100}, 0, 0, 0},
      {"top-bit totals", {.Total = kHigh, .Available = kHigh / 2, .SwapTotal = kMax, .SwapFree = 0}, 50, kMax, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(c.mem.UsedPct(), c.used_pct);
    EXPECT_EQ(c.mem.SwapUsed(), c.swap_used);
    EXPECT_DOUBLE_EQ(c.mem.SwapPct(), c.swap_pct);
  }
}

// --- ParseVMStat ---

TEST(ParseVMStatTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t in, out;
  };
  // A line must split into exactly two fields, so pswpin 1 2 and a bare pswpout are skipped and
  // only pswpout 7 counts. Values that are not unsigned decimals, such as x and -4, count as 0.
  const Case cases[] = {
      {"real excerpt", "nr_free_pages 1126761\nnr_zone_inactive_anon 1234\npswpin 0\npswpout 0\npgpgin 1000\n", 0, 0},
      {"both counters", "nr_free_pages 1126761\npswpin 123\npswpout 456\nnr_dirty 3\n", 123, 456},
      {"missing lines", "nr_free_pages 1126761\n", 0, 0},
      {"empty content", "", 0, 0},
      {"not exactly two fields", "pswpin 1 2\npswpout\npswpout 7\n", 0, 7},
      {"value not a number", "pswpin x\npswpout -4\n", 0, 0},
      {"later line replaces", "pswpin 5\npswpin 6\n", 6, 0},
      {"name is exact", "pswpin_total 5\nPSWPOUT 6\n", 0, 0},
      {"CR LF line ends", "pswpin 5\r\npswpout 6\r\n", 5, 6},
      {"final line without line end", "pswpin 5\npswpout 6", 5, 6},
      {"too long line ends the parse", "pswpin 5\nx " + LongLine(kLineLimit) + "\npswpout 6\n", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VMStat v = ParseVMStat(c.content);
    EXPECT_EQ(v.swap_in, c.in);
    EXPECT_EQ(v.swap_out, c.out);
  }
}

// --- ParseLoadAvg ---

TEST(ParseLoadAvgTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    std::array<double, 3> load;
    std::string err;
  };
  // The content is split as a whole with no line reader, so line ends are plain white space and a
  // run of 2 * kLineLimit blanks does no harm. When the third value fails, the first two loads are
  // already written and stay; fields past the third are never parsed.
  const Case cases[] = {
      {"real file", "0.17 0.15 0.09 1/120 4746\n", {0.17, 0.15, 0.09}, ""},
      {"three fields only", "1 2.5 30", {1, 2.5, 30}, ""},
      {"fields across lines", "1\r\n2\n3\n", {1, 2, 3}, ""},
      // A whole-content split: no line limit applies.
      {"long white space", std::string(2 * kLineLimit, ' ') + "1 2 3", {1, 2, 3}, ""},

      {"empty content", "", {}, "short loadavg"},
      {"two fields", "0.17 0.15\n", {}, "short loadavg"},
      {"third not a number", "0.17 0.15 x 1/120 4746\n", {0.17, 0.15, 0}, "parsing \"x\": invalid syntax"},
      {"first not a number", "- 0.15 0.09\n", {}, "parsing \"-\": invalid syntax"},
      {"bad fourth field ignored", "1 2 3 x\n", {1, 2, 3}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadAvg l = ParseLoadAvg(c.content);
    EXPECT_THAT(l.load, ::testing::ElementsAreArray(c.load));
    EXPECT_EQ(ErrText(l.err), c.err);
    if (l.err) {
      EXPECT_THAT(*l.err, ErrorOfKind(ErrorKind::kInvalid));
    }
  }
}

// --- ParseUptime ---

TEST(ParseUptimeTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    double seconds;
    std::string err;
  };
  // Only the first field is parsed, a run of newlines longer than any line limit is harmless, and
  // white space alone gives the empty uptime error.
  const Case cases[] = {
      {"real file", "914.69 1706.38\n", 914.69, ""},
      {"one field without line end", "12", 12, ""},
      {"CR LF line end", "5.5 1\r\n", 5.5, ""},
      {"long white space", std::string(2 * kLineLimit, '\n') + "7 1", 7, ""},

      {"empty content", "", 0, "empty uptime"},
      {"white space only", " \n", 0, "empty uptime"},
      {"not a number", "abc 1706.38\n", 0, "parsing \"abc\": invalid syntax"},
      {"trailing garbage", "914.\x01\n", 0, "parsing \"914.\x01\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uptime u = ParseUptime(c.content);
    EXPECT_DOUBLE_EQ(u.seconds, c.seconds);
    EXPECT_EQ(ErrText(u.err), c.err);
    if (u.err) {
      EXPECT_THAT(*u.err, ErrorOfKind(ErrorKind::kInvalid));
    }
  }
}

// --- ParseNetDev ---

constexpr char kNetDevHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// One line of /proc/net/dev with the given name and byte counts.
std::string NetLine(std::string_view name, uint64_t rx, uint64_t tx) {
  // The receive count is the first field after the colon and the transmit count the ninth, which
  // is why ParseNetDev needs at least nine fields.
  return std::string(name) + ": " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n";
}

// lo is left out as virtual; ifb0 matches no prefix and is counted, but its zeros add nothing, so
// only eth0 shows in the sums.
TEST(ParseNetDevTest, RealFile) {
  std::string content =
      std::string(kNetDevHeader) +
      "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0       0"
      "          0\n"
      "  ifb0:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0"
      "          0\n"
      "  eth0: 18764461     657    0    0    0     0          0         0    38195     497    0    0    0     0     "
      "  0          0\n";
  NetCounters n = ParseNetDev(content);
  EXPECT_EQ(n.RX, 18764461u);
  EXPECT_EQ(n.TX, 38195u);
}

TEST(ParseNetDevTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t rx, tx;
  };
  // lo0 is not exactly lo and counts, giving RX 1 + 2 + 4 + 8 + 16 = 31. The name is trimmed
  // before the check, so a padded lo is still skipped. Unparsable or negative counts add 0, giving
  // 5 and 6, and kMax plus 2 wraps to 1. With CR LF the final count must still read as 1, or TX
  // would be 6 instead of 7.
  const Case cases[] = {
      {"virtual interfaces left out",
       std::string(kNetDevHeader) + NetLine("lo", 1, 1) + NetLine("docker0", 2, 2) + NetLine("veth1a2b", 4, 4) +
           NetLine("br-3f9e", 8, 8) + NetLine("eth0", 16, 16),
       16, 16},
      {"real interfaces counted",
       NetLine("eth0", 1, 10) + NetLine("ens3", 2, 20) + NetLine("bond0", 4, 40) + NetLine("lo0", 8, 80) +
           NetLine("wg0", 16, 160),
       31, 310},
      // The kernel pads names to six columns; large counts then touch the colon.
      {"count touching the colon", "  eth0:18764461 657 0 0 0 0 0 0 38195 497 0 0 0 0 0 0\n", 18764461, 38195},
      {"name padded with white space", "\t lo \t: 5 0 0 0 0 0 0 0 5\n", 0, 0},
      {"nine fields are enough", "eth0: 5 0 0 0 0 0 0 0 6\n", 5, 6},
      {"eight fields skipped", "eth0: 5 0 0 0 0 0 0 6\neth1: 1 0 0 0 0 0 0 0 1\n", 1, 1},
      {"unparsable count is zero", "eth0: x 0 0 0 0 0 0 0 6\neth1: 5 0 0 0 0 0 0 0 -1\n", 5, 6},
      {"header lines only", kNetDevHeader, 0, 0},
      {"empty content", "", 0, 0},
      {"sums wrap", NetLine("eth0", kMax, 1) + NetLine("eth1", 2, 1), 1, 2},
      {"CR LF line ends", "eth0: 5 0 0 0 0 0 0 0 6\r\neth1: 1 0 0 0 0 0 0 0 1\r\n", 6, 7},
      {"final line without line end", "eth0: 5 0 0 0 0 0 0 0 6", 5, 6},
      {"too long line ends the parse",
       NetLine("eth0", 1, 1) + "eth1: " + LongLine(kLineLimit) + "\n" + NetLine("eth2", 2, 2), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetCounters n = ParseNetDev(c.content);
    EXPECT_EQ(n.RX, c.rx);
    EXPECT_EQ(n.TX, c.tx);
  }
}

// --- ParseOSRelease ---

TEST(ParseOSReleaseTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // Quotes of either kind are stripped in any number, but only at each end, so the mixed run
  // around Bar goes while inner quotes stay. An empty PRETTY_NAME, even one replacing an earlier
  // value, falls back to NAME and VERSION_ID joined by a blank and trimmed, which makes the
  // version-only row 12 and the neither row empty.
  const Case cases[] = {
      {"real file",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
       "NAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\n"
       "VERSION_CODENAME=bookworm\n"
       "ID=debian\n"
       "HOME_URL=\"https://www.debian.org/\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"empty pretty name", "PRETTY_NAME=\"\"\nNAME=\"Foo\"\nVERSION_ID='12'\n", "Foo 12"},
      {"name only", "NAME=Foo\n", "Foo"},
      {"version only", "VERSION_ID=12\n", "12"},
      {"neither", "ID=foo\n", ""},
      {"empty content", "", ""},
      {"mixed quotes at both ends", "PRETTY_NAME='\"Bar\"\"\n", "Bar"},
      {"inner quotes stay", "PRETTY_NAME=\"Bar \"X\" 1\"\n", "Bar \"X\" 1"},
      {"later line replaces", "PRETTY_NAME=A\nPRETTY_NAME=B\n", "B"},
      {"later empty pretty name", "PRETTY_NAME=A\nNAME=N\nPRETTY_NAME=\n", "N"},
      {"surrounding white space", "  \tPRETTY_NAME=\"X Y\"  \n", "X Y"},
      {"white space inside quotes trimmed only in the fallback", "NAME=\" Foo \"\n", "Foo"},
      {"pretty name keeps its inner white space", "PRETTY_NAME=\" Foo \"\n", " Foo "},
      {"key taken unchanged", "PRETTY_NAME =X\n#PRETTY_NAME=Y\nname=Z\n", ""},
      {"value with an equals sign", "PRETTY_NAME=a=b\n", "a=b"},
      {"line without equals ignored", "PRETTY_NAME\nNAME=Foo\n", "Foo"},
      {"CR LF line ends", "NAME=\"Foo\"\r\nVERSION_ID=\"12\"\r\n", "Foo 12"},
      {"final line without line end", "NAME=Foo\nVERSION_ID=12", "Foo 12"},
      {"too long line ends the parse", "NAME=Foo\nX=" + LongLine(kLineLimit) + "\nVERSION_ID=12\n", "Foo"},
  };
  // Only the fallback trims, so quoted blanks survive in PRETTY_NAME but not in NAME. Keys match
  // exactly, so a trailing blank, a leading # or lower case matches nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseOSRelease(c.content), c.want);
  }
}

// --- virtualIface ---

TEST(VirtualIfaceTest, Cases) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // Matching is a case-sensitive prefix test at the start of the name, plus an exact lo. tun alone
  // matches its own prefix, while br0 lacks the dash of br-, lo0 is not lo, and a leading blank
  // defeats the match, so callers must trim first as ParseNetDev does.
  const Case cases[] = {
      {"lo", true},    {"veth1a2b", true},   {"docker0", true},  {"br-3f9e", true},      {"virbr0", true},
      {"cni0", true},  {"flannel.1", true},  {"cali12ab", true}, {"vxlan.calico", true}, {"tun0", true},
      {"tap0", true},  {"kube-ipvs0", true}, {"lxcbr0", true},   {"vnet3", true},        {"tun", true},

      {"eth0", false}, {"ens3", false},      {"bond0", false},   {"lo0", false},         {"wg0", false},
      {"", false},     {"LO", false},        {"Docker0", false}, {"br0", false},         {"xveth0", false},
      {"tu", false},   {" lo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(virtualIface(c.name), c.want);
  }
}

// --- ParsePidStat ---

// The text after the name: field i (counted from the state letter) holds i, so
// each parsed value tells which field it came from.
std::string StatFields(int n, const std::map<int, std::string>& replace = {}) {
  // Field 0 is the state letter S and every other field i holds i, so an unreplaced parse gives
  // PPID 1, Flags 6, UTime 11, STime 12, StartTime 19 and RSSPages 21.
  std::string out;
  for (int i = 0; i < n; i++) {
    auto it = replace.find(i);
    out += ' ';
    out += it != replace.end() ? it->second : i == 0 ? "S" : std::to_string(i);
  }
  return out;
}

// Of the fields after the name, only offsets 0, 1, 6, 11, 12, 19 and 21 are read; the rest are
// skipped.
TEST(ParsePidStatTest, RealFile) {
  Result<PidStat> s = ParsePidStat(
      "1234 (bash) S 1200 1234 1234 34816 5678 4194560 12345 67890 12 34 150 75 3 2 20 0 1 0 987654 "
      "12345678 1234 18446744073709551615 94 95 140 0 0 0 65536 3686404 1266761467 1 0 0 17 1 0 0 0 0 0\n");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Name, "bash");
  EXPECT_EQ(s->State, 'S');
  EXPECT_EQ(s->PPID, 1200);
  EXPECT_EQ(s->Flags, 4194560u);
  EXPECT_EQ(s->UTime, 150u);
  EXPECT_EQ(s->STime, 75u);
  EXPECT_EQ(s->StartTime, 987654u);
  EXPECT_EQ(s->RSSPages, 1234);
}

TEST(ParsePidStatTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    std::string want_name;
    int ppid;
    uint64_t utime, stime, start;
    int64_t rss;
  };
  // The name runs to the last closing parenthesis, so 7 (a) S 1 (b) yields a) S 1 (b, and the
  // generated fields follow it. With substr(2) the state letter touches the parenthesis and still
  // parses. 4294967297 fits int64 but not int, so PPID becomes 0 instead of the 1 a narrowing cast
  // would give. A leading sign or a value past uint64 makes a tick counter 0, while PPID and
  // RSSPages accept negative values.
  const Case cases[] = {
      {"22 fields, pages the last", "7 (x)" + StatFields(22), "x", 1, 11, 12, 19, 21},
      {"more fields ignored", "7 (x)" + StatFields(52), "x", 1, 11, 12, 19, 21},
      {"blank and colon in the name", "7 (tmux: server)" + StatFields(22), "tmux: server", 1, 11, 12, 19, 21},
      {"parentheses in the name", "7 ((sd-pam))" + StatFields(22), "(sd-pam)", 1, 11, 12, 19, 21},
      {"closing parenthesis and blank in the name", "7 (a) S 1 (b)" + StatFields(22), "a) S 1 (b", 1, 11, 12, 19, 21},
      {"empty name", "7 ()" + StatFields(22), "", 1, 11, 12, 19, 21},
      {"non-UTF-8 name", "7 (\xff\xfe)" + StatFields(22), "\xff\xfe", 1, 11, 12, 19, 21},
      {"tabs and line ends between fields", "7 (x)\t" + StatFields(22) + "\n\n", "x", 1, 11, 12, 19, 21},
      {"no blank after the name", "7 (x)S" + StatFields(22).substr(2), "x", 1, 11, 12, 19, 21},
      {"non-numeric fields are zero",
       "7 (x)" + StatFields(22, {{1, "p"}, {11, "1.5"}, {12, "x1"}, {19, "0x10"}, {21, "many"}}), "x", 0, 0, 0, 0, 0},
      {"signed ticks are zero", "7 (x)" + StatFields(22, {{11, "-3"}, {12, "+4"}}), "x", 1, 0, 0, 19, 21},
      {"signed pages and parent", "7 (x)" + StatFields(22, {{1, "-1"}, {21, "-5"}}), "x", -1, 11, 12, 19, -5},
      {"parent past the int range", "7 (x)" + StatFields(22, {{1, "4294967297"}}), "x", 0, 11, 12, 19, 21},
      {"counters at the top of uint64", "7 (x)" + StatFields(22, {{11, "18446744073709551615"}}), "x", 1, kMax, 12, 19,
       21},
      {"counter past uint64 is zero", "7 (x)" + StatFields(22, {{19, "18446744073709551616"}}), "x", 1, 11, 12, 0, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PidStat> s = ParsePidStat(c.content);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->Name, c.want_name);
    EXPECT_EQ(s->PPID, c.ppid);
    // No row replaces field 6, so Flags stays 6 everywhere, which shows the field walk keeps its
    // place past odd names and values.
    EXPECT_EQ(s->Flags, 6u);
    EXPECT_EQ(s->UTime, c.utime);
    EXPECT_EQ(s->STime, c.stime);
    EXPECT_EQ(s->StartTime, c.start);
    EXPECT_EQ(s->RSSPages, c.rss);
  }
}

// The flags field, the seventh after the state letter, as the kernel writes
// it (%u); what is no 32-bit number counts as no flag at all.
TEST(ParsePidStatTest, Flags) {
  struct Case {
    const char* name;
    std::string flags;
    uint32_t want;
  };
  const Case cases[] = {
      {"a kernel thread", "2129984", 0x208040},  // PF_KTHREAD | PF_NOFREEZE | PF_FORKNOEXEC
      {"a user process", "4194560", 0x400100},  {"the highest", "4294967295", 0xFFFFFFFF},
      {"past 32 bits", "4294967296", 0},        {"negative", "-2097152", 0},
      {"hexadecimal", "0x200000", 0},           {"not a number", "kthread", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only field 6 changes here. It is parsed as decimal and range-checked to 32 bits, so
    // hexadecimal, negative and 2^32 all give 0 rather than a wrapped smaller flag.
    Result<PidStat> s = ParsePidStat("2 (kthreadd)" + StatFields(22, {{6, c.flags}}));
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->Flags, c.want);
    EXPECT_EQ(s->PPID, 1);  // the fields around it stay in place
    EXPECT_EQ(s->UTime, 11u);
  }
}

TEST(ParsePidStatTest, Errors) {
  struct Case {
    const char* name;
    std::string content;
    std::string err;
  };
  // Missing or misordered parentheses give bad stat. Twenty-one fields, no fields, or white space
  // alone after the name leave the walk short of index 21. Fields placed inside the parentheses
  // belong to the name, so nothing follows it.
  const Case cases[] = {
      {"empty", "", "bad stat"},
      {"no opening parenthesis", "7 x)" + StatFields(22), "bad stat"},
      {"no closing parenthesis", "7 (x" + StatFields(22), "bad stat"},
      {"closing before opening", "7 )x(" + StatFields(22), "bad stat"},
      {"21 fields", "7 (x)" + StatFields(21), "short stat"},
      {"name only", "7 (x)", "short stat"},
      {"fields hidden in the name", "7 (x" + StatFields(22) + ")", "short stat"},
      {"white space only after the name", "7 (x)  \n\t ", "short stat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PidStat> s = ParsePidStat(c.content);
    EXPECT_THAT(s, ErrorText(c.err));
    EXPECT_THAT(s, ErrorOfKind(ErrorKind::kInvalid));
  }
}

// --- ParsePasswd ---

MATCHER_P4(Entry, name, uid, home, shell, "") {
  // The uid is cast to uid_t so that plain integer literals compare with the unsigned field.
  return arg.Name == name && arg.UID == static_cast<uid_t>(uid) && arg.Home == home && arg.Shell == shell;
}

TEST(ParsePasswdTest, RealFile) {
  std::vector<PasswdEntry> got = ParsePasswd(
      "root:x:0:0:root:/root:/bin/bash\n"
      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
      "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
      "alice:x:1000:1000:Alice Example,,,:/home/alice:/bin/bash\n");
  EXPECT_THAT(got, ::testing::ElementsAre(Entry("root", 0, "/root", "/bin/bash"),
                                          Entry("daemon", 1, "/usr/sbin", "/usr/sbin/nologin"),
                                          Entry("www-data", 33, "/var/www", "/usr/sbin/nologin"),
                                          Entry("nobody", 65534, "/nonexistent", "/usr/sbin/nologin"),
                                          Entry("alice", 1000, "/home/alice", "/bin/bash")));
}

TEST(ParsePasswdTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;  // "name uid home shell" per entry
  };
  // Only a leading # marks a comment. Fewer than seven colon-separated fields skip the line, and
  // an eighth field is cut off at its colon. The uid goes through a signed parse that accepts +7
  // but rejects one, an empty field, 1.0 and a leading blank. A range check then drops -1 and
  // 4294967296 but keeps uids up to 4294967295, even past the int32 range.
  const Case cases[] = {
      {"empty", "", {}},
      {"comment lines", "#root:x:0:0::/root:/bin/sh\n# note\na:x:1:1::/h:/s\n", {"a 1 /h /s"}},
      {"comment mark later in the line kept", "a#:x:1:1:#:/h#:/s#\n", {"a# 1 /h# /s#"}},
      {"six fields skipped", "a:x:1:1::/h\nb:x:2:2::/h:/s\n", {"b 2 /h /s"}},
      {"fields past the seventh ignored", "a:x:1:1::/h:/s:extra:more\n", {"a 1 /h /s"}},
      {"empty fields", "::5::::\n", {" 5  "}},
      {"non-numeric uid skipped", "a:x:one:1::/h:/s\nb:x::2::/h:/s\nc:x:1.0:1::/h:/s\nd:x: 1:1::/h:/s\n", {}},
      {"negative uid skipped, a plus sign read", "a:x:-1:1::/h:/s\nb:x:+7:1::/h:/s\n", {"b 7 /h /s"}},
      {"uids of 32 bits",
       "nfs:x:4294967294:1::/h:/s\nad:x:3000000000:1::/h:/s\nx:x:2147483648:1::/h:/s\n",
       {"nfs 4294967294 /h /s", "ad 3000000000 /h /s", "x 2147483648 /h /s"}},
      {"uid past 32 bits skipped", "big:x:4294967296:1::/h:/s\nok:x:3:3::/h:/s\n", {"ok 3 /h /s"}},
      {"duplicate uids keep file order",
       "toor:x:0:0::/root:/bin/sh\nroot:x:0:0::/root:/bin/bash\n",
       {"toor 0 /root /bin/sh", "root 0 /root /bin/bash"}},
      {"CR LF line ends", "a:x:1:1::/h:/bin/sh\r\nb:x:2:2::/h:/bin/sh\r\n", {"a 1 /h /bin/sh", "b 2 /h /bin/sh"}},
      {"blank lines skipped", "\n\na:x:1:1::/h:/s\n\n", {"a 1 /h /s"}},
      {"final line without line end", "a:x:1:1::/h:/s", {"a 1 /h /s"}},
      {"too long line ends the parse",
       "a:x:1:1::/h:/s\nb:x:2:2:" + LongLine(kLineLimit) + ":/h:/s\nc:x:3:3::/h:/s\n",
       {"a 1 /h /s"}},
      {"longest line that fits", "a:x:1:1:" + LongLine(kLineLimit - 15) + ":/h:/s\n", {"a 1 /h /s"}},
  };
  // The longest-line row is 8 + (kLineLimit - 15) + 6 = kLineLimit - 1 bytes, kLineLimit with its
  // line end, and is still read. Duplicate uids both appear, in file order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const PasswdEntry& e : ParsePasswd(c.content)) {
      // Joining name, uid, home and shell with blanks lets an empty field show as a doubled blank,
      // as in " 5  ".
      got.push_back(e.Name + " " + std::to_string(e.UID) + " " + e.Home + " " + e.Shell);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace agent
