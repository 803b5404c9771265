/*
 * Tests of the listening-port report: splitHexAddr turning the kernel's hex address fields into
 * text, Socket::Local telling loopback addresses, and ParseNetSockets keeping only listening rows
 * from a socket table. PortWatch is then driven over a fake proc tree that holds the socket
 * tables, fd links, the ephemeral port range and a passwd file. Those tests check how it sorts,
 * merges, caps and cuts the list. They also check when it looks owners up again and how a
 * malformed table or the port range changes the result. A last test runs against the real kernel
 * with a socket the test process itself listens on.
 */
#include "ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clock.h"
#include "fs.h"
#include "test_support.h"

namespace agent {

// Found by the test framework next to the type.
void PrintTo(const Socket& s, std::ostream* os) {
  *os << s.Proto << " " << s.Addr << " " << s.Port << " uid " << s.UID << " inode " << s.Inode;
}

namespace {

using ::agent::testing::ErrorText;
using ::agent::testing::FakeProc;
using ::agent::testing::MakeProc;
using ::agent::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tables as this kind of host writes them: listeners on IPv4, IPv6 and an
// IPv4-mapped address, established TCP connections, and UDP sockets that are
// connected (state 01) and not.
constexpr char kTCP[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode                                                     \n"
    "   0: 0100007F:1538 00000000:0000 0A 00000000:00000001 00:00000000 00000000     0        0 553120 2 000000005cf4cb9c 100 0 0 10 0                    \n"
    "   1: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1089 1 00000000dc831bb3 100 0 0 10 0                      \n"
    "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 553121 1 00000000807d55df 100 0 0 10 0                    \n"
    "   3: 0100007F:1538 0100007F:D406 01 00000000:00000000 00:00000000 00000000     0        0 0 1 00000000b41604e3 20 0 0 10 -1                         \n"
    "   4: 0100007F:D406 0100007F:1538 01 00000000:00000000 00:00000000 00000000     0        0 553125 2 000000008ceb051f 20 0 0 10 -1                    \n";

constexpr char kTCP6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 553123 1 0000000021eedbd7 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 553124 1 00000000355df227 100 0 0 10 0\n"
    "   2: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 553122 1 00000000bba62396 100 0 0 10 0\n"
    "   3: B80D0120000000000000000001000000:01BB 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 7001 1 0000000000000000 100 0 0 10 0\n";

// The first row has a peer and state 01, so RealTables expects only the two unconnected rows back.
constexpr char kUDP[] =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops            \n"
    "  831: 020200C0:EBF4 0302010A:007B 01 00000000:00000000 00:00000000 00000000     0        0 553128 2 00000000c05d8e34 0        \n"
    " 6016: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 553126 2 00000000e55ddac9 0        \n"
    "11316: 3500007F:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 553127 2 00000000265ecbeb 0        \n";

constexpr char kUDP6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    " 1275: 00000000000000000000000001000000:EDB0 00000000000000000000000001000000:0035 01 00000000:00000000 00:00000000 00000000     0        0 553131 2 00000000e59e40a8 0\n"
    " 6509: 00000000000000000000000000000000:0222 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 553129 2 000000007adde075 0\n"
    "13195: 00000000000000000000000001000000:9C40 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 553130 2 00000000aeff2549 0\n";

// ParseNetSockets drops the first line whatever it holds, so tables built from Row need this line
// in front.
constexpr char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One table row with the fields that are read; the others as the kernel fills them.
std::string Row(std::string_view local, std::string_view remote, std::string_view state, std::string_view uid,
                std::string_view inode) {
  // Every row carries slot 0; the tests read nothing from it.
  std::string row = "   0: ";
  for (std::string_view part : {local, std::string_view(" "), remote, std::string_view(" "), state}) row += part;
  // Queues, timer and retransmit count as zeros in the kernel's widths, so uid lands as the eighth
  // field.
  row += " 00000000:00000000 00:00000000 00000000 ";
  row += uid;
  // The timeout field, after which the inode is the tenth field; RowRules drops a row with fewer
  // than ten.
  row += "        0 ";
  row += inode;
  row += " 1 0000000000000000 100 0 0 10 0\n";
  return row;
}

// A row without a peer, as listeners and unconnected UDP sockets have, e.g. Row("0100007F:0035",
// "0A", 0, 12345).
std::string Row(std::string_view local, std::string_view state, int uid, uint64_t inode) {
  return Row(local, "00000000:0000", state, std::to_string(uid), std::to_string(inode));
}

// The kernel's form of an address: each 32-bit word's bytes reversed, in hex.
std::string KernelHex(const uint8_t* bytes, std::size_t n, int port) {
  std::string out;
  // Eight bytes hold ":%04X" and its terminator for any port up to 0xFFFF, e.g. 80 gives ":0050".
  char buf[8];
  for (std::size_t i = 0; i < n; i++) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[(i & ~std::size_t{3}) + 3 - (i & 3)]);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":%04X", port);
  return out + buf;
}

// --- splitHexAddr ---

TEST(SplitHexAddrTest, Decodes) {
  struct Case {
    std::string field, addr;
    int port;
  } cases[] = {
      {"0100007F:0035", "127.0.0.1", 53},
      {"00000000:0000", "0.0.0.0", 0},
      {"3500007F:14E9", "127.0.0.53", 5353},
      {"0100a8c0:ffff", "192.168.0.1", 65535},
      {"0100007F:00000016", "127.0.0.1", 22},  // leading zeros of the port are no extra bits
      {"00000000000000000000000000000000:0016", "::", 22},
      {"00000000000000000000000001000000:0016", "::1", 22},
      {"0000000000000000FFFF00000100007F:0050", "127.0.0.1", 80},
      {"0000000000000000ffff00000a01a8c0:1F90", "192.168.1.10", 8080},
      {"B80D0120000000000000000001000000:01BB", "2001:db8::1", 443},
      {"000080FE00000000FF2AB7021E5A11FE:0222", "fe80::2b7:2aff:fe11:5a1e", 546},
      // IPv4-compatible, not mapped: plain IPv6 text.
      {"00000000000000000000000004030201:0001", "::102:304", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Result<HexAddr> got = splitHexAddr(c.field);
    // ASSERT leaves the whole test on the first field that fails to parse, so the dereferences
    // below never touch an error.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->addr, c.addr);
    EXPECT_EQ(got->port, c.port);
  }
}

// The expected texts are raw strings: a newline or 0xff byte in the field must show in the message
// as its escape, and the whole field is quoted either way.
TEST(SplitHexAddrTest, Rejects) {
  struct Case {
    std::string field, error;
  } cases[] = {
      {"0100007F", R"(bad address "0100007F")"},
      {"", R"(bad address "")"},
      {":0035", R"(bad address ":0035")"},
      {"0100007F00:0035", R"(bad address "0100007F00:0035")"},  // 5 bytes
      {"0100007:0035", R"(bad address "0100007:0035")"},        // odd digit count
      {"0100007G:0035", R"(bad address "0100007G:0035")"},
      {"0100007F0100007F0100007F0100007:0035", R"(bad address "0100007F0100007F0100007F0100007:0035")"},
      {"0100007F:", R"(bad port "0100007F:")"},
      {"0100007F:10000", R"(bad port "0100007F:10000")"},  // 17 bits
      {"0100007F:00:35", R"(bad port "0100007F:00:35")"},
      {"0100007F:+35", R"(bad port "0100007F:+35")"},
      {"0100007F:0x35", R"(bad port "0100007F:0x35")"},
      {"01\n0007F:0035", R"(bad address "01\n0007F:0035")"},
      {"0100007F:\xff", R"(bad port "0100007F:\xff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_THAT(splitHexAddr(c.field), ErrorText(c.error));
  }
}

// Every pattern of zero and non-zero groups, so that each choice of the run
// written as "::" is met, against the C library's formatter. The library
// writes IPv4-compatible addresses (::a.b.c.d) in dotted form, so those
// patterns are left out; mapped ones cannot occur since no group is ffff.
TEST(SplitHexAddrTest, IPv6TextMatchesInetNtop) {
  const uint16_t values[8] = {0x2001, 0xdb8, 0x1, 0xabcd, 0x10, 0xfe80, 0x100, 0xa};
  int compared = 0;
  // Bit g of mask puts values[g] in group g or leaves it zero, so the 256 masks give every
  // placement of zero runs.
  for (unsigned mask = 0; mask < 256; mask++) {
    uint8_t bytes[16] = {};
    for (int g = 0; g < 8; g++) {
      if (mask & (1u << g)) {
        bytes[2 * g] = static_cast<uint8_t>(values[g] >> 8);
        bytes[2 * g + 1] = static_cast<uint8_t>(values[g]);
      }
    }
    // With groups 0 to 5 zero and group 6 set (masks 0x40 and 0xc0) the C library prints the
    // dotted ::a.b.c.d form, so those two are skipped.
    const bool compatible = (mask & 0x3f) == 0 && (mask & 0x40) != 0;
    if (compatible) continue;
    char want[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, bytes, want, sizeof want), nullptr);
    // The bytes are in network order; KernelHex reverses each word, so splitHexAddr must reverse
    // them back to match.
    std::string field = KernelHex(bytes, 16, 80);
    SCOPED_TRACE(field);
    Result<HexAddr> got = splitHexAddr(field);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->addr, want);
    compared++;
  }
  // 256 masks less the two IPv4-compatible ones.
  EXPECT_EQ(compared, 254);
}

// --- Socket::Local ---

TEST(SocketLocalTest, LoopbackAddresses) {
  struct Case {
    std::string addr;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.9", true},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::", false},
      {"::2", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"fe80::1%lo", false},
      {"localhost", false},
      {"", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  // The NUL case is built with an explicit length so the bytes after it stay in the string; it
  // must not count as loopback, nor may the zone suffix, the name "localhost" or the compatible
  // ::127.0.0.1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Socket s;
    s.Addr = c.addr;
    EXPECT_EQ(s.Local(), c.local);
  }
}

// --- ParseNetSockets ---

TEST(ParseNetSocketsTest, RealTables) {
  struct Case {
    const char* content;
    std::string label;
    std::vector<Socket> want;
  } cases[] = {
      {kTCP,
       "tcp",
       {{"tcp", "127.0.0.1", 5432, 0, 553120}, {"tcp", "0.0.0.0", 2024, 0, 1089}, {"tcp", "0.0.0.0", 22, 0, 553121}}},
      {kTCP6,
       "tcp",
       {{"tcp", "::1", 631, 0, 553123},
        {"tcp", "127.0.0.1", 8080, 0, 553124},
        {"tcp", "::", 22, 0, 553122},
        {"tcp", "2001:db8::1", 443, 33, 7001}}},
      {kUDP, "udp", {{"udp", "0.0.0.0", 53, 0, 553126}, {"udp", "127.0.0.53", 5353, 101, 553127}}},
      {kUDP6, "udp", {{"udp", "::", 546, 0, 553129}, {"udp", "::1", 40000, 0, 553130}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The label becomes Proto, not the table's name, which is why tcp6 rows come out as "tcp".
    Result<std::vector<Socket>> got = ParseNetSockets(c.content, c.label);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// A TCP row is kept only in state 0A and a UDP row only in 07 without a peer, so a bad address on
// a dropped row is no error; a uid or inode that does not parse, or a uid past 32 bits, reads as 0
// and keeps the row.
TEST(ParseNetSocketsTest, RowRules) {
  struct Case {
    std::string name, label, row;
    bool kept;
    uid_t uid = 0;
    uint64_t inode = 0;
  } cases[] = {
      {"tcp listening", "tcp", Row("0100007F:0035", "0A", 0, 12345), true, 0, 12345},
      {"tcp established", "tcp", Row("0100007F:0035", "01", 0, 12345), false},
      {"state is matched exactly", "tcp", Row("0100007F:0035", "0a", 0, 12345), false},
      {"udp unconnected", "udp", Row("0100007F:0035", "07", 0, 7), true, 0, 7},
      {"udp in state 07 with a peer port", "udp", Row("0100007F:0035", "0100007F:0035", "07", "0", "7"), false},
      {"udp with a bad peer address", "udp", Row("0100007F:0035", "nonsense", "07", "0", "7"), false},
      {"udp listening state is not udp's", "udp", Row("0100007F:0035", "0A", 0, 7), false},
      {"bad local address of a skipped row", "tcp", Row("zz", "01", 0, 7), false},
      {"uid and inode that do not parse", "tcp", Row("0100007F:0035", "00000000:0000", "0A", "x", "-1"), true, 0, 0},
      {"uid of the overflow user", "tcp", Row("0100007F:0035", "0A", 65534, 9), true, 65534, 9},
      {"uid past the int range", "tcp", Row("0100007F:0035", "00000000:0000", "0A", "3000000000", "9"), true,
       3000000000u, 9},
      {"uid past 32 bits", "tcp", Row("0100007F:0035", "00000000:0000", "0A", "4294967296", "9"), true, 0, 9},
      {"inode of 64 bits", "tcp", Row("0100007F:0035", "00000000:0000", "0A", "1000", "18446744073709551615"), true,
       1000, 18446744073709551615u},
      {"fewer than ten fields", "tcp", "   0: 0100007F:0035 00000000:0000 0A 0:0 0:0 0 1000 0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<Socket>> got = ParseNetSockets(kHeader + c.row, c.label);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    if (!c.kept) {
      EXPECT_THAT(*got, IsEmpty());
      continue;
    }
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], (Socket{c.label, "127.0.0.1", 53, c.uid, c.inode}));
  }
}

TEST(ParseNetSocketsTest, HeaderLineIsSkippedWhateverItHolds) {
  // Without kHeader the first row is taken as the header: two rows give only the second, one row
  // gives none, and empty text is no error.
  std::string row = Row("0100007F:0035", "0A", 0, 1);
  EXPECT_THAT(ParseNetSockets(row + Row("0100007F:0016", "0A", 0, 2), "tcp").value(),
              ElementsAre(Socket{"tcp", "127.0.0.1", 22, 0, 2}));
  EXPECT_THAT(ParseNetSockets(row, "tcp").value(), IsEmpty());
  EXPECT_THAT(ParseNetSockets("", "udp").value(), IsEmpty());
}

// A bad local address on a kept row fails the whole parse with that error, not only the row; port
// 0x12345 needs 17 bits.
TEST(ParseNetSocketsTest, BadLocalAddressFailsTheWholeTable) {
  std::string good = Row("0100007F:0035", "0A", 0, 1);
  EXPECT_THAT(ParseNetSockets(kHeader + good + Row("0100007F", "0A", 0, 2), "tcp"),
              ErrorText(R"(bad address "0100007F")"));
  EXPECT_THAT(ParseNetSockets(kHeader + good + Row("0100007F00:0035", "0A", 0, 2), "tcp"),
              ErrorText(R"(bad address "0100007F00:0035")"));
  EXPECT_THAT(ParseNetSockets(kHeader + good + Row("0100007F:12345", "07", 0, 2), "udp"),
              ErrorText(R"(bad port "0100007F:12345")"));
}

// Order does not matter, size and members do.
TEST(SameSetTest, Cases) {
  EXPECT_TRUE(sameSet({}, {}));
  EXPECT_TRUE(sameSet({1, 2}, {2, 1}));
  EXPECT_FALSE(sameSet({1, 2}, {1}));
  EXPECT_FALSE(sameSet({1}, {1, 2}));
  EXPECT_FALSE(sameSet({1, 3}, {1, 2}));
}

// --- PortWatch ---

// A fake proc tree with socket tables, the ephemeral range and fd links.
class PortWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names exist for uid 0 and 101 only, so uid 1000 shows as its number in the expectations.
    dir_.Write("passwd", "root:x:0:0:root:/root:/bin/bash\nsystemd-resolve:x:101:101::/run:/usr/sbin/nologin\n");
    // This watch reads etc/login.defs below "/", the machine's own; ACutSharesThePortsByOwner
    // swaps in a root that holds none.
    Watch("/");
  }
  // A fresh watch on the fake proc, with host as the root of etc/login.defs.
  void Watch(const std::string& host) { watch_.emplace(dir_.Path("proc"), host, NewUserCache(dir_.Path("passwd"))); }

  void Table(std::string_view name, const std::string& rows) {
    // kHeader goes first, so no row is taken for the header.
    dir_.Write("proc/net/" + std::string(name), kHeader + rows);
  }
  // An fd link naming the socket's inode, as SocketOwners looks for.
  void Link(int pid, std::string_view fd, uint64_t inode) { proc_.Socket(pid, fd, inode); }

  TempDir dir_;
  FakeProc proc_{dir_};
  std::optional<PortWatch> watch_;
};

std::vector<std::string> Describe(const std::vector<PortOut>& ports) {
  std::vector<std::string> out;
  for (const PortOut& p : ports) {
    // A socket without an owner has PID 0 and an empty Name, which gives the double spaces in the
    // expected lines.
    out.push_back(p.Key() + " " + p.Addr + " " + std::to_string(p.PID) + " " + p.Name + " " + p.User);
  }
  return out;
}

TEST_F(PortWatchTest, ListsSortedPortsWithOwners) {
  Table("tcp", Row("00000000:0016", "0A", 0, 100) + Row("0100007F:0035", "0A", 0, 12345) +
                   Row("0100007F:0035", "0100007F:D406", "01", "0", "555") + Row("00000000:1F90", "0A", 1000, 0));
  Table("tcp6",
        Row("00000000000000000000000000000000:0016", "00000000000000000000000000000000:0000", "0A", "0", "101"));
  // No udp6 table: a host without IPv6.
  Table("udp", Row("3500007F:14E9", "07", 101, 102) + Row("00000000:9C40", "07", 0, 103));
  Link(10, "3", 100);
  Link(10, "4", 101);
  Link(20, "7", 12345);
  std::vector<Proc> processes = {MakeProc(10, "sshd"), MakeProc(20, "dnsmasq", "nobody")};

  EXPECT_THAT(Describe(watch_->Sample(processes)),
              ElementsAre("tcp/22 0.0.0.0 10 sshd root", "tcp/22 :: 10 sshd root",
                          "tcp/53/local 127.0.0.1 20 dnsmasq nobody", "tcp/8080 0.0.0.0 0  1000",
                          "udp/5353/local 127.0.0.53 0  systemd-resolve"));
  // Inode 0, the established row's 555 and udp/40000's 103 (in the default ephemeral range) are
  // left out; the unowned 102 stays.
  EXPECT_EQ(watch_->inodes(), (std::set<uint64_t>{100, 101, 102, 12345}));
}

TEST_F(PortWatchTest, SharedAddressIsReportedOnceWithTheFirstOwner) {
  // Two processes on one port (SO_REUSEPORT); the same port on another address stays.
  Table("tcp",
        Row("00000000:0050", "0A", 0, 201) + Row("00000000:0050", "0A", 0, 200) + Row("0100007F:0050", "0A", 0, 202));
  Link(20, "3", 200);
  Link(21, "3", 201);
  std::vector<Proc> processes = {MakeProc(20, "nginx"), MakeProc(21, "nginx")};
  EXPECT_THAT(Describe(watch_->Sample(processes)),
              ElementsAre("tcp/80 0.0.0.0 21 nginx root", "tcp/80/local 127.0.0.1 0  root"));
}

TEST_F(PortWatchTest, OwnersAreLookedUpAgainOnlyWhenTheInodesChange) {
  Table("tcp", Row("00000000:0016", "0A", 0, 100));
  Link(10, "3", 100);
  std::vector<Proc> processes = {MakeProc(10, "sshd")};
  EXPECT_THAT(Describe(watch_->Sample(processes)), ElementsAre("tcp/22 0.0.0.0 10 sshd root"));

  // Renamed, and the link gone: with the same sockets the cached owner stays.
  processes[0].Name = "renamed";
  // With the link gone and the name changed the inode set is the same, so the old owner and its
  // old name are reported.
  std::filesystem::remove(dir_.Path("proc/10/fd/3"));
  EXPECT_THAT(Describe(watch_->Sample(processes)), ElementsAre("tcp/22 0.0.0.0 10 sshd root"));

  // A new socket changes the set: both are looked up again.
  Table("tcp", Row("00000000:0016", "0A", 0, 100) + Row("00000000:0019", "0A", 0, 104));
  // The set changed, so every inode is looked up again: 100 now has no link and shows pid 0, and
  // 104 gets the current name.
  Link(10, "5", 104);
  EXPECT_THAT(Describe(watch_->Sample(processes)),
              ElementsAre("tcp/22 0.0.0.0 0  root", "tcp/25 0.0.0.0 10 renamed root"));
}

TEST_F(PortWatchTest, KeepsTheFirst200AfterSorting) {
  std::string rows;
  // Rows are written from port 250 down, so the cap only keeps 1 to 200 if sorting comes before
  // cutting.
  for (int port = 250; port >= 1; port--) {
    char local[16];
    std::snprintf(local, sizeof local, "00000000:%04X", port);
    rows += Row(local, "0A", 0, 1000 + port);
  }
  Table("tcp", rows);
  std::vector<PortOut> got = watch_->Sample({});
  ASSERT_EQ(got.size(), kMaxPorts);
  EXPECT_EQ(got.front().Port, 1);
  EXPECT_EQ(got.back().Port, 200);
  // 250 ports less the 200 kept.
  EXPECT_EQ(watch_->cut(), 50u);
}

TEST_F(PortWatchTest, ACutSharesThePortsByOwner) {
  Watch(dir_.path());  // no login.defs: UID_MIN 1000
  std::string rows;
  for (int port = 1; port <= 250; port++) {
    char local[16];
    std::snprintf(local, sizeof local, "00000000:%04X", port);
    // uid 1000 owns 250 ports, and uid 1001, 101 and 0 one each: 253 in all, 53 cut.
    rows += Row(local, "0A", 1000, 1000 + port);
  }
  rows += Row("00000000:2710", "0A", 1001, 5000);  // port 10000, another user's
  rows += Row("00000000:4E20", "0A", 101, 5001);   // port 20000, a system account's
  Table("tcp", rows);
  Table("udp", Row("00000000:0044", "07", 0, 5002));  // udp/68, root's
  std::vector<PortOut> got = watch_->Sample({});
  ASSERT_EQ(got.size(), kMaxPorts);
  EXPECT_EQ(watch_->cut(), 53u);
  EXPECT_EQ(got.front().Port, 1);
  // Index 196 holds port 197 since user 1000's ports start at 1; its share is 200 less the three
  // single ports of the other owners.
  EXPECT_EQ(got[kMaxPorts - 4].Port, 197);  // user 1000 keeps its 197 lowest
  EXPECT_THAT(
      Describe({got.end() - 3, got.end()}),
      ElementsAre("tcp/10000 0.0.0.0 0  1001", "tcp/20000 0.0.0.0 0  systemd-resolve", "udp/68 0.0.0.0 0  root"));

  // Back within the cap: the whole sorted list and nothing cut.
  Table("tcp", Row("00000000:0016", "0A", 1000, 1));
  // The one tcp row plus udp/68.
  EXPECT_EQ(watch_->Sample({}).size(), 2u);
  EXPECT_EQ(watch_->cut(), 0u);
}

TEST_F(PortWatchTest, MalformedTableDropsOnlyItself) {
  Table("tcp", Row("00000000:0016", "0A", 0, 100));
  // The 2-byte address in "0000:0050" fails the whole tcp6 table, so its valid ::22 row is lost
  // too.
  Table("tcp6", Row("00000000000000000000000000000000:0016", "0A", 0, 101) + Row("0000:0050", "0A", 0, 102));
  // Both udp rows with a peer are dropped without failing the table, so udp/68 stays.
  Table("udp", Row("00000000:0035", "0100007F:0035", "07", "0", "103") +
                   Row("00000000:0035", "nonsense", "07", "0", "104") + Row("00000000:0044", "07", 0, 105));
  EXPECT_THAT(Describe(watch_->Sample({})), ElementsAre("tcp/22 0.0.0.0 0  root", "udp/68 0.0.0.0 0  root"));
}

TEST_F(PortWatchTest, UDPInTheEphemeralRangeIsDropped) {
  Table("tcp", Row("00000000:9C40", "0A", 0, 1));
  Table("udp", Row("00000000:9C40", "07", 0, 2) + Row("00000000:14E9", "07", 0, 3) + Row("00000000:05DC", "07", 0, 4));
  // The default range holds 40000, so only udp/40000 is dropped; tcp rows are never filtered by
  // the range.
  EXPECT_THAT(Describe(watch_->Sample({})),
              ElementsAre("tcp/40000 0.0.0.0 0  root", "udp/1500 0.0.0.0 0  root", "udp/5353 0.0.0.0 0  root"));
  // A narrower range drops udp/1500 and lets udp/40000 back in.
  dir_.Write("proc/sys/net/ipv4/ip_local_port_range", "1024\t2000\n");
  EXPECT_THAT(Describe(watch_->Sample({})),
              ElementsAre("tcp/40000 0.0.0.0 0  root", "udp/5353 0.0.0.0 0  root", "udp/40000 0.0.0.0 0  root"));
}

TEST_F(PortWatchTest, LocalPortRange) {
  using Range = std::pair<int, int>;
  // Missing file, a count of numbers other than two, text, or a value past 32 bits each give the
  // 32768 to 60999 default; any whitespace may separate the two.
  EXPECT_EQ(LocalPortRange(dir_.Path("proc")), Range(32768, 60999));  // missing
  struct Case {
    std::string content;
    Range want;
  } cases[] = {
      {"32768\t60999\n", {32768, 60999}},
      {"1024 65000\n", {1024, 65000}},
      {"  40000   40100  ", {40000, 40100}},
      {"1 2 3\n", {32768, 60999}},
      {"1024\n", {32768, 60999}},
      {"abc 60999\n", {32768, 60999}},
      {"1024 4294967296\n", {32768, 60999}},
      {"", {32768, 60999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    dir_.Write("proc/sys/net/ipv4/ip_local_port_range", c.content);
    EXPECT_EQ(LocalPortRange(dir_.Path("proc")), c.want);
  }
}

// The real kernel: a socket this test listens on is found with its owner.
TEST(PortWatchHostTest, FindsOwnListeningSocket) {
  int port = 0;
  const int fd = testing::LoopbackSocket(1, port);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Holds the socket open until the test ends, so it is still listening when the tables are read.
  UniqueFd closer(fd);

  std::shared_ptr<UserCache> users = NewUserCache("/etc/passwd");
  // The real process list is sampled first since PortWatch needs it to find owners.
  std::vector<Proc> processes = NewProcSampler("/proc", users)->Sample(Instant::Now());
  std::vector<PortOut> ports = PortWatch("/proc", "/", users).Sample(processes);
  auto it = std::find_if(ports.begin(), ports.end(), [&](const PortOut& p) { return p.Port == port; });
  ASSERT_NE(it, ports.end());
  EXPECT_EQ(it->Proto, "tcp");
  EXPECT_EQ(it->Addr, "127.0.0.1");
  EXPECT_TRUE(it->Local);
  // This process holds the listening fd, so it must be the owner found.
  EXPECT_EQ(it->PID, getpid());
}

}  // namespace
}  // namespace agent
