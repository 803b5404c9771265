// Reports through an HTTP proxy named by the environment, against tinyproxy
// on loopback: which variables send a report through a CONNECT tunnel and
// which hosts NO_PROXY keeps direct, that the server's certificate and name
// are still checked inside the tunnel, and what the log says when the proxy
// stands in the way, its credentials never included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fs.h"
#include "test_support.h"

namespace agent {
namespace {

using testing::BackgroundProgram;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Receiver;
using testing::TempDir;
using testing::TestCA;
using testing::WaitFor;

constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";
constexpr char kNothingSent[] = "stopping (0 messages, 0 bytes sent since start)\n";

using Env = std::map<std::string, std::optional<std::string>>;

// A loopback socket bound to a port the kernel picked. Left unlistening it
// refuses every connection, and no one else can take its port meanwhile.
class BoundSocket {
 public:
  BoundSocket() {
    fd_ = testing::LoopbackSocket(0, port_);
    if (fd_ < 0) ADD_FAILURE() << "cannot bind a loopback port: " << std::strerror(errno);
  }
  ~BoundSocket() {
    if (fd_ >= 0) close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// tinyproxy in the foreground on a free loopback port, allowing CONNECT to
// connect_port only, logging every connection to a file; extra holds more
// lines of its configuration.
class Proxy {
 public:
  explicit Proxy(const std::string& connect_port, const std::string& extra = "") {
    // tinyproxy can't pick a port itself: take one that was free a moment
    // ago, and another should someone have taken it in between.
    for (int attempt = 0; attempt < 3 && !ready_; attempt++) {
      port_ = BoundSocket().Port();
      const std::string config =
          dir_.Write("tinyproxy.conf", "Port " + port_ + "\nListen 127.0.0.1\nLogFile \"" + LogPath() +
                                           "\"\nLogLevel Info\nConnectPort " + connect_port + "\nTimeout 30\n" + extra);
      program_ = std::make_unique<BackgroundProgram>(kTinyproxy, std::vector<std::string>{"-d", "-c", config});
      // It writes to standard error only when it gives up, on a port in use.
      WaitFor([&] { return Log().find("Accepting connections") != std::string::npos || !program_->Err().empty(); }, 10);
      ready_ = Log().find("Accepting connections") != std::string::npos;
      if (!ready_) program_->Stop(SIGKILL);
    }
    EXPECT_TRUE(ready_) << "tinyproxy did not start: " << program_->Err() << Log();
  }
  ~Proxy() {
    if (ready_) program_->Stop(SIGTERM);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + port_; }
  std::string Log() const { return ReadFile(LogPath()).value_or(""); }

 private:
  std::string LogPath() const { return dir_.Path("tinyproxy.log"); }

  TempDir dir_;
  std::unique_ptr<BackgroundProgram> program_;
  std::string port_;
  bool ready_ = false;
};

// What tinyproxy logs for a tunnel asked for and one opened.
std::string ConnectLine(const std::string& host_port) { return "): CONNECT " + host_port + " HTTP/1.1"; }
std::string EstablishedLine(const std::string& host) { return "Established connection to host \"" + host + "\""; }

std::string ReceiverPort(const Receiver& receiver) {
  const std::string url = receiver.URL();
  return url.substr(url.rfind(':') + 1);
}

// One agent with its own state, the test CA trusted, and of the proxy
// variables only those in proxy_env, whatever the tests were started with.
class Agent {
 public:
  Agent(const std::string& url, const Env& proxy_env, bool trust_test_ca = true) {
    Env env = {{"KESTRELMOOR_AGENT_TOKEN", std::nullopt},
               {"KESTRELMOOR_AGENT_CONFIG", std::nullopt},
               {"SSL_CERT_DIR", std::nullopt}};
    env["SSL_CERT_FILE"] = trust_test_ca ? std::optional<std::string>(TestCA::Get().ca_cert) : std::nullopt;
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      env[name] = std::nullopt;
    }
    for (const auto& [name, value] : proxy_env) env[name] = value;
    const std::string config =
        dir_.Write("agent.yaml", "token: test-token_1\nurl: " + url + "\nstate_dir: " + dir_.Path("state") +
                                     "\nsample_interval: 5s\nheartbeat_interval: 30s\n");
    program_ =
        std::make_unique<BackgroundProgram>(AGENT_BINARY, std::vector<std::string>{"run", "--config", config}, env);
  }

  BackgroundProgram& program() { return *program_; }
  std::string StatusFile() const { return ReadFile(dir_.Path("state/status.json")).value_or(""); }
  std::string LastFailure() const {
    const nlohmann::json status = nlohmann::json::parse(StatusFile(), nullptr, false);
    return status.is_object() && status["last_failure"].is_string() ? status["last_failure"].get<std::string>() : "";
  }
  std::vector<DirEntry> Spool() const { return ListDir(dir_.Path("state/spool")).value_or(std::vector<DirEntry>{}); }

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProgram> program_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kTinyproxy, X_OK) != 0) GTEST_SKIP() << kTinyproxy << " is missing (Debian package tinyproxy-bin)";
  }
};

