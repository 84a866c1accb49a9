// The registration exchange against registration servers played by local
// HTTP servers on 127.0.0.1, which record the requests they get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodetext.h"
#include "oob.h"
#include "options.h"
#include "support/dorecords.h"
#include "support/httpserver.h"
#include "support/logcapture.h"
#include "support/testutil.h"

namespace {

using tbxtest::HttpReply;
using tbxtest::LocalHttpServer;

const char* const kSelfHex = "00112233445566778899AABBCCDDEEFF01234567";
const char* const kPeerA = "A000000000000000000000000000000000000001";
const char* const kPeerB = "b000000000000000000000000000000000000002";
const char* const kPath = "/kvprod/oob/tbxoob.php";

using tbxtest::idOf;

// The node's side: a reader of node texts that keeps the nodes other than
// itself, as the node's store would take them.
struct Node {
  TBXOOBIdentity self{idOf(kSelfHex), 4100, "127.0.0.1", "Tamberix 2.1"};
  std::vector<std::string> texts;
  std::vector<TBXNodeTextEntry> added;

  TBXNodeTextReader reader() {
    return [this](std::string_view text) {
      texts.emplace_back(text);
      bool took = false;
      for (const TBXNodeTextEntry& e : parseNodeText(text)) {
        if (e.id == self.nodeId) continue;
        added.push_back(e);
        took = true;
      }
      return took;
    };
  }
};

TBXConfigOptions blankOptions() {
  TBXConfigOptions o;
  for (auto& url : o.oobURL) url.clear();
  o.proxyHost.clear();
  return o;
}

std::string nodeList() {
  return std::string(kPeerA) + ":127.0.0.2:4001\r\n" + kSelfHex + ":127.0.0.1:4100\n" + kPeerB +
         ":127.0.0.3:4002\n" + "<a href=\"http://x/\">" + kPeerA + ":127.0.0.9:9</a>\n";
}

std::string refreshPage(const std::string& target) {
  return "<html><head><META HTTP-EQUIV=\"Refresh\" CONTENT=\"0; URL=" + target +
         "\"></head><body>moved</body></html>\n";
}

std::string chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 7) {
    std::string piece = body.substr(at, 7);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::vector<std::string> targets(const LocalHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(LocalHttpServer::target(r.raw));
  return out;
}

const std::string kQuery =
    std::string("?nid=") + kSelfHex + "&np=4100&nip=127.0.0.1&libid=Tamberix%202.1&version=4";

TEST(OOBRegistration, BlankUrlsSendNothing) {
  tbxtest::LogCapture log;
  LocalHttpServer server([](const auto&) { return HttpReply{LocalHttpServer::answer(nodeList())}; });
  Node node;
  EXPECT_FALSE(tbxGetOOB(blankOptions(), node.self, false, node.reader()));
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(node.texts.empty());
  EXPECT_EQ(log.count("OOB"), 0u);
}

TEST(OOBRegistration, NodeListInEveryFramingAddsTheOtherNodes) {
  struct Case {
    const char* name;
    std::function<HttpReply(const std::string&)> reply;
  };
  const std::vector<Case> cases = {
      {"content-length", [](const std::string& b) { return HttpReply{LocalHttpServer::answer(b)}; }},
      {"chunked", [](const std::string& b) { return HttpReply{chunked(b)}; }},
      {"close", [](const std::string& b) { return HttpReply{"HTTP/1.1 200 OK\r\n\r\n" + b, true}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tbxtest::LogCapture log;
    LocalHttpServer server([&](const auto&) { return c.reply(nodeList()); });
    TBXConfigOptions options = blankOptions();
    options.oobURL[0] = server.url(kPath);
    Node node;
    EXPECT_TRUE(tbxGetOOB(options, node.self, false, node.reader()));
    ASSERT_EQ(targets(server), std::vector<std::string>{kPath + kQuery});
    ASSERT_EQ(node.texts.size(), 1u);
    EXPECT_EQ(node.texts[0], nodeList());
    ASSERT_EQ(node.added.size(), 2u);
    EXPECT_EQ(node.added[0], (TBXNodeTextEntry{idOf(kPeerA), "127.0.0.2", 4001}));
    EXPECT_EQ(node.added[1], (TBXNodeTextEntry{idOf(kPeerB), "127.0.0.3", 4002}));
    EXPECT_TRUE(log.has(LM_DEBUG, "ACEProcessTask: Registered to OOB (" + server.url(kPath) + ")."));
  }
}

TEST(OOBRegistration, QueryAfterAnExistingQuestionMarkAndFirewallFlag) {
  LocalHttpServer server([](const auto&) { return HttpReply{LocalHttpServer::answer(nodeList())}; });
  TBXConfigOptions options = blankOptions();
  options.oobURL[3] = server.url("/oob.php?site=Main");
  Node node;
  node.self.libraryVersion = "v=2&x";
  node.self.address = kTBXBadIp;
  EXPECT_TRUE(tbxGetOOB(options, node.self, true, node.reader()));
  EXPECT_EQ(targets(server), std::vector<std::string>{
                                 std::string("/oob.php?site=Main?nid=") + kSelfHex +
                                 "&np=4100&nip=%23badip%23&libid=v%3D2%26x&version=4&fwclose=1"});
}

TEST(OOBRegistration, EverySlotIsAskedAndAnUnusableOneIsSkipped) {
  tbxtest::LogCapture log;
  LocalHttpServer first([](const auto&) { return HttpReply{LocalHttpServer::answer(nodeList())}; });
  LocalHttpServer second([](const auto&) { return HttpReply{LocalHttpServer::answer(nodeList())}; });
  TBXConfigOptions options = blankOptions();
  options.oobURL[0] = "http://127.0.0.1:" + std::to_string(tbxtest::unusedTcpPort()) + "/down.php";
  options.oobURL[1] = first.url("/a.php");
  options.oobURL[2] = "http://no-port-here:0/x.php";
  options.oobURL[9] = second.url("/b.php");
  Node node;
  EXPECT_TRUE(tbxGetOOB(options, node.self, false, node.reader()));
  EXPECT_EQ(targets(first), std::vector<std::string>{"/a.php" + kQuery});
  EXPECT_EQ(targets(second), std::vector<std::string>{"/b.php" + kQuery});
  EXPECT_EQ(node.texts.size(), 2u);
  // The client logs the refused connection; the slots themselves log nothing.
  EXPECT_EQ(log.count("down.php"), 0u);
  EXPECT_EQ(log.count("no-port-here"), 0u);
}

TEST(OOBRegistration, OwnIdOnlyOrNoBodyFails) {
  tbxtest::LogCapture log;
  LocalHttpServer server([](const LocalHttpServer::Request& r) {
    if (LocalHttpServer::target(r.raw).rfind("/self", 0) == 0) {
      return HttpReply{LocalHttpServer::answer(std::string(kSelfHex) + ":127.0.0.1:4100\n")};
    }
    return HttpReply{LocalHttpServer::answer("")};
  });
  TBXConfigOptions options = blankOptions();
  options.oobURL[0] = server.url("/self.php");
  options.oobURL[1] = server.url("/empty.php");
  Node node;
  EXPECT_FALSE(tbxGetOOB(options, node.self, false, node.reader()));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(node.added.empty());
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEProcessTask: Register to OOB (" + server.url("/self.php") +
                                    ") FAILED."));
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEProcessTask: Register to OOB (" + server.url("/empty.php") +
                                    ") FAILED."));
}

TEST(OOBRegistration, RedirectFollowedOnceWithoutQueryInItsOwnCase) {
  LocalHttpServer third([](const auto&) { return HttpReply{LocalHttpServer::answer(nodeList())}; });
  LocalHttpServer second([&](const auto&) {
    return HttpReply{LocalHttpServer::answer(refreshPage(third.url("/Third.php")))};
  });
  LocalHttpServer first([&](const auto&) {
    return HttpReply{LocalHttpServer::answer(refreshPage(second.url("/Next/OOB.php?Site=A")))};
  });
  tbxtest::LogCapture log;
  TBXConfigOptions options = blankOptions();
  options.oobURL[0] = first.url(kPath);
  options.oobURL[1] = first.url("/other.php");
  Node node;
  // Both configured slots redirect to the same target, which is asked twice;
  // its own redirect is not followed, so nothing answers a node list.
  EXPECT_FALSE(tbxGetOOB(options, node.self, false, node.reader()));
  EXPECT_EQ(targets(first), (std::vector<std::string>{kPath + kQuery, "/other.php" + kQuery}));
  EXPECT_EQ(targets(second), (std::vector<std::string>{"/Next/OOB.php?Site=A", "/Next/OOB.php?Site=A"}));
  EXPECT_TRUE(targets(third).empty());
  EXPECT_TRUE(node.texts.empty());
  EXPECT_EQ(log.count(LM_DEBUG, "ACEProcessTask: Redirected to OOB (" +
                                    second.url("/Next/OOB.php?Site=A") + ")."),
            2u);
  EXPECT_EQ(log.count(LM_DEBUG,
                      "ACEProcessTask: Redirected to OOB (" + third.url("/Third.php") + ")."),
            2u);
}

TEST(OOBRegistration, RedirectTargetGivesTheNodeList) {
  LocalHttpServer second([](const auto&) { return HttpReply{chunked(nodeList())}; });
  LocalHttpServer first([&](const auto&) {
    return HttpReply{LocalHttpServer::answer(refreshPage(second.url("/list")))};
  });
  tbxtest::LogCapture log;
  TBXConfigOptions options = blankOptions();
  options.oobURL[4] = first.url(kPath);
  Node node;
  EXPECT_TRUE(tbxGetOOB(options, node.self, false, node.reader()));
  EXPECT_EQ(targets(second), std::vector<std::string>{"/list"});
  EXPECT_EQ(node.added.size(), 2u);
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEProcessTask: Registered to OOB (" + second.url("/list") + ")."));
}

TEST(OOBRegistration, RefusedRedirectIsNeitherFollowedNorReadAsNodeList) {
  tbxtest::LogCapture log;
  for (const std::string& target :
       {std::string("https://127.0.0.1:1/x"), std::string("file:///etc/passwd"),
        std::string("http:///nohost")}) {
    SCOPED_TRACE(target);
    // The page also carries a node line outside any tag.
    LocalHttpServer server([&](const auto&) {
      return HttpReply{LocalHttpServer::answer(refreshPage(target) + kPeerA + ":127.0.0.2:4001\n")};
    });
    TBXConfigOptions options = blankOptions();
    options.oobURL[0] = server.url(kPath);
    Node node;
    EXPECT_FALSE(tbxGetOOB(options, node.self, false, node.reader()));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(node.texts.empty());
  }
  EXPECT_EQ(log.count(LM_WARNING, "ACEProcessTask: Refused redirect"), 3u);
  EXPECT_EQ(log.count("Redirected"), 0u);
}

TEST(OOBRegistration, LongAnswerIsCutAt32767Bytes) {
  std::string body;
  while (body.size() < 40000) body += std::string(kPeerA) + ":127.0.0.2:4001\n";
  LocalHttpServer server([&](const auto&) { return HttpReply{LocalHttpServer::answer(body)}; });
  TBXConfigOptions options = blankOptions();
  options.oobURL[0] = server.url(kPath);
  Node node;
  EXPECT_TRUE(tbxGetOOB(options, node.self, false, node.reader()));
  ASSERT_EQ(node.texts.size(), 1u);
  EXPECT_EQ(node.texts[0], body.substr(0, kOOBAnswerBufferBytes - 1));
}

TEST(OOBRegistration, CredentialsOfAUrlAreNeitherSentNorLogged) {
  tbxtest::LogCapture log;
  LocalHttpServer server([](const auto&) { return HttpReply{LocalHttpServer::answer(nodeList())}; });
  TBXConfigOptions options = blankOptions();
  options.oobURL[0] = "http://oobuser:S3cretPw@127.0.0.1:" + std::to_string(server.port()) + kPath;
  Node node;
  EXPECT_TRUE(tbxGetOOB(options, node.self, false, node.reader()));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw.find("S3cretPw"), std::string::npos);
  EXPECT_EQ(LocalHttpServer::field(server.requests()[0].raw, "Authorization"), "");
  for (const auto& r : log.records()) EXPECT_EQ(r.text.find("S3cretPw"), std::string::npos) << r.text;
  EXPECT_TRUE(log.has(LM_DEBUG, "ACEProcessTask: Registered to OOB (" + server.url(kPath) + ")."));
}

}  // namespace
