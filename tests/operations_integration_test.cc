// The service as an administrator operates it: signals that must not end it,
// a log reader that goes away, and the level prefixes for the journal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::BackgroundProgram;
using testing::Receiver;
using testing::TempDir;
using testing::WaitFor;

constexpr char kHangup[] =
    "SIGHUP ignored: the configuration is read only at start; restart the service to apply a change\n";

class OperationsTest : public ::testing::Test {
 protected:
  std::string Config(const std::string& url) {
    return dir_.Write("agent.yaml", "token: test-token_1\nurl: " + url + "\nstate_dir: " + dir_.Path("state") +
                                        "\nsample_interval: 5s\nheartbeat_interval: 30s\n");
  }
  // The agent started by a shell that sends its standard error where
  // redirect says, and then becomes the agent (exec): the program's pid is
  // the agent's.
  std::unique_ptr<BackgroundProgram> StartRedirected(const std::string& config, const std::string& redirect,
                                                     const std::string& journal_stream = "") {
    const std::string command = "exec " + std::string(AGENT_BINARY) + " run --config " + config + " " + redirect;
    std::map<std::string, std::optional<std::string>> env = {{"KESTRELMOOR_AGENT_TOKEN", std::nullopt},
                                                             {"KESTRELMOOR_AGENT_CONFIG", std::nullopt},
                                                             {"JOURNAL_STREAM", std::nullopt}};
    if (!journal_stream.empty()) env["JOURNAL_STREAM"] = journal_stream;
    return std::make_unique<BackgroundProgram>("/bin/sh", std::vector<std::string>{"-c", command}, env);
  }

  TempDir dir_;
};

// The first attempt is answered 503 and retried 5 s later, so a delivery
// after the signals shows the service went on.
TEST_F(OperationsTest, SignalsThatWouldEndItAreIgnored) {
  Receiver receiver("503,200");
  BackgroundProgram agent(AGENT_BINARY, {"run", "--config", Config(receiver.URL())},
                          {{"KESTRELMOOR_AGENT_TOKEN", std::nullopt}, {"JOURNAL_STREAM", std::nullopt}});
  ASSERT_TRUE(receiver.WaitForRequests(1)) << agent.Err();
  for (int signal : {SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) agent.Signal(signal);
  EXPECT_TRUE(agent.WaitForErr(kHangup, 5)) << agent.Err();
  EXPECT_TRUE(receiver.WaitForRequests(2, 15)) << agent.Err();
  EXPECT_TRUE(agent.Running());
  EXPECT_EQ(testing::Occurrences(agent.Err(), kHangup), 1);
  EXPECT_EQ(agent.Stop(SIGTERM), 0);
  EXPECT_THAT(agent.Err(), HasSubstr("stopping ("));
}

// Standard error is a pipe whose reader closes after the start line; the
// next line (the SIGHUP notice) meets a closed pipe.
TEST_F(OperationsTest, LogReaderThatGoesAwayDoesNotEndIt) {
  Receiver receiver("503,200");
  const std::string fifo = dir_.Path("log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  std::unique_ptr<BackgroundProgram> agent = StartRedirected(Config(receiver.URL()), "2>" + fifo);
  std::string read_so_far;
  EXPECT_TRUE(WaitFor(
      [&] {
        char buf[4096];
        ssize_t n = read(reader.get(), buf, sizeof buf);
        if (n > 0) read_so_far.append(buf, static_cast<std::size_t>(n));
        return read_so_far.find('\n') != std::string::npos;
      },
      10));
  EXPECT_THAT(read_so_far, StartsWith("kestrelmoor-agent "));
  reader.Close();

  agent->Signal(SIGHUP);
  EXPECT_TRUE(receiver.WaitForRequests(2, 15));
  EXPECT_TRUE(agent->Running());
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
}

// JOURNAL_STREAM names the device and inode of the stream the journal gave;
// only when standard error is that stream do lines carry a level.
TEST_F(OperationsTest, LevelPrefixesOnlyOnTheJournalStream) {
  Receiver receiver("200");
  const std::string config = Config(receiver.URL());
  const std::string bad_config = dir_.Write("bad.yaml", "token: t\nbogus: 1\n");
  const std::string log = dir_.Write("journal", "");
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  const std::string matching = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);

  std::unique_ptr<BackgroundProgram> agent = StartRedirected(config, "2>>" + log, matching);
  EXPECT_TRUE(receiver.WaitForRequests(2)) << ReadFile(log).value_or("");
  agent->Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(log).value_or("").find("SIGHUP") != std::string::npos; }, 5));
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
  std::string journal = ReadFile(log).value_or("");
  EXPECT_THAT(journal, StartsWith("<6>kestrelmoor-agent 0.1.0: sampling every 5s;"));
  EXPECT_THAT(journal, HasSubstr(std::string("\n<4>") + kHangup));
  EXPECT_THAT(journal, EndsWith(" sent since start)\n"));
  EXPECT_THAT(journal, HasSubstr("\n<6>stopping ("));

  agent = StartRedirected(bad_config, "2>" + log, matching);
  EXPECT_EQ(agent->Stop(0), 1);
  EXPECT_EQ(ReadFile(log).value_or(""), "<3>config: " + bad_config + ": line 2: unknown key \"bogus\"\n");

  // Another stream, or none: the lines as they are, byte for byte.
  for (const std::string& stream : {other, std::string("")}) {
    SCOPED_TRACE(stream);
    agent = StartRedirected(bad_config, "2>" + log, stream);
    EXPECT_EQ(agent->Stop(0), 1);
    EXPECT_EQ(ReadFile(log).value_or(""), "config: " + bad_config + ": line 2: unknown key \"bogus\"\n");
  }
}

}  // namespace
}  // namespace agent
