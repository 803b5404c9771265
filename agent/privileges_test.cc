/*
 * Checks that the CapEff mask of a status text, not the user id, decides both privileges whenever
 * that line parses as hex. Any unusable line falls back to all privileges for euid 0 and none for
 * other users. ReadPrivileges must find self/status below the root it is given and use the same
 * fallback when the file is absent.
 */
#include "privileges.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace agent {
namespace {

using testing::TempDir;

// A status file as the kernel writes it, around the capability lines; the
// permitted and bounding sets are full, so only the effective one may count.
std::string Status(std::string_view eff_line) {
  // CapInh and CapAmb hold 0x80004, bits 2 and 19, so a parser that read either of them instead of
  // CapEff would grant both privileges in the cases that expect none.
  return "Name:\tkestrelmoor-age\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t65534\t65534\t65534\t65534\n"
         "Groups:\t\nCapInh:\t0000000000080004\nCapPrm:\t000001ffffffffff\n" +
         std::string(eff_line) + "\nCapBnd:\t000001ffffffffff\nCapAmb:\t0000000000080004\nNoNewPrivs:\t0\n";
}

std::string Eff(std::string_view hex) { return "CapEff:\t" + std::string(hex); }

TEST(ParsePrivilegesTest, TheEffectiveSetDecidesWhateverTheUser) {
  struct Case {
    const char* name;
    const char* eff;
    uid_t euid;
    Privileges want;
  };
  // Traced through bits 1, 2 and 19: 000001fffff7ffff clears only 0x80000, so root keeps
  // read_others but loses trace_others, and fffffffff9 at the end clears 0x6, bits 1 and 2. The
  // last row shows that fewer than 16 digits are accepted and that TrimSpace drops a trailing
  // blank.
  const Case cases[] = {
      {"root with every capability", "000001ffffffffff", 0, {.read_others = true, .trace_others = true}},
      {"root without CAP_SYS_PTRACE", "000001fffff7ffff", 0, {.read_others = true, .trace_others = false}},
      {"root without either DAC capability", "000001fffffffff9", 0, {.read_others = false, .trace_others = true}},
      {"root with none left", "0000000000000000", 0, {.read_others = false, .trace_others = false}},
      {"service user with both", "0000000000080004", 998, {.read_others = true, .trace_others = true}},
      {"service user with CAP_DAC_READ_SEARCH only",
       "0000000000000004",
       998,
       {.read_others = true, .trace_others = false}},
      {"service user with CAP_SYS_PTRACE only", "0000000000080000", 998, {.read_others = false, .trace_others = true}},
      {"CAP_DAC_OVERRIDE reads as well", "0000000000080002", 998, {.read_others = true, .trace_others = true}},
      {"service user with none", "0000000000000000", 998, {.read_others = false, .trace_others = false}},
      {"short hex and a trailing blank", "80004 ", 998, {.read_others = true, .trace_others = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParsePrivileges(Status(Eff(c.eff)), c.euid), c.want);
  }
}

// Without a usable effective set the user id decides, as it would for a
// kernel that wrote none: uid 0 may do everything, another user nothing.
TEST(ParsePrivilegesTest, WithoutAUsableSetTheUserIdDecides) {
  // Each value fails from_chars or its full-length check: 0x80004 stops after the leading 0,
  // nineteen hex digits overflow 64 bits, and an unsigned parse takes no minus sign. The inline
  // text has CapEff: mid-line, which starts_with never matches.
  const std::pair<const char*, std::string> bad[] = {
      {"no CapEff line", Status("CapXyz:\t0000000000000000")},
      {"empty value", Status(Eff(""))},
      {"not hex", Status(Eff("zz00000000080004"))},
      {"hex with a prefix", Status(Eff("0x80004"))},
      {"hex with trailing text", Status(Eff("0000000000080004 caps"))},
      {"more than 64 bits", Status(Eff("1000000000000000000"))},
      {"negative", Status(Eff("-1"))},
      {"not at the start of a line", "Name:\tx CapEff:\t0000000000000000\n"},
      {"empty file", ""},
  };
  for (const auto& [name, status] : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ParsePrivileges(status, 0), (Privileges{.read_others = true, .trace_others = true}));
    EXPECT_EQ(ParsePrivileges(status, 1000), (Privileges{.read_others = false, .trace_others = false}));
  }
}

TEST(ReadPrivilegesTest, ReadsSelfStatusBelowTheProcRoot) {
  TempDir dir;
  dir.Write("proc/self/status", Status(Eff("0000000000000004")));
  EXPECT_EQ(ReadPrivileges(dir.Path("proc")), (Privileges{.read_others = true, .trace_others = false}));

  // With the file missing, ReadFile fails and the real geteuid() decides, so the expectation
  // depends on whether the test runs as root.
  const bool root = geteuid() == 0;
  EXPECT_EQ(ReadPrivileges(dir.Path("missing")), (Privileges{.read_others = root, .trace_others = root}));
}

}  // namespace
}  // namespace agent
