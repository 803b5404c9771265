/*
 * Tests the spool through the Sender that uses it: what LoadSpool keeps from a prepared state
 * directory, the files written when reports can't be delivered, and their names and modes. Each
 * test builds its state in a TempDir. Where a test pins the sender's wall clock to one fixed
 * reading, expiry and file names come out exactly.
 */
#include "spool.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "sender.h"
#include "test_support.h"

// The spool as the sender uses it: what is found there at start, what is
// written when a report can't go out, and how names and modes come out.

namespace agent {
namespace {

using ::agent::testing::StderrCapture;

using ::agent::testing::BodyOf;
using ::agent::testing::DeadURL;
using ::agent::testing::JsonOf;
using ::agent::testing::kWait;
using ::agent::testing::Numbered;
using ::agent::testing::QuickSender;
using ::agent::testing::Receiver;
using ::agent::testing::SpoolName;
using ::agent::testing::SpoolNames;
using ::agent::testing::TempDir;
using ::agent::testing::TestConfig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SpoolTest, LoadSpoolQueuesRecentReportsOldestFirst) {
  const int64_t now = 1'700'000'000'000'000'000;
  TempDir state;
  // There is no time in this name, so ReadSpool removes it without counting it as expired.
  state.Write("spool/report.json.gz", BodyOf(90));
  // Two hours old is past kSpoolMaxAge of one hour, so this entry is removed and counted as
  // expired.
  state.Write("spool/" + SpoolName(now - 2 * kHour), BodyOf(91));
  state.Write("spool/" + std::to_string(now - 20 * kSecond), BodyOf(1));  // a name without the suffix
  state.Write("spool/" + SpoolName(now - 10 * kSecond), BodyOf(2));
  // First by name, last by time.
  const std::string plus = "+" + SpoolName(now - 5 * kSecond);
  state.Write("spool/" + plus, BodyOf(3));

  Receiver receiver("200");
  Sender sender(TestConfig(receiver.URL(), state.path()), "9.9.9");
  sender.SetWallClock([&] { return now; });
  sender.LoadSpool();
  EXPECT_EQ(sender.Pending(), 3);
  // In the expected order the "+" name comes first, since "+" sorts before any digit. Delivery
  // below instead follows the times the names carry.
  EXPECT_THAT(SpoolNames(state.path()),
              ElementsAre(plus, std::to_string(now - 20 * kSecond), SpoolName(now - 10 * kSecond)));
  // Only the two-hour-old entry counts here. The entry with no time in its name is removed without
  // a count.
  EXPECT_EQ(sender.Lost(false).expired, 1);

  sender.Enqueue(Numbered(4));
  ASSERT_TRUE(sender.WaitIdle(kWait));
  // Spooled reports go out by time: 1 at now-20s, 2 at now-10s, 3 at now-5s. The newly enqueued 4
  // goes after them.
  EXPECT_THAT(receiver.Bodies(), ElementsAre(JsonOf(1), JsonOf(2), JsonOf(3), JsonOf(4)));
  EXPECT_EQ(sender.Pending(), 0);
  // Once delivered, no report leaves a spool file behind.
  EXPECT_THAT(SpoolNames(state.path()), IsEmpty());
}

// One entry of each refused kind, at names one second apart. The expected log runs from the oldest
// name to the newest.
TEST(SpoolTest, EntriesThatAreNoReportAreRemovedUnread) {
  const int64_t now = 1'700'000'000'000'000'000;
  TempDir state;
  const std::string dir = state.Mkdir("spool");
  auto entry = [&](int64_t at) { return JoinPath(dir, SpoolName(at)); };
  // A named pipe. Opening it to read could block, so it has to be refused as not regular.
  ASSERT_EQ(mkfifo(entry(now - 1 * kSecond).c_str(), 0600), 0);
  // A link to a device. With Links::kRefuse it is reported as not regular, so the link itself is
  // removed.
  state.Symlink("/dev/zero", "spool/" + SpoolName(now - 2 * kSecond));
  state.Write("kept-elsewhere", BodyOf(7));
  state.Symlink(state.Path("kept-elsewhere"), "spool/" + SpoolName(now - 3 * kSecond));
  state.Mkdir("spool/" + SpoolName(now - 4 * kSecond));
  // One byte over kSpoolMaxFile, so ReadSpool reports it as too large.
  state.Write("spool/" + SpoolName(now - 5 * kSecond), std::string((16 << 20) + 1, 'x'));
  state.Write("spool/" + SpoolName(now + 25 * kHour), BodyOf(8));  // a clock set far ahead once
  state.Write("spool/" + SpoolName(now + 1 * kHour), BodyOf(9));   // a little ahead: kept

  Sender sender(TestConfig(DeadURL(), state.path()), "9.9.9");
  sender.SetWallClock([&] { return now; });
  StderrCapture captured;
  sender.LoadSpool();
  const std::string log = captured.Text();
  EXPECT_EQ(sender.Pending(), 1);
  // Only the entry 25 hours ahead is expired, being past kSpoolMaxAhead of 24 hours. The one an
  // hour ahead stays queued.
  EXPECT_EQ(sender.Lost(false).expired, 1);
  EXPECT_THAT(SpoolNames(state.path()), ElementsAre(SpoolName(now + 1 * kHour)));
  EXPECT_EQ(log, "spool entry " + entry(now - 5 * kSecond) +
                     " is larger than 16 MiB: removed\n"
                     "spool entry " +
                     entry(now - 4 * kSecond) +
                     " is not a regular file: removed\n"
                     "spool entry " +
                     entry(now - 3 * kSecond) +
                     " is not a regular file: removed\n"
                     "spool entry " +
                     entry(now - 2 * kSecond) +
                     " is not a regular file: removed\n"
                     "spool entry " +
                     entry(now - 1 * kSecond) + " is not a regular file: removed\n");
  // Links are removed, never what they point to.
  EXPECT_TRUE(Stat(state.Path("kept-elsewhere")));
}

// The state directory does not exist, so ReadSpool gets no listing and the queue simply stays
// empty.
TEST(SpoolTest, LoadSpoolWithoutDirectoryKeepsTheQueue) {
  TempDir state;
  Sender sender(TestConfig(DeadURL(), state.Path("missing")), "9.9.9");
  sender.LoadSpool();
  EXPECT_EQ(sender.Pending(), 0);
}

TEST(SpoolTest, SameClockReadingNeverReusesAName) {
  // One clock reading for every report, and its name already taken on disk.
  const int64_t now = 1'700'000'000'000'000'000;
  TempDir state;
  state.Write("spool/" + SpoolName(now), "older");
  std::unique_ptr<Sender> sender = QuickSender(DeadURL(), state.path());
  sender->SetWallClock([&] { return now; });
  sender->Enqueue(Numbered(1));
  sender->Enqueue(Numbered(2));
  ASSERT_TRUE(sender->WaitIdle(kWait));
  EXPECT_EQ(sender->Pending(), 2);
  // The taken name keeps its old content. Each new report moves on by a nanosecond: the first
  // lands at now+1, and the second, starting again at now, passes now and now+1 to land at now+2.
  EXPECT_THAT(SpoolNames(state.path()), ElementsAre(SpoolName(now), SpoolName(now + 1), SpoolName(now + 2)));
  EXPECT_EQ(ReadFile(state.Path("spool/" + SpoolName(now))), "older");
  EXPECT_EQ(ReadFile(state.Path("spool/" + SpoolName(now + 1))), BodyOf(1));
  EXPECT_EQ(ReadFile(state.Path("spool/" + SpoolName(now + 2))), BodyOf(2));
}

// The state path is nested and does not exist yet, so the spool directory and its file are both
// created by the sender.
TEST(SpoolTest, DirectoryAndFilesArePrivate) {
  TempDir state;
  const std::string state_dir = state.Path("var/lib/agent");
  std::unique_ptr<Sender> sender = QuickSender(DeadURL(), state_dir);
  sender->Enqueue(Numbered(1));
  ASSERT_TRUE(sender->WaitIdle(kWait));
  Result<FileInfo> dir = Stat(JoinPath(state_dir, "spool"));
  ASSERT_TRUE(dir);
  // Only permission bits are compared: 07777 masks off the file type.
  EXPECT_EQ(dir->mode & 07777, 0700u);
  std::vector<std::string> names = SpoolNames(state_dir);
  ASSERT_EQ(names.size(), 1u);
  Result<FileInfo> file = Stat(JoinPath(JoinPath(state_dir, "spool"), names[0]));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mode & 07777, 0600u);
}

// A regular file sits where the state directory should be, so no spool file can be written, yet
// the report still reaches the receiver from memory.
TEST(SpoolTest, UnwritableStateDirDeliversFromMemory) {
  TempDir state;
  const std::string not_a_dir = state.Write("state", "a file where the directory should be");
  Receiver receiver("200");
  Sender sender(TestConfig(receiver.URL(), not_a_dir), "9.9.9");
  sender.Enqueue(Numbered(1));
  ASSERT_TRUE(sender.WaitIdle(kWait));
  EXPECT_THAT(receiver.Bodies(), ElementsAre(JsonOf(1)));
  EXPECT_EQ(sender.sentMsgs(), 1);
}

}  // namespace
}  // namespace agent
