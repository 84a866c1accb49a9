// The HTTP client against real peers on 127.0.0.1: a local server that
// records requests and serves answers of every framing, a fake proxy that
// scripts the probe's answer, and a real tinyproxy with Basic authentication.
#include <ace/Log_Msg.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "client_connect.h"
#include "nodetext.h"
#include "support/httpserver.h"
#include "support/logcapture.h"
#include "support/testutil.h"

// Declared here so that posix_spawnp can hand the test's own environment, PATH included, to the
// tinyproxy child.
extern char** environ;

namespace {

using tbxtest::HttpReply;
using tbxtest::LocalHttpServer;
using Clock = std::chrono::steady_clock;

// Written into tinyproxy's BasicAuth line. TearDown also looks for them, and for their Base64
// form, in every log line.
const std::string kUser = "tbxuser";
const std::string kPassword = "Pw0rd-x9";

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// tinyproxy in the foreground with a configuration of its own: 127.0.0.1
// only, Basic authentication, its log in a temporary directory.
class Tinyproxy {
 public:
  // Up to five starts, each on a newly chosen unused port. It stops at the first start that leaves
  // pid_ positive. A test must check running(), because all five can fail.
  Tinyproxy() {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start();
  }
  ~Tinyproxy() { stop(); }
  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }

 private:
  // Writes a fresh configuration, spawns tinyproxy with stdout and stderr sent to /dev/null, then
  // waits until it either exits or accepts connections. On any failure pid_ ends at -1, so the
  // constructor tries again.
  void start() {
    port_ = tbxtest::unusedTcpPort();
    std::string conf = dir_.file("tinyproxy.conf");
    std::ofstream(conf) << "Port " << port_ << "\n"
                        << "Listen 127.0.0.1\n"
                        << "Allow 127.0.0.1\n"
                        << "Timeout 30\n"
                        << "MaxClients 16\n"
                        << "BasicAuth " << kUser << " " << kPassword << "\n"
                        << "DisableViaHeader Yes\n"
                        << "LogFile \"" << dir_.file("tinyproxy.log") << "\"\n"
                        << "LogLevel Info\n"
                        << "PidFile \"" << dir_.file("tinyproxy.pid") << "\"\n";
    std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
    std::vector<char*> argv;
    // argv points into the strings held by args, so args must stay alive until posix_spawnp
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, descriptors 1 and 2 are reopened on /dev/null; tinyproxy's own LogFile still
    // records its activity.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "tinyproxy", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // If the spawn fails, pid_ stays -1 and no child exists to stop.
    if (rc != 0) return;
    pid_ = pid;
    bool exited = false;
    // The poll reaps a child that has already died, so the loop ends at once instead of waiting
    // for a port that will never open.
    bool up = tbxtest::waitFor([&] {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) exited = true;
      return exited || accepts(port_);
    });
    // A child that exited has already been reaped by waitpid above. One that never accepted a
    // connection is killed and reaped by stop(). Both leave pid_ at -1.
    if (exited || !up) {
      if (!exited) stop();
      pid_ = -1;
    }
  }
  // Does nothing when no child runs. Otherwise it sends SIGTERM and then waits without WNOHANG, so
  // the process is reaped before the destructor returns.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  tbxtest::TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Answers a proxied request the way a server answers: a short body, and the
// connection closed when the request asks for it (tinyproxy does).
HttpReply plainAnswer(const LocalHttpServer::Request& r, const std::string& body) {
  // answer() frames the body for the client; closeAfter is set only when the request's Connection
  // field is exactly "close".
  HttpReply reply{LocalHttpServer::answer(body)};
  // A direct client sends "Connection: Keep-Alive", so its connection stays open and only the
  // answer's own framing can end the read.
  reply.closeAfter = LocalHttpServer::field(r.raw, "Connection") == "close";
  return reply;
}

