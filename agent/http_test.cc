#include "http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs.h"
#include "http_answer.h"
#include "http_url.h"
#include "test_support.h"
#include "text.h"

namespace agent {
namespace {

using ::agent::testing::ErrorOfKind;
using ::agent::testing::ErrorText;
using ::agent::testing::LoopbackSocket;
using ::agent::testing::Receiver;
using ::agent::testing::RunProgram;
using ::agent::testing::ScopedEnv;
using ::agent::testing::TempDir;
using ::agent::testing::TestCA;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParseHttpUrlTest, Parts) {
  const struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* authority;
  } cases[] = {
      {"https://reports.example.net/api/agent/v1/report", "https", "reports.example.net", 443, "/api/agent/v1/report",
       "reports.example.net"},
      {"HTTPS://h:8443", "https", "h", 8443, "/", "h:8443"},
      {"http://h:80/p?q=1#frag", "http", "h", 80, "/p?q=1", "h"},
      {"http://h?q", "http", "h", 80, "/?q", "h"},
      {"https://[::1]:9/x", "https", "::1", 9, "/x", "[::1]:9"},
      {"https://user:pw@h/x", "https", "h", 443, "/x", "h"},
      {"https://h:/x", "https", "h", 443, "/x", "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<HttpUrl> url = ParseHttpUrl(c.url);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->Authority(), c.authority);
  }
}

TEST(ParseHttpUrlTest, Unusable) {
  const struct Case {
    const char* url;
    ErrorKind kind;
  } cases[] = {
      {"", ErrorKind::kInvalid},
      {"reports.example.net/x", ErrorKind::kInvalid},
      {"https://", ErrorKind::kInvalid},
      {"https://h:0/", ErrorKind::kInvalid},
      {"https://h:65536/", ErrorKind::kInvalid},
      {"https://h:x/", ErrorKind::kInvalid},
      {"https://[::1/", ErrorKind::kInvalid},
      {"https://[nope]/", ErrorKind::kInvalid},
      {"https://h/a b", ErrorKind::kInvalid},
      {"https://h/\r\nX: y", ErrorKind::kInvalid},
      {"ftp://h/", ErrorKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_THAT(ParseHttpUrl(c.url), ErrorOfKind(c.kind));
  }
}

TEST(NoProxyMatchesTest, NamesDomainsAndAddresses) {
  const struct Case {
    const char* host;
    const char* no_proxy;
    bool direct;
  } cases[] = {
      {"localhost", "localhost", true},
      {"LocalHost", "localhost", true},
      {"localhost", "example.org, localhost", true},
      {"localhost", "example.org localhost", true},
      {"a.example.org", "example.org", true},
      {"a.example.org", ".example.org", true},
      {"example.org", ".example.org", true},
      {"example.org.", "example.org", true},
      {"badexample.org", "example.org", false},
      {"example.org", "a.example.org", false},
      {"anything", "*", true},
      {"anything", "a,*", true},
      {"localhost", "", false},
      {"localhost", "localhost:443", false},  // ports are not part of an entry
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "example.org,127.0.0.1", true},
      {"127.0.0.1", "127.0.0.0/8", true},
      {"10.1.2.3", "10.1.0.0/15", true},
      {"10.2.2.3", "10.1.0.0/16", false},
      {"127.0.0.1", "127.0.0.10", false},
      {"127.0.0.1", "localhost", false},  // names are not resolved
      {"::1", "::1", true},
      {"::1", "[::1]", true},
      {"fd00::5", "fd00::/8", true},
      {"::ffff:127.0.0.1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in \"" + c.no_proxy + "\"");
    EXPECT_EQ(NoProxyMatches(c.host, c.no_proxy), c.direct);
  }
}

TEST(ProxyForTest, VariablesAsLibcurlReadsThem) {
  using Env = std::map<std::string, std::string>;
  const struct Case {
    const char* name;
    const char* url;
    Env env;
    std::optional<std::string> proxy;  // host:port, nullopt: direct
    std::string authorization;
  } cases[] = {
      {"none", "https://h/", {}, std::nullopt, ""},
      {"https_proxy", "https://h/", {{"https_proxy", "http://p:3128"}}, "p:3128", ""},
      {"HTTPS_PROXY", "https://h/", {{"HTTPS_PROXY", "p:3128"}}, "p:3128", ""},
      {"lower case first", "https://h/", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "a:1", ""},
      {"all_proxy fallback", "https://h/", {{"all_proxy", "a:1"}, {"ALL_PROXY", "b:2"}}, "a:1", ""},
      {"ALL_PROXY", "http://h/", {{"ALL_PROXY", "b:2"}}, "b:2", ""},
      {"empty means none", "https://h/", {{"https_proxy", ""}, {"ALL_PROXY", "b:2"}}, std::nullopt, ""},
      {"http_proxy for http", "http://h/", {{"http_proxy", "a:1"}}, "a:1", ""},
      {"HTTP_PROXY is ignored", "http://h/", {{"HTTP_PROXY", "a:1"}}, std::nullopt, ""},
      {"http_proxy not for https", "https://h/", {{"http_proxy", "a:1"}}, std::nullopt, ""},
      {"default port", "https://h/", {{"https_proxy", "http://p/"}}, "p:1080", ""},
      {"IPv6 proxy", "https://h/", {{"https_proxy", "http://[::1]:8"}}, "::1:8", ""},
      {"no_proxy", "https://h/", {{"https_proxy", "a:1"}, {"no_proxy", "h"}}, std::nullopt, ""},
      {"NO_PROXY", "https://h/", {{"https_proxy", "a:1"}, {"NO_PROXY", "h"}}, std::nullopt, ""},
      {"no_proxy first", "https://h/", {{"https_proxy", "a:1"}, {"no_proxy", "x"}, {"NO_PROXY", "h"}}, "a:1", ""},
      {"credentials", "https://h/", {{"https_proxy", "http://us%65r:p%40ss@p:3"}}, "p:3", "Basic dXNlcjpwQHNz"},
      {"user only", "https://h/", {{"https_proxy", "http://user@p:3"}}, "p:3", "Basic dXNlcjo="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<HttpProxy>> got = ProxyFor(*ParseHttpUrl(c.url), [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->has_value(), c.proxy.has_value());
    if (!c.proxy) continue;
    EXPECT_EQ((*got)->host + ":" + std::to_string((*got)->port), *c.proxy);
    EXPECT_EQ((*got)->authorization, c.authorization);
  }
  for (const char* bad : {"socks5://p:1", "https://p:1", "http://:1", "p:99999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ProxyFor(*ParseHttpUrl("https://h/"),
                         [&](const char* name) { return std::strcmp(name, "https_proxy") == 0 ? bad : nullptr; }),
                ErrorOfKind(ErrorKind::kOther));
  }
}

TEST(ProxyWithoutUserinfoTest, CredentialsNeverQuoted) {
  const struct {
    const char* value;
    const char* shown;
  } cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"proxy:3128", "proxy:3128"},
      {"http://user:s3cret@proxy:3128", "http://***@proxy:3128"},
      {"user:s3cret@proxy:3128", "***@proxy:3128"},
      {"socks5://user:s3cret@proxy:1080", "socks5://***@proxy:1080"},
      {"http://us%65r:p%40ss@[::1]:8/", "http://***@[::1]:8/"},
      {"http://user@proxy", "http://***@proxy"},
      // Unescaped "@", "/", "#" or "?" in the password: all of it goes.
      {"http://user:p@ss/w#rd?x@proxy:3128", "http://***@proxy:3128"},
      {"http://user:s3cret@", "http://***@"},
      // Not a scheme before "://": no part of it is kept.
      {"user:s3cret@host://proxy", "***@host://proxy"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ProxyWithoutUserinfo(c.value), c.shown);
  }
}