// No host is left out by itself, localhost and 127.0.0.1 included:
// only what NO_PROXY lists goes direct, matched by name as written in the URL.
TEST_F(ProxyTest, VariablesChooseBetweenTunnelAndDirect) {
  Receiver receiver("200", true);
  const std::string port = ReceiverPort(receiver);
  Proxy proxy(port);
  const std::string via = proxy.URL();
  const struct Case {
    const char* name;
    const char* host;
    Env env;
    bool tunnelled;
  } cases[] = {
      {"HTTPS_PROXY", "localhost", {{"HTTPS_PROXY", via}}, true},
      {"https_proxy", "localhost", {{"https_proxy", via}}, true},
      {"ALL_PROXY", "localhost", {{"ALL_PROXY", via}}, true},
      {"address literal", "127.0.0.1", {{"HTTPS_PROXY", via}}, true},
      {"http_proxy is for plain http only", "localhost", {{"http_proxy", via}, {"HTTP_PROXY", via}}, false},
      {"NO_PROXY names the host", "localhost", {{"HTTPS_PROXY", via}, {"NO_PROXY", "localhost"}}, false},
      {"no_proxy list", "localhost", {{"https_proxy", via}, {"no_proxy", "example.org, localhost"}}, false},
      {"NO_PROXY names the address", "127.0.0.1", {{"HTTPS_PROXY", via}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"NO_PROXY star", "localhost", {{"HTTPS_PROXY", via}, {"NO_PROXY", "*"}}, false},
      {"NO_PROXY names other hosts", "localhost", {{"HTTPS_PROXY", via}, {"NO_PROXY", "example.org,127.0.0.1"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string host_port = std::string(c.host) + ":" + port;
    const std::size_t before = receiver.Requests().size();
    const std::size_t logged = proxy.Log().size();
    Agent agent("https://" + host_port, c.env);
    // Both start-up reports, so that none of this run's is still on its way
    // when the next one starts.
    EXPECT_TRUE(receiver.WaitForRequests(before + 2)) << agent.program().Err() << proxy.Log().substr(logged);
    EXPECT_EQ(agent.program().Stop(SIGTERM), 0);
    const std::vector<nlohmann::json> requests = receiver.Requests();
    if (requests.size() < before + 2) continue;
    EXPECT_EQ(Receiver::Report(requests[before])["type"], "heartbeat");
    EXPECT_EQ(Receiver::Report(requests[before + 1])["type"], "inventory");
    EXPECT_EQ(requests[before]["headers"]["Host"], host_port);

    const std::string log = proxy.Log().substr(logged);
    if (c.tunnelled) {
      EXPECT_THAT(log, HasSubstr(ConnectLine(host_port)));
      EXPECT_THAT(log, HasSubstr(EstablishedLine(c.host)));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("Connect (file descriptor"))) << "the agent went to the proxy";
    }
  }
}

// Credentials in the variable go to the proxy, percent escapes decoded; plain
// http goes through the proxy without a tunnel, naming the whole URL.
TEST_F(ProxyTest, CredentialsAndPlainHttp) {
  const struct Case {
    const char* name;
    bool tls;
    std::string proxy_config;
    std::string credentials;  // in the variable, before the "@"
    const char* variable;
  } cases[] = {
      {"tunnel with credentials", true, "BasicAuth agent s3cret\n", "ag%65nt:s3cret", "HTTPS_PROXY"},
      {"plain http", false, "", "", "http_proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver("200", c.tls);
    const std::string port = ReceiverPort(receiver);
    Proxy proxy(port, c.proxy_config);
    std::string via = proxy.URL();
    if (!c.credentials.empty()) via.insert(std::string("http://").size(), c.credentials + "@");
    Agent agent(std::string(c.tls ? "https" : "http") + "://localhost:" + port, {{c.variable, via}});
    EXPECT_TRUE(receiver.WaitForRequests(2)) << agent.program().Err() << proxy.Log();
    EXPECT_EQ(agent.program().Stop(SIGTERM), 0);
    EXPECT_THAT(proxy.Log(), HasSubstr(EstablishedLine("localhost")));
    if (c.tls) {
      EXPECT_THAT(proxy.Log(), HasSubstr(ConnectLine("localhost:" + port)));
    } else {
      EXPECT_THAT(proxy.Log(), HasSubstr("): POST http://localhost:" + port + "/api/agent/v1/report HTTP/1.1"));
    }
    const std::vector<nlohmann::json> requests = receiver.Requests();
    if (requests.empty()) continue;
    EXPECT_EQ(requests[0]["headers"]["Host"], "localhost:" + port);
    EXPECT_FALSE(requests[0]["headers"].contains("Proxy-Authorization")) << "the server must never see it";
  }
}

// Without a tunnel nothing reaches the server; the reports wait in the spool
// and, after the third attempt, the log gives the proxy's part in it.
TEST_F(ProxyTest, TunnelThatCannotBeHadIsLoggedAndReportsStaySpooled) {
  Receiver receiver("200", true);
  const std::string port = ReceiverPort(receiver);
  const std::string url = "https://localhost:" + port;
  Proxy refusing("443");
  BoundSocket nothing_listens;
  const struct Case {
    const char* name;
    std::string proxy;
    std::string reason;
  } cases[] = {
      {"proxy refuses the port", refusing.URL(), "CONNECT tunnel failed, response 403"},
      {"no proxy listening", "http://127.0.0.1:" + nothing_listens.Port(),
       "Failed to connect to 127.0.0.1 port " + nothing_listens.Port()},
  };
  // Side by side, since each waits out the retry pacing (5 s, then 20 s).
  std::vector<std::unique_ptr<Agent>> agents;
  for (const Case& c : cases) agents.push_back(std::make_unique<Agent>(url, Env{{"HTTPS_PROXY", c.proxy}}));
  for (std::size_t i = 0; i < agents.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    BackgroundProgram& agent = agents[i]->program();
    EXPECT_TRUE(agent.WaitForErr("report not delivered, kept in the spool (", 35)) << agent.Err();
    EXPECT_EQ(agent.Stop(SIGTERM), 0);
    EXPECT_THAT(agent.Err(), HasSubstr(cases[i].reason));
    EXPECT_THAT(agent.Err(), EndsWith(kNothingSent));
    EXPECT_GE(agents[i]->Spool().size(), 2u) << "heartbeat and inventory";
  }
  EXPECT_EQ(receiver.Requests().size(), 0u);
  EXPECT_THAT(refusing.Log(), HasSubstr(ConnectLine("localhost:" + port)));
  EXPECT_THAT(refusing.Log(), HasSubstr("Refused CONNECT method on port " + port));
}

// The tunnel reaches the receiver, yet the agent sends nothing into it: TLS
// runs end to end and the agent checks what the server shows.
void ExpectNothingSentThroughTheTunnel(const Receiver& receiver, const std::string& host, bool trust_test_ca) {
  const std::string port = ReceiverPort(receiver);
  Proxy proxy(port);
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  Agent agent("https://" + bracketed + ":" + port, {{"HTTPS_PROXY", proxy.URL()}}, trust_test_ca);
  // The first attempt is over when the proxy has closed its tunnel.
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string log = proxy.Log();
        const std::size_t opened = log.find(EstablishedLine(host));
        return opened != std::string::npos && log.find("Closed connection between", opened) != std::string::npos;
      },
      10))
      << proxy.Log() << agent.program().Err();
  EXPECT_EQ(agent.program().Stop(SIGTERM), 0);
  EXPECT_EQ(receiver.Requests().size(), 0u);
  EXPECT_THAT(agent.program().Err(), EndsWith(kNothingSent));
}