// Each test gets its own probe_ and log capture. TearDown checks every record captured during the
// test.
class HttpClient : public ::testing::Test {
 protected:
  // What a node's clients learn of a proxy; each test starts with a fresh one.
  TBXProxyProbe probe_;

  // Whatever a test did, no log line may show a header or a credential.
  void TearDown() override {
    // Both credential pairs the tests use, raw and as Basic tokens, plus header names and the
    // status-line prefix. A log line holding any of these would be echoing a request or an answer.
    const std::string forbidden[] = {kUser,
                                     kPassword,
                                     ACE_TCPClient::base64_encode(kUser + ":" + kPassword),
                                     "user:pw",
                                     "dXNlcjpwdw",
                                     "Authorization",
                                     "Authenticate",
                                     "Keep-Alive",
                                     "Host:",
                                     "HTTP/1."};
    // Every record is checked against every string with EXPECT, so all offending lines are
    // reported, not just the first.
    for (const auto& record : logs_.records()) {
      const std::string& line = record.text;
      for (const auto& f : forbidden) {
        EXPECT_EQ(line.find(f), std::string::npos) << "log line shows \"" << f << "\": " << line;
      }
    }
  }

  // Fetches a URL with a fresh client; the body, or "<none>" when no request left.
  std::string fetch(ACE_TCPClient& client, const std::string& url, uint32_t size = 32768,
                    uint32_t timeoutSec = 60) {
    if (client.p_http_req(url) == 0) return "<none>";
    std::vector<char> buf(size);
    // The whole buffer is offered, but the check below wants a 0 byte right after the body. At
    // most size-1 body bytes therefore come back: 32767 of 32768.
    uint32_t n = client.p_http_rcv(buf.data(), size, timeoutSec);
    // Closing after each fetch means every fetch in these tests opens its own connection.
    client.close();
    EXPECT_EQ(buf[n], 0);
    return std::string(buf.data(), n);
  }

  tbxtest::LogCapture logs_;
};

// Fixes the request byte for byte: the query values are percent-encoded, Host carries no port even
// though the server's port is not 80, and the request keeps the connection alive.
TEST_F(HttpClient, SendsTheExactRequestAndReadsALengthDelimitedAnswer) {
  LocalHttpServer server([](const auto& r) { return plainAnswer(r, "hello"); });
  ACE_TCPClient client("", 0, "", "", true);
  // For example, "A B&c=d" becomes "A%20B%26c%3Dd", so its '&' and '=' cannot split the query.
  std::string query = "?nid=" + tbxPercentEncode("A B&c=d") + "&libid=" + tbxPercentEncode("1.0/x");
  EXPECT_EQ(fetch(client, server.url("/kv/oob.php" + query)), "hello");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].raw,
            "GET /kv/oob.php?nid=A%20B%26c%3Dd&libid=1.0%2Fx HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\n"
            "Connection: Keep-Alive\r\n"
            "Pragma: no-cache\r\n"
            "\r\n");
  // The connect message names the server's address and port, with no proxy part.
  EXPECT_TRUE(logs_.contains("Connected to 127.0.0.1:" + std::to_string(server.port()) + "."));
}

TEST_F(HttpClient, CredentialsWrittenInTheUrlAreNeitherSentNorLogged) {
  LocalHttpServer server([](const auto& r) { return plainAnswer(r, "ok"); });
  // "user:pw@" must vanish from the request line and the Host field, and TearDown checks that it
  // is also kept out of the log.
  ACE_TCPClient client("", 0, "", "", true);
  EXPECT_EQ(fetch(client, "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/x"),
            "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw,
            "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n"
            "Pragma: no-cache\r\n\r\n");
  // Without at least one record, TearDown's search for "user:pw" would prove nothing.
  EXPECT_FALSE(logs_.records().empty());  // TearDown checks them for "user:pw"
}