// Every value ProxyFor refuses, with a password in it: the error says what
// is wrong and names the proxy, never the password.
TEST(ProxyForTest, RefusalsQuoteNoPassword) {
  const struct {
    const char* variable;
    const char* value;
    const char* text;
  } cases[] = {
      {"https_proxy", "socks5://agent:s3cret@proxy:1080",
       "https_proxy \"socks5://***@proxy:1080\": unsupported proxy scheme \"socks5\" (only http proxies are)"},
      {"https_proxy", "https://agent:s3cret@proxy:3128",
       "https_proxy \"https://***@proxy:3128\": unsupported proxy scheme \"https\" (only http proxies are)"},
      {"HTTPS_PROXY", "http://agent:s3cret@proxy:99999",
       "https_proxy \"http://***@proxy:99999\": no usable host and port"},
      {"all_proxy", "http://agent:s3cret@proxy:x", "all_proxy \"http://***@proxy:x\": no usable host and port"},
      {"ALL_PROXY", "http://agent:s3cret@:3128", "all_proxy \"http://***@:3128\": no usable host and port"},
      {"https_proxy", "http://agent:s3cret@", "https_proxy \"http://***@\": no usable host and port"},
      {"https_proxy", "http://agent:s3c/ret@proxy:3128",
       "https_proxy \"http://***@proxy:3128\": no usable host and port"},
      {"https_proxy", "agent:s3cret@http://proxy",
       "https_proxy \"***@http://proxy\": unsupported proxy scheme (only http proxies are)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_THAT(ProxyFor(*ParseHttpUrl("https://h/"),
                         [&](const char* name) { return std::strcmp(name, c.variable) == 0 ? c.value : nullptr; }),
                ErrorText(c.text));
  }
}