TEST_F(ProxyTest, ServerNameIsCheckedInsideTheTunnel) {
  // The receiver by an address its certificate does not name: IPv4 loopback
  // through an IPv6 socket, where the host allows that.
  Receiver receiver("200", true);
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 sockets: " << std::strerror(errno);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(std::stoi(ReceiverPort(receiver))));
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
  const bool mapped = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int error = errno;
  close(fd);
  if (!mapped) GTEST_SKIP() << "IPv4-mapped IPv6 addresses do not reach loopback: " << std::strerror(error);
  ExpectNothingSentThroughTheTunnel(receiver, "::ffff:127.0.0.1", true);
}

TEST_F(ProxyTest, UntrustedCertificateIsRefusedInsideTheTunnel) {
  Receiver receiver("200", true);
  ExpectNothingSentThroughTheTunnel(receiver, "localhost", false);
}

// A proxy on loopback that answers every request 407, asking for
// credentials, until it goes out of scope.
class RefusingProxy {
 public:
  RefusingProxy() {
    fd_ = testing::LoopbackSocket(8, port_);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~RefusingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string head;
      char buf[1024];
      for (pollfd c{conn, POLLIN, 0}; head.find("\r\n\r\n") == std::string::npos && poll(&c, 1, 2000) == 1;) {
        const ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A proxy variable with a user and password, for every way the proxy can
// fail the agent: the log line and last_failure in the status file say what
// went wrong, and neither holds the password, plain or in the Basic form.
TEST(ProxyCredentialsTest, NeitherLoggedNorInTheStatusFile) {
  constexpr char kPassword[] = "S3cr3t-pw";
  constexpr char kBasic[] = "YWdlbnQ6UzNjcjN0LXB3";  // "agent:S3cr3t-pw"
  Receiver https_receiver("200", true);
  Receiver http_receiver("200");
  BoundSocket nothing_listens;
  RefusingProxy refusing;
  const std::string https_url = "https://localhost:" + ReceiverPort(https_receiver);
  const std::string user = std::string("agent:") + kPassword + "@";
  const struct Case {
    const char* name;
    std::string url;
    Env env;
    std::string reason;  // in the log line and in last_failure
  } cases[] = {
      {"unsupported scheme",
       https_url,
       {{"https_proxy", "socks5://" + user + "127.0.0.1:1080"}},
       "https_proxy \"socks5://***@127.0.0.1:1080\": unsupported proxy scheme \"socks5\""},
      {"bad port",
       https_url,
       {{"HTTPS_PROXY", "http://" + user + "127.0.0.1:99999"}},
       "https_proxy \"http://***@127.0.0.1:99999\": no usable host and port"},
      {"no host",
       https_url,
       {{"ALL_PROXY", "http://" + user + ":3128"}},
       "all_proxy \"http://***@:3128\": no usable host and port"},
      {"a slash in the password",
       https_url,
       {{"https_proxy", "http://agent:S3cr3t/pw@127.0.0.1:3128"}},
       "https_proxy \"http://***@127.0.0.1:3128\": no usable host and port"},
      {"plain http, bad port",
       http_receiver.URL(),
       {{"http_proxy", "http://" + user + "127.0.0.1:0"}},
       "http_proxy \"http://***@127.0.0.1:0\": no usable host and port"},
      {"nothing listening",
       https_url,
       {{"https_proxy", "http://" + user + "127.0.0.1:" + nothing_listens.Port()}},
       "Failed to connect to 127.0.0.1 port " + nothing_listens.Port()},
      {"proxy asks for other credentials",
       https_url,
       {{"https_proxy", "http://" + user + refusing.HostPort()}},
       "CONNECT tunnel failed, response 407"},
  };
  // Side by side, since each waits out the retry pacing (5 s, then 20 s).
  std::vector<std::unique_ptr<Agent>> agents;
  for (const Case& c : cases) agents.push_back(std::make_unique<Agent>(c.url, c.env));
  for (std::size_t i = 0; i < agents.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    BackgroundProgram& agent = agents[i]->program();
    EXPECT_TRUE(agent.WaitForErr("report not delivered, kept in the spool (", 35)) << agent.Err();
    EXPECT_TRUE(WaitFor([&] { return agents[i]->LastFailure().find(cases[i].reason) != std::string::npos; }, 5))
        << agents[i]->StatusFile();
    EXPECT_EQ(agent.Stop(SIGTERM), 0);
    const std::string err = agent.Err(), status = agents[i]->StatusFile();
    EXPECT_THAT(err, HasSubstr(cases[i].reason));
    for (const std::string& text : {err, status}) {
      EXPECT_THAT(text, Not(HasSubstr(kPassword))) << text;
      EXPECT_THAT(text, Not(HasSubstr("S3cr3t"))) << text;
      EXPECT_THAT(text, Not(HasSubstr(kBasic))) << text;
    }
  }
  EXPECT_EQ(https_receiver.Requests().size(), 0u);
  EXPECT_EQ(http_receiver.Requests().size(), 0u);
}

}  // namespace
}  // namespace agent