TEST_F(HttpClient, RootUrlRequestsTheRootPath) {
  LocalHttpServer server([](const auto& r) { return plainAnswer(r, "root"); });
  ACE_TCPClient client("", 0, "", "", true);
  // An empty path still yields the request target "/".
  EXPECT_EQ(fetch(client, server.url("")), "root");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(LocalHttpServer::target(server.requests()[0].raw), "/");
}

// Servers that keep the connection open: the answer still ends where its
// header says, long before the 60-s read time-out.
TEST_F(HttpClient, HonoursEveryFramingOnAKeptAliveConnection) {
  // Three framings: a length, chunks, and a close (the third case's true is closeAfter). In the
  // first two the server keeps the connection open, so only the header can end the answer.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* path;
    HttpReply reply;
    std::string body;
  } cases[] = {
      {"/length", {ok + "Content-Length: 11\r\n\r\nhello world"}, "hello world"},
      {"/chunked",
       {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
       "hello world"},
      {"/close", {ok + "Content-Type: text/plain\r\n\r\nhello world", true}, "hello world"},
  };
  for (const auto& c : cases) {
    // A new server per case keeps the request and connection counts apart. The handler refers to
    // c, which outlives the server within this iteration.
    LocalHttpServer server([&](const auto&) { return c.reply; });
    ACE_TCPClient client("", 0, "", "", true);
    auto start = Clock::now();
    EXPECT_EQ(fetch(client, server.url(c.path)), c.body) << c.path;
    // 30 s is well below fetch's 60-s time-out. A reader that waited for the close on a length or
    // chunked answer would fail here.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << c.path;
  }
}

TEST_F(HttpClient, AnAnswerThatStallsEndsAtTheTimeOutWithNothing) {
  LocalHttpServer server([](const auto&) {
    // Promises 100 bytes, sends 7 and keeps the connection open. The reader must wait out the 1-s
    // time-out and then give no body, not "partial".
    return HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"};
  });
  ACE_TCPClient client("", 0, "", "", true);
  auto start = Clock::now();
  EXPECT_EQ(fetch(client, server.url("/stall"), 32768, 1), "");
  auto took = Clock::now() - start;
  // The lower bound shows the client really waited for the time-out. The 100-ms slack allows for
  // clock granularity.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(logs_.contains("ACE_TCPClient: no complete answer from 127.0.0.1:"));
}

TEST_F(HttpClient, ABodyLongerThanTheBufferIsCut) {
  std::string body;
  // Numbers one per line until the body holds at least 100000 bytes, so it is far larger than
  // fetch's 32768-byte buffer.
  for (int i = 0; body.size() < 100000; ++i) body += std::to_string(i) + "\n";
  LocalHttpServer server([&](const auto& r) { return plainAnswer(r, body); });
  ACE_TCPClient client("", 0, "", "", true);
  // 32767 bytes, because one byte of the buffer holds the terminating 0.
  EXPECT_EQ(fetch(client, server.url("/big")), body.substr(0, 32767));
}

TEST_F(HttpClient, ARefreshPageLeadsToAnotherUrlWhichIsFetchedAsWritten) {
  // The server is held through a pointer so that its handler can call server->url(). The pointer
  // is set before any request can arrive.
  std::unique_ptr<LocalHttpServer> server;
  // A node-list line: 40 characters, then an address and a port. parseNodeText must find exactly
  // one node in it.
  const std::string list = "0123456789ABCDEF0123456789ABCDEF01234567:127.0.0.1:4242\n";
  server = std::make_unique<LocalHttpServer>([&](const LocalHttpServer::Request& r) {
    if (LocalHttpServer::target(r.raw) == "/oob") {
      return plainAnswer(r, "<html><head><meta http-equiv=\"refresh\" content=\"0; url=" +
                                server->url("/Next/List.php?K=V") + "\"></head></html>");
    }
    return plainAnswer(r, list);
  });
  ACE_TCPClient first("", 0, "", "", true);
  std::string page = fetch(first, server->url("/oob"));
  // The client does not follow the refresh itself. The test extracts the target and fetches it
  // with a second client.
  std::string target = tbxRefreshTarget(page);
  ASSERT_EQ(target, server->url("/Next/List.php?K=V"));
  ACE_TCPClient second("", 0, "", "", true);
  std::string nodes = fetch(second, target);
  ASSERT_EQ(parseNodeText(nodes).size(), 1u);
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The target reaches the server with its path and query in their original case.
  EXPECT_EQ(LocalHttpServer::target(reqs[1].raw), "/Next/List.php?K=V");
}