// Every answer is read whole, and again one byte at a time, with the same
// outcome: where a read boundary falls must not matter.
TEST(AnswerReaderTest, StatusFramingAndReuse) {
  const std::string big_head = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxAnswerHead, 'x') + "\r\n\r\n";
  const struct Case {
    const char* name;
    std::string bytes;
    bool closed;  // the connection ends after the bytes
    long status;
    bool reusable;
    std::string failure;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, 200, true, ""},
      {"no reason", "HTTP/1.1 204\r\n\r\n", false, 204, true, ""},
      {"bare line ends", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", false, 200, true, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n", false, 200,
       true, ""},
      {"chunked, case and list", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\n\r\n0\r\n\r\n", false, 200,
       true, ""},
      {"informational first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false,
       201, true, ""},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false, 200, false, ""},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, false, ""},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", false, 200,
       true, ""},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nbody", true, 200, false, ""},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nab", false, 200, false, ""},
      {"body past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n" + std::string(11, 'x'), false, 200, false,
       ""},
      {"body cut off", "HTTP/1.1 503 No\r\nContent-Length: 9\r\n\r\nabc", true, 503, false, ""},
      {"head cut off", "HTTP/1.1 401 No\r\nContent-Le", true, 401, false, ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 200, false, ""},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", false, 200,
       false, ""},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", true, 200, false,
       ""},
      {"head over the cap after the status", big_head, false, 200, false, ""},
      {"status line over the cap", "HTTP/1.1 200 " + std::string(kMaxAnswerHead, 'x'), false, 0, false,
       kHeadersTooLarge},
      {"no HTTP", "HELLO\r\n\r\n", true, 0, false, kNotAnAnswer},
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", false, 0, false, kNotAnAnswer},
      {"HTTP/2 line", "HTTP/2 200\r\n\r\n", false, 0, false, kNotAnAnswer},
      {"nothing", "", true, 0, false, ""},
      {"only informational", "HTTP/1.1 100 Continue\r\n\r\n", true, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerReader whole(10);
    AnswerReader bytewise(10);
    whole.Feed(c.bytes);
    for (char b : c.bytes) bytewise.Feed(std::string_view(&b, 1));
    for (AnswerReader* r : {&whole, &bytewise}) {
      if (c.closed) r->End();
      EXPECT_TRUE(r->Done());
      EXPECT_EQ(r->Status(), c.status);
      EXPECT_EQ(r->Reusable(), c.reusable);
      EXPECT_EQ(r->Failure(), c.failure);
    }
  }
}

TEST(AnswerReaderTest, ConnectAnswerEndsWithItsHead) {
  AnswerReader reader(0, kMaxAnswerHead, true);
  reader.Feed("HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_TRUE(reader.Done());
  EXPECT_EQ(reader.Status(), 200);
}

std::string Port(const Receiver& receiver) { return receiver.URL().substr(receiver.URL().rfind(':') + 1); }

TEST(HttpClientTest, LargeAnswersStillGiveTheStatus) {
  // The answer is read only up to the limit, so an endless body can't hang the client.
  Receiver receiver("huge,endless");
  HttpClient client;
  for (const char* answer : {"huge", "endless"}) {
    SCOPED_TRACE(answer);
    Result<HttpResponse> resp = client.Post(receiver.URL() + "/r", {}, "x");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
  }
}

TEST(HttpClientTest, AStatusLineIsTheAnswerHoweverTheRestEnds) {
  // Bodies that break off or stall, a header far too long: the server has
  // answered by then, and its status decides.
  Receiver receiver("cut200,cut400,stall200,stall400,bighead");
  HttpClient client(2 * kSecond);
  for (long status : {200, 400, 200, 400, 200}) {
    Result<HttpResponse> resp = client.Post(receiver.URL() + "/r", {}, "x");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, status);
  }
  EXPECT_EQ(receiver.Requests().size(), 5u);
}

TEST(HttpClientTest, ConnectionClosedUnansweredIsNotPostedAgain) {
  // The second request finds the kept-alive connection closed under it.
  Receiver receiver("200,reset,200");
  HttpClient client;
  ASSERT_TRUE(client.Post(receiver.URL() + "/r", {}, "one"));
  EXPECT_THAT(client.Post(receiver.URL() + "/r", {}, "two"),
              ErrorText("connection closed by the server before an answer"));
  EXPECT_EQ(receiver.Requests().size(), 2u);
  ASSERT_TRUE(client.Post(receiver.URL() + "/r", {}, "three"));
  std::vector<std::string> bodies = receiver.Bodies();
  EXPECT_THAT(bodies, ElementsAre("one", "two", "three"));
}

TEST(HttpClientTest, ReusesTheConnection) {
  Receiver receiver("200");
  HttpClient client;
  ASSERT_TRUE(client.Post(receiver.URL() + "/r", {}, "one"));
  ASSERT_TRUE(client.Post(receiver.URL() + "/r", {}, "two"));
  std::vector<nlohmann::json> requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["peer"], requests[1]["peer"]);
}

TEST(HttpClientTest, UnusableUrlIsInvalid) {
  HttpClient client;
  EXPECT_THAT(client.Post("", {}, "x"), ErrorOfKind(ErrorKind::kInvalid));
}

// Whether the loopback connection from local_port to remote_port has had the
// peer's close (the local end in CLOSE_WAIT), from /proc/net/tcp.
Result<bool> ClosedByPeer(int local_port, int remote_port) {
  Result<std::string> table = ReadKernelTable("/proc/net/tcp");
  if (!table) return Fail(table.error());
  char local[8], remote[8];
  std::snprintf(local, sizeof local, ":%04X", local_port);
  std::snprintf(remote, sizeof remote, ":%04X", remote_port);
  LineReader lines(*table, kLineLimit);
  for (std::string_view line; lines.Next(line);) {
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() > 3 && f[1].ends_with(local) && f[2].ends_with(remote)) return f[3] == "08";
  }
  return false;
}