TEST_F(HttpClient, ARedirectStatusIsNotFollowed) {
  LocalHttpServer server([](const auto&) {
    // A 302 with a Location field is treated like any other answer: its body comes back, and no
    // second connection is opened.
    return HttpReply{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved"};
  });
  ACE_TCPClient client("", 0, "", "", true);
  EXPECT_EQ(fetch(client, server.url("/moved")), "moved");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClient, AnUnreachableServerIsLoggedAndNothingIsSent) {
  ACE_TCPClient client("", 0, "", "", true);
  // No one listens on this port, so the connect is refused.
  uint16_t port = tbxtest::unusedTcpPort();
  EXPECT_EQ(client.p_http_req("http://127.0.0.1:" + std::to_string(port) + "/x"), 0);
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(logs_.contains("open: "));
  char buf[16];
  // After a failed request, reading gives 0 bytes.
  EXPECT_EQ(client.p_http_rcv(buf, sizeof buf, 1), 0u);
}

TEST_F(HttpClient, UrlsWithoutAUsableHttpTargetMakeNoConnection) {
  LocalHttpServer server([](const auto& r) { return plainAnswer(r, "x"); });
  const std::string p = std::to_string(server.port());
  // Each URL is refused before any connect: empty, no scheme, a scheme other than http, no host,
  // port 0, a port made too large by appending "9999", a blank or a control character in the path.
  for (const std::string& url :
       {std::string(""), std::string("/path"), std::string("127.0.0.1:" + p + "/x"),
        "ftp://127.0.0.1:" + p + "/", "https://127.0.0.1:" + p + "/", std::string("http://:80/"),
        std::string("http://127.0.0.1:0/"), "http://127.0.0.1:" + p + "9999/",
        "http://127.0.0.1:" + p + "/a b", "http://127.0.0.1:" + p + "/a\x01",
        std::string("gopher://127.0.0.1/")}) {
    ACE_TCPClient client("", 0, "", "", true);
    EXPECT_EQ(client.p_http_req(url), 0) << url;
  }
  // No URL in the list opened a connection, and none of them wrote a log line.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(logs_.records().empty());
}

// ---------------------------------------------------------------------------
// Through a proxy

TEST_F(HttpClient, TinyproxyWithBasicAuthenticationCarriesTheRequest) {
  Tinyproxy proxy;
  // ASSERT ends the test when tinyproxy could not be started at all.
  ASSERT_TRUE(proxy.running());
  LocalHttpServer server([](const auto& r) { return plainAnswer(r, "through the proxy"); });
  // Proxy host and port, credentials, proxy use allowed, and the node's probe, where the probe
  // keeps what it learns.
  ACE_TCPClient client("127.0.0.1", proxy.port(), kUser, kPassword, true, &probe_);
  EXPECT_EQ(fetch(client, server.url("/via/proxy?q=1")), "through the proxy");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);  // the probe stopped at the proxy
  // The server sees only the path and query, so the proxy turned the absolute-form request into an
  // ordinary one.
  EXPECT_EQ(LocalHttpServer::target(reqs[0].raw), "/via/proxy?q=1");
  EXPECT_TRUE(logs_.contains("Connected to 127.0.0.1:" + std::to_string(server.port()) +
                        " via 127.0.0.1:" + std::to_string(proxy.port()) + "."));

  // A second client of the node goes through without probing again.
  ACE_TCPClient again("127.0.0.1", proxy.port(), kUser, kPassword, true, &probe_);
  // The same probe_ already holds its finding, so exactly one more request reaches the server.
  EXPECT_EQ(fetch(again, server.url("/again")), "through the proxy");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClient, TinyproxyRefusesAWrongPassword) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.running());
  LocalHttpServer server([](const auto& r) { return plainAnswer(r, "secret page"); });
  // With the wrong password, tinyproxy's refusal page comes back as the body, and the server is
  // never contacted.
  ACE_TCPClient client("127.0.0.1", proxy.port(), kUser, "wrong", true, &probe_);
  std::string body = fetch(client, server.url("/x"));
  EXPECT_NE(body.find("tinyproxy"), std::string::npos) << body;  // its refusal page
  EXPECT_EQ(server.connections(), 0);
}

// A scripted proxy: it wants Basic credentials and keeps every connection
// open, so that a probe sharing the real request's connection would leave its
// own answer to be read as the real one.
TEST_F(HttpClient, TheProxyProbeUsesAConnectionOfItsOwn) {
  // Without Proxy-Authorization it answers 407 asking for Basic; with it, it answers "real
  // answer". Neither reply asks for a close.
  LocalHttpServer proxy([](const LocalHttpServer::Request& r) {
    if (LocalHttpServer::field(r.raw, "Proxy-Authorization").empty()) {
      return HttpReply{
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
          "realm=\"p\"\r\nContent-Length: 6\r\n\r\ndenied"};
    }
    return HttpReply{LocalHttpServer::answer("real answer")};
  });
  ACE_TCPClient client("127.0.0.1", proxy.port(), "user", "pw", true, &probe_);
  EXPECT_EQ(fetch(client, "http://127.0.0.1:9/x?y=1"), "real answer");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The probe and the real request came on different connections, so the 407 could not be read as
  // the real answer.
  EXPECT_NE(reqs[0].connection, reqs[1].connection);
  // The probe asks for the root of the target's host, in absolute form and without credentials.
  EXPECT_EQ(reqs[0].raw,
            "GET http://127.0.0.1:9/ HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\n"
            "Connection: Keep-Alive\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "Pragma: no-cache\r\n"
            "\r\n");
  // Once the probe learned that Basic is wanted, the real request carries the token for "user:pw".
  EXPECT_EQ(reqs[1].raw,
            "GET http://127.0.0.1:9/x?y=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\n"
            "Connection: Keep-Alive\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "Pragma: no-cache\r\n"
            "Proxy-Authorization: Basic dXNlcjpwdw==\r\n"
            "\r\n");

  ACE_TCPClient again("127.0.0.1", proxy.port(), "user", "pw", true, &probe_);
  EXPECT_EQ(fetch(again, "http://127.0.0.1:9/z"), "real answer");
  // Three connections: the probe, the first request, and the second client's request.
  EXPECT_EQ(proxy.connections(), 3);  // no second probe for this node
}

TEST_F(HttpClient, AProxyThatWantsNtlmNeverSeesTheCredentials) {
  LocalHttpServer proxy([](const auto&) {
    return HttpReply{
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
        "Content-Length: 4\r\n\r\nntlm"};
  });
  // Both clients share probe_, so only the first one probes.
  for (int i = 0; i < 2; ++i) {
    ACE_TCPClient client("127.0.0.1", proxy.port(), "user", "pw", true, &probe_);
    EXPECT_EQ(fetch(client, "http://127.0.0.1:9/x"), "ntlm");
  }
  auto reqs = proxy.requests();
  // One probe and two requests reach the proxy, and the 407 body "ntlm" comes back as each answer.
  ASSERT_EQ(reqs.size(), 3u);  // one probe, two requests
  for (const auto& r : reqs) {
    // With NTLM wanted, no request carries the Basic credentials, not even the probe.
    EXPECT_EQ(LocalHttpServer::field(r.raw, "Proxy-Authorization"), "") << r.raw;
  }
}