// Answers framed every way, on one client: each is read to its end, and the
// connection is kept exactly when the answer allows it.
TEST(HttpClientTest, AnswersFramedEveryWay) {
  Receiver receiver("chunked,chunked,untilclose,200,close200,200");
  HttpClient client;
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    if (i == 5) {
      // The server's close of the idle connection has reached the client.
      const int peer = receiver.Requests().back()["peer"];
      const int port = std::stoi(Port(receiver));
      if (Result<bool> seen = ClosedByPeer(peer, port); !seen) {
        GTEST_SKIP() << "cannot see the idle close: " << seen.error().text();
      }
      ASSERT_TRUE(testing::WaitFor([&] { return ClosedByPeer(peer, port).value_or(false); }, 5));
    }
    Result<HttpResponse> resp = client.Post(receiver.URL() + "/r", {}, std::to_string(i));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
  }
  std::vector<nlohmann::json> r = receiver.Requests();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0]["peer"], r[1]["peer"]);
  EXPECT_EQ(r[1]["peer"], r[2]["peer"]);
  EXPECT_NE(r[2]["peer"], r[3]["peer"]) << "reused after a body that ended with the close";
  EXPECT_EQ(r[3]["peer"], r[4]["peer"]);
  EXPECT_NE(r[4]["peer"], r[5]["peer"]) << "a connection the server closed while idle";
  EXPECT_THAT(receiver.Bodies(), ::testing::ElementsAre("0", "1", "2", "3", "4", "5"));
}

TEST(HttpClientTest, SendsTheHeadersOnce) {
  Receiver receiver("200");
  HttpClient client;
  ASSERT_TRUE(client.Post(receiver.URL() + "/a/b?c=d", {"X-One: 1", "Content-Type: text/plain"}, "body"));
  std::vector<nlohmann::json> r = receiver.Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["path"], "/a/b?c=d");
  EXPECT_EQ(r[0]["headers"], (nlohmann::json{{"Host", "127.0.0.1:" + Port(receiver)},
                                             {"Accept", "*/*"},
                                             {"X-One", "1"},
                                             {"Content-Type", "text/plain"},
                                             {"Content-Length", "4"}}));
}

TEST(HttpClientTest, FailuresNameTheHostAndTheProblem) {
  ScopedEnv no_ca_file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv no_ca_dir("SSL_CERT_DIR", std::nullopt);
  Receiver slow("slow", false, "3");
  Receiver garbage("garbage");
  Receiver untrusted("200", true);
  int dead_port = 0;
  const int fd = LoopbackSocket(0, dead_port);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string dead = std::to_string(dead_port);  // bound, never listening
  const struct Case {
    std::string url;
    std::string text;  // the start of the error text
  } cases[] = {
      {slow.URL(), "timed out after 1s waiting for the answer from 127.0.0.1 port " + Port(slow)},
      {garbage.URL(), "unexpected answer from 127.0.0.1 port " + Port(garbage) + ": not an HTTP answer"},
      {"http://127.0.0.1:" + dead, "Failed to connect to 127.0.0.1 port " + dead + " after "},
      {untrusted.URL(),
       "SSL certificate problem: unable to get local issuer certificate (127.0.0.1 port " + Port(untrusted) + ")"},
      {"https://name.invalid/", "Could not resolve host: name.invalid"},
  };
  HttpClient client(1 * kSecond);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<HttpResponse> resp = client.Post(c.url, {}, "x");
    ASSERT_THAT(resp, ErrorOfKind(ErrorKind::kOther));
    EXPECT_THAT(resp.error().text(), StartsWith(c.text));
  }
  close(fd);
  EXPECT_TRUE(untrusted.Requests().empty());
}

TEST(HttpClientTest, CertificateMustNameTheHost) {
  ScopedEnv ca("SSL_CERT_FILE", TestCA::Get().ca_cert);
  Receiver receiver("200", true);
  // The receiver by an address its certificate does not name: IPv4 loopback
  // as an IPv4-mapped IPv6 address.
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 sockets: " << std::strerror(errno);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(std::stoi(Port(receiver))));
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
  const bool mapped = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  if (!mapped) GTEST_SKIP() << "IPv4-mapped IPv6 addresses do not reach loopback";
  HttpClient client;
  EXPECT_THAT(client.Post("https://[::ffff:127.0.0.1]:" + Port(receiver) + "/", {}, "x"),
              ErrorText("SSL certificate problem: IP address mismatch (::ffff:127.0.0.1 port " + Port(receiver) + ")"));
  // By name and by the address it names, the same certificate passes.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Result<HttpResponse> resp = client.Post("https://" + std::string(host) + ":" + Port(receiver) + "/", {}, "x");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
  }
}

TEST(HttpClientTest, TrustsTheCertificateDirectoryOfSslCertDir) {
  TempDir dir;
  testing::ProgramResult hash =
      RunProgram("/usr/bin/openssl", {"x509", "-hash", "-noout", "-in", TestCA::Get().ca_cert});
  ASSERT_EQ(hash.status, 0) << hash.err;
  ASSERT_EQ(symlink(TestCA::Get().ca_cert.c_str(), dir.Path(hash.out.substr(0, 8) + ".0").c_str()), 0);
  ScopedEnv no_ca_file("SSL_CERT_FILE", std::nullopt);
  Receiver receiver("200", true);
  {
    ScopedEnv ca_dir("SSL_CERT_DIR", dir.path());
    HttpClient client;
    Result<HttpResponse> resp = client.Post(receiver.URL() + "/", {}, "x");
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
  }
  ScopedEnv ca_dir("SSL_CERT_DIR", std::nullopt);
  HttpClient client;
  EXPECT_THAT(client.Post(receiver.URL() + "/", {}, "x"), ErrorOfKind(ErrorKind::kOther));
}

// A proxy on loopback that grants the first CONNECT and keeps what the client
// sends through the tunnel, until the client closes or 5 s pass.
class TunnelSink {
 public:
  TunnelSink() {
    listen_ = testing::LoopbackSocket(1, port_);
    if (listen_ < 0) {
      ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~TunnelSink() {
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  TunnelSink(const TunnelSink&) = delete;
  TunnelSink& operator=(const TunnelSink&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What came before the tunnel and through it; once the client is done.
  const std::string& Head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }
  const std::string& Tunnelled() {
    if (thread_.joinable()) thread_.join();
    return tunnelled_;
  }

 private:
  void Serve() {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string* into = &head_;
    char buf[4096];
    for (pollfd c{fd, POLLIN, 0}; poll(&c, 1, 5000) == 1;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      into->append(buf, static_cast<std::size_t>(n));
      if (into == &head_ && head_.find("\r\n\r\n") != std::string::npos) {
        tunnelled_ = head_.substr(head_.find("\r\n\r\n") + 4);
        head_.resize(head_.find("\r\n\r\n") + 4);
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (send(fd, ok.data(), ok.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ok.size())) break;
        into = &tunnelled_;
      }
    }
    close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_, tunnelled_;
};

// A name the TLS library will not send (SNI takes at most 255 bytes), reached
// through a proxy so that no lookup refuses it first: the connection fails
// before the handshake, and nothing is sent to a peer whose name could not be
// checked.
TEST(HttpClientTest, ServerNameThatCannotBeSetFailsTheConnection) {
  TunnelSink proxy;
  ScopedEnv via("https_proxy", proxy.URL());
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  const std::string host = std::string(300, 'a') + ".example";
  HttpClient client(3 * kSecond);
  Result<HttpResponse> resp = client.Post("https://" + host + "/", {}, "x");
  ASSERT_THAT(resp, ErrorOfKind(ErrorKind::kOther));
  EXPECT_THAT(resp.error().text(), StartsWith("TLS with 127.0.0.1 port "));
  EXPECT_THAT(resp.error().text(), HasSubstr(": cannot send the server name " + host + ": "));
  EXPECT_THAT(proxy.Head(), StartsWith("CONNECT " + host + ":443 HTTP/1.1\r\n"));
  EXPECT_EQ(proxy.Tunnelled().size(), 0u) << "a handshake began without the server name";
}

}  // namespace
}  // namespace agent