// Each node learns of its proxy for itself: another node's finding is not
// taken, and a client without a node's probe keeps what it learns to itself.
TEST_F(HttpClient, ProxyFindingsBelongToOneNode) {
  LocalHttpServer proxy([](const auto&) {
    return HttpReply{
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
        "Content-Length: 4\r\n\r\nntlm"};
  });
  ACE_TCPClient first("127.0.0.1", proxy.port(), "user", "pw", true, &probe_);
  EXPECT_EQ(fetch(first, "http://127.0.0.1:9/x"), "ntlm");
  // After the probe, found() holds the scheme the proxy asked for.
  EXPECT_EQ(probe_.found(), std::optional<std::string>("NTLM"));
  TBXProxyProbe otherNode;
  // otherNode has learned nothing yet, so this client probes again.
  ACE_TCPClient second("127.0.0.1", proxy.port(), "user", "pw", true, &otherNode);
  EXPECT_EQ(fetch(second, "http://127.0.0.1:9/y"), "ntlm");
  // With no probe passed in, this client probes as well, and its finding lands in neither probe_
  // nor otherNode.
  ACE_TCPClient alone("127.0.0.1", proxy.port(), "user", "pw", true);
  EXPECT_EQ(fetch(alone, "http://127.0.0.1:9/z"), "ntlm");
  // Each of the three clients opened two connections: a probe and a request.
  EXPECT_EQ(proxy.connections(), 6);  // three probes, three requests
  EXPECT_EQ(otherNode.found(), std::optional<std::string>("NTLM"));
}

TEST_F(HttpClient, AProxyThatAsksForNothingGetsTheConfiguredCredentials) {
  LocalHttpServer proxy([](const auto& r) { return plainAnswer(r, "open proxy"); });
  // The first probe finds no authentication wish; requests carry Basic
  // credentials as configured, and the finding is kept.
  ACE_TCPClient client("127.0.0.1", proxy.port(), "user", "pw", true, &probe_);
  EXPECT_EQ(fetch(client, "http://127.0.0.1:9/x"), "open proxy");
  // A probe and one request, each on its own connection.
  EXPECT_EQ(proxy.connections(), 2);
  // The probe found no wish for any scheme, and the configured Basic credentials are still sent.
  EXPECT_EQ(LocalHttpServer::field(proxy.requests()[1].raw, "Proxy-Authorization"),
            "Basic dXNlcjpwdw==");
}

TEST_F(HttpClient, AnUnreachableProxyIsLogged) {
  uint16_t port = tbxtest::unusedTcpPort();
  // Nothing listens on the proxy port, so nothing can be sent.
  ACE_TCPClient client("127.0.0.1", port, kUser, kPassword, true, &probe_);
  EXPECT_EQ(client.p_http_req("http://127.0.0.1:9/x"), 0);
  // The warning names the proxy's address and port and points to the ini settings; the generic
  // "open: " line is logged as well.
  EXPECT_TRUE(logs_.contains("WARNING: unable to connect to your proxy (127.0.0.1:" +
                        std::to_string(port) + "), check your ini settings."));
  EXPECT_TRUE(logs_.contains("open: "));
}

TEST_F(HttpClient, AllowProxyFalseGoesDirect) {
  LocalHttpServer server([](const auto& r) { return plainAnswer(r, "direct"); });
  // The proxy port leads nowhere, yet the fetch succeeds, because with proxy use off the client
  // connects straight to the server.
  ACE_TCPClient client("127.0.0.1", tbxtest::unusedTcpPort(), kUser, kPassword, false);
  EXPECT_EQ(fetch(client, server.url("/d")), "direct");
  ASSERT_EQ(server.requests().size(), 1u);
  // A direct request uses the plain path, not the absolute form a proxy gets.
  EXPECT_EQ(LocalHttpServer::target(server.requests()[0].raw), "/d");
}

}  // namespace
