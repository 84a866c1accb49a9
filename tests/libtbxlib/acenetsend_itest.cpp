// The sending side over real TLS connections on 127.0.0.1: a node with its
// send threads writes to minimal frame servers that decode what arrives.
#include "acenetsend.h"

#include <gtest/gtest.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "acehelper.h"
#include "cdr.h"
#include "connectioncache.h"
#include "descriptorbudget.h"
#include "message.h"
#include "objectstore.h"
#include "router.h"
#include "stream.h"
#include "support/frameserver.h"
#include "support/hops.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/queues.h"
#include "support/samplebodies.h"
#include "support/testutil.h"
#include "support/wire.h"
#include "syschunk.h"
#include "syscommands.h"
#include "tamberixnode.h"
#include "tlscontext.h"

using namespace tbxtest;

namespace {

const std::string kSystem = TBXServiceDefChunk::kSystemService;
constexpr const char* kPayload = "TBXTestPayload";

// Bytes carried as a chunk of a class nobody knows (kept raw by readers).
// Readers cut raw chunks at the chunk marker, so its first byte is avoided.
std::unique_ptr<TBXGenericChunk> payload(std::vector<uint8_t> bytes) {
  for (auto& b : bytes) {
    if (b == '@') b = '#';
  }
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  return std::make_unique<TBXRawChunk>(kPayload, static_cast<uint32_t>(bytes.size()), s);
}

std::vector<uint8_t> payloadOf(const TBXMessage& m) {
  auto* raw = dynamic_cast<TBXRawChunk*>(m.getChunk(kPayload));
  return raw ? raw->getRawBytes() : std::vector<uint8_t>{};
}

// A listener that never accepts: a TLS handshake with it waits until the
// listener closes, which resets every connection still queued on it.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(); }
  uint16_t port() const { return port_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

class SendLinkTest : public NodeFixture {
 protected:
  SendLinkTest() : NodeFixture(4096) {
    setup.options.startJoined = true;
    setup.options.nbrSendThreads = 1;
    setup.options.nbrPingSendThreads = 1;
  }

  void start() { startNode(false); }

  // A node this node knows (valid) and routes through.
  void addHop(const TBXOBJID& id, uint16_t port) { ASSERT_TRUE(addLiveHop(*node, id, port)); }

  bool isValid(const TBXOBJID& id) { return holdsValidNode(*node, id); }

  // A system message for target; non-routable ones go to the target itself.
  void send(const TBXOBJID& target, uint32_t command, uint32_t flags = MSGFLAG_NONROUTABLE,
            std::unique_ptr<TBXGenericChunk> extra = nullptr) {
    auto m = std::make_unique<TBXMessage>();
    m->setDefaults();
    m->setCommand(command);
    m->setTarget(target);
    m->setFlags(flags);
    if (extra) m->addChunk(std::move(extra));
    ASSERT_TRUE(node->send(m.release(), false, 0));
  }
};

TEST_F(SendLinkTest, TheFirstFrameOfAConnectionCarriesTheHopAuthentication) {
  TLSFrameServer server;
  start();
  const TBXOBJID hop = near(0x40);
  addHop(hop, server.port());
  for (uint32_t command : {1u, 2u, 3u}) send(hop, command);
  ASSERT_TRUE(server.waitForFrames(3));
  const auto frames = server.frames();
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const ReceivedFrame& f = frames[i];
    EXPECT_EQ(f.connection, 0);
    EXPECT_EQ(f.header.version, TBXP_VERSION);
    EXPECT_EQ(f.header.flags, 0u);
    ASSERT_TRUE(f.message);
    EXPECT_EQ(f.message->getCommand(), i + 1);
    EXPECT_EQ(f.message->getSrc(), self());
    EXPECT_EQ(f.message->getSrcPort(), listeningPort(*node));
    auto* auth = dynamic_cast<TBXAuthIDRSAChunk*>(f.message->getChunk("TBXAuthIDRSAChunk"));
    if (i == 0) {
      ASSERT_NE(auth, nullptr);
      EXPECT_TRUE(auth->valid(self(), hop));
      EXPECT_FALSE(auth->valid(self(), near(0x41)));
    } else {
      EXPECT_EQ(auth, nullptr);
    }
  }
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_TRUE(waitFor([&] { return task().getNbrMessagesSent() == 3; }));
  EXPECT_EQ(task().connections().size(), 1u);
}

TEST_F(SendLinkTest, BodiesAreCompressedOnlyWhenThatShrinksThem) {
  TLSFrameServer server;
  start();
  const TBXOBJID hop = near(0x40);
  addHop(hop, server.port());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"small", compressibleBody(1000), false},
      {"compressible", compressibleBody(64 * 1024), true},
      {"random", randomBody(64 * 1024), false},
      {"random, largest", randomBody(0x80000 - 1024), false},
  };
  // The first frame of the connection also carries the hop authentication.
  send(hop, 1);
  for (size_t i = 0; i < cases.size(); ++i) send(hop, 1, MSGFLAG_NONROUTABLE, payload(cases[i].bytes));
  ASSERT_TRUE(server.waitForFrames(cases.size() + 1));
  const auto frames = server.frames();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ReceivedFrame& f = frames[i + 1];
    ASSERT_TRUE(f.message);
    std::vector<uint8_t> expected = cases[i].bytes;
    for (auto& b : expected) {
      if (b == '@') b = '#';
    }
    EXPECT_EQ(payloadOf(*f.message), expected);
    EXPECT_GT(f.header.plainSize, cases[i].bytes.size());
    if (cases[i].compressed) {
      EXPECT_LT(f.header.wireSize, f.header.plainSize / 2);
    } else {
      EXPECT_EQ(f.header.wireSize, f.header.plainSize);
    }
  }
  ASSERT_TRUE(waitFor([&] { return task().getNbrMessagesSent() == cases.size() + 1; }));
  EXPECT_EQ(task().bzip2Runs(), 1u) << "only the compressible body was worth trying";
  EXPECT_GT(task().getCompressionRatio(), 0.0f);
  EXPECT_LT(task().getBytesSent(), task().getPlainBytesSent());
}

// bzip2 knows block sizes 1 to 9 only: a node given another one (here
// built without the configuration reader, which would bring it into range)
// says so and uses the nearest, instead of dropping every large frame.
TEST_F(SendLinkTest, ACompressionLevelOutsideBzip2sRangeIsBroughtIntoIt) {
  for (uint32_t level : {0u, 12u}) {
    SCOPED_TRACE(level);
    TLSFrameServer server;
    setup.options.compressionLevel = level;
    LogCapture log;
    start();
    const TBXOBJID hop = near(0x40);
    addHop(hop, server.port());
    const auto body = compressibleBody(64 * 1024);
    send(hop, 1, MSGFLAG_NONROUTABLE, payload(body));
    ASSERT_TRUE(server.waitForFrames(1));
    const auto frames = server.frames();
    const ReceivedFrame& f = frames.at(0);
    ASSERT_TRUE(f.message);
    EXPECT_EQ(payloadOf(*f.message).size(), body.size());
    EXPECT_LT(f.header.wireSize, f.header.plainSize / 2);
    EXPECT_EQ(task().getNbrMessagesTrashed(), 0u);
    const std::string used = level == 0 ? "1" : "9";
    EXPECT_TRUE(log.has(LM_WARNING, "TBXAceHelper: compression level " + std::to_string(level) +
                                        " is outside 1..9, " + used + " is used."));
    node.reset();
  }
}

TEST_F(SendLinkTest, AFrameTooBigIsDroppedAndCounted) {
  TLSFrameServer server;
  start();
  const TBXOBJID hop = near(0x40);
  addHop(hop, server.port());
  LogCapture log;
  send(hop, 1, MSGFLAG_NONROUTABLE, payload(randomBody(0x80000)));
  send(hop, 2);
  ASSERT_TRUE(server.waitForFrames(1));
  EXPECT_EQ(server.frames().at(0).message->getCommand(), 2u);
  EXPECT_EQ(task().getNbrMessagesTrashed(), 1u);
  EXPECT_GT(task().getBytesTrashed(), 0x80000u);
  EXPECT_TRUE(log.has(LM_CRITICAL, "ACENetSendTask: Frame too big, dropped (" +
                                       std::to_string(task().getBytesTrashed()) + " bytes)."));
  EXPECT_TRUE(isValid(hop));
}

TEST_F(SendLinkTest, TheUploadIsMeteredThroughTheTokenBucket) {
  TLSFrameServer server;
  start();
  const TBXOBJID hop = near(0x40);
  addHop(hop, server.port());
  constexpr float kLimit = 512;  // kbit/s: 65536 bytes per second
  node->setSpeedLimit(kLimit, 0);
  EXPECT_EQ(task().getSpeedLimit(), kLimit);
  const auto begin = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < 4; ++i) send(hop, i, MSGFLAG_NONROUTABLE, payload(randomBody(50000, i)));
  ASSERT_TRUE(server.waitForFrames(4));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_TRUE(waitFor([&] { return task().getNbrMessagesSent() == 4; }));
  // Only the bucket's capacity may pass without waiting.
  const double least = double(task().getBytesSent() - TokenBucket::kDefaultCapacity) / 65536.0;
  EXPECT_GE(elapsed, least * 0.95) << task().getBytesSent() << " bytes";
}

TEST_F(SendLinkTest, AShortWriteClosesTheConnectionForGood) {
  TLSFrameServer server;
  start();
  const TBXOBJID hop = near(0x40);
  addHop(hop, server.port());
  // Slow enough that the reset comes while the frame is being written.
  node->setSpeedLimit(800, 0);
  server.resetNextConnectionAfter(30000);
  LogCapture log;
  send(hop, 1, MSGFLAG_NONROUTABLE, payload(randomBody(300000)));
  ASSERT_TRUE(waitFor([&] { return task().getNbrMessagesTrashed() == 1; }));
  EXPECT_FALSE(isValid(hop));
  EXPECT_GT(task().getBytesTrashed(), 300000u);
  EXPECT_TRUE(log.contains("ACENetSendTask: Unable to send. (pingtask=0, to: " + hop.toString()));
  EXPECT_EQ(task().connections().size(), 0u);
  EXPECT_EQ(server.frameCount(), 0u);

  // The node comes back: a new connection, whose first frame proves the hop again.
  store().get(hop)->setValid(true);
  node->setSpeedLimit(0, 0);
  send(hop, 2);
  ASSERT_TRUE(server.waitForFrames(1));
  const ReceivedFrame f = server.frames().at(0);
  EXPECT_EQ(f.connection, 1);
  EXPECT_EQ(f.message->getCommand(), 2u);
  EXPECT_NE(f.message->getChunk("TBXAuthIDRSAChunk"), nullptr);
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(SendLinkTest, ARoutedMessageWhoseHopFailsGoesThroughAnother) {
  TLSFrameServer server;
  start();
  const TBXOBJID dead = near(0x40);
  const TBXOBJID alive = near(0x41);
  addHop(dead, unusedTcpPort());
  addHop(alive, server.port());
  const TBXOBJID target = near(0x40, 0x01);
  ASSERT_EQ(router().getNextHop(target), dead);
  send(target, 1, 0);
  ASSERT_TRUE(server.waitForFrames(1));
  const ReceivedFrame f = server.frames().at(0);
  EXPECT_EQ(f.message->getTarget(), target);
  EXPECT_FALSE(isValid(dead));
  EXPECT_TRUE(isValid(alive));
  EXPECT_EQ(router().getNextHop(target), alive);
  EXPECT_EQ(task().getToReplace(), dead);
  EXPECT_EQ(task().getNbrMessagesTrashed(), 0u);
}

// The frame of a message whose hop fails is kept for its next try: bzip2
// runs once, and what arrives is the body as it was.
TEST_F(SendLinkTest, AMessageTriedAgainIsCompressedOnce) {
  TLSFrameServer server;
  start();
  const TBXOBJID dead = near(0x40);
  const TBXOBJID alive = near(0x41);
  addHop(alive, server.port());
  // The connection to the second hop carries its hop authentication
  // already, so the retry's body is the first try's.
  send(alive, 1);
  ASSERT_TRUE(server.waitForFrames(1));
  addHop(dead, unusedTcpPort());
  const TBXOBJID target = near(0x40, 0x01);
  ASSERT_EQ(router().getNextHop(target), dead);
  const uint64_t runs = task().bzip2Runs();
  const std::vector<uint8_t> body = compressibleBody(64 * 1024);
  send(target, 1, 0, payload(body));
  ASSERT_TRUE(server.waitForFrames(2));
  const ReceivedFrame f = server.frames().at(1);
  ASSERT_TRUE(f.message);
  EXPECT_EQ(f.message->getTarget(), target);
  std::vector<uint8_t> expected = body;
  for (auto& b : expected) {
    if (b == '@') b = '#';
  }
  EXPECT_EQ(payloadOf(*f.message), expected);
  EXPECT_LT(f.header.wireSize, f.header.plainSize);
  EXPECT_FALSE(isValid(dead));
  EXPECT_EQ(task().bzip2Runs(), runs + 1);
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(SendLinkTest, TheConnectionCacheIsBoundedAndEvictsTheLeastRecentlyUsed) {
  setup.options.maxNbrConnect = 2;
  TLSFrameServer s1, s2, s3;
  start();
  const TBXOBJID h1 = near(0x40), h2 = near(0x50), h3 = near(0x60);
  addHop(h1, s1.port());
  addHop(h2, s2.port());
  addHop(h3, s3.port());
  auto sendTo = [&](const TBXOBJID& hop, TLSFrameServer& server, size_t frames) {
    send(hop, 1);
    ASSERT_TRUE(server.waitForFrames(frames));
  };
  auto peers = [&] {
    std::vector<uint16_t> out;
    for (const TBXIPv4& p : task().connections().peers()) out.push_back(p.port);
    return out;
  };
  sendTo(h1, s1, 1);
  sendTo(h2, s2, 1);
  sendTo(h3, s3, 1);
  EXPECT_EQ(peers(), (std::vector<uint16_t>{s3.port(), s2.port()}));
  EXPECT_TRUE(s1.waitForClosedByPeer(1));

  sendTo(h2, s2, 2);  // reused
  EXPECT_EQ(s2.accepted(), 1);
  EXPECT_EQ(peers(), (std::vector<uint16_t>{s2.port(), s3.port()}));

  sendTo(h1, s1, 2);  // a new connection; h3's was the least recently used
  EXPECT_EQ(s1.accepted(), 2);
  EXPECT_TRUE(s3.waitForClosedByPeer(1));
  EXPECT_EQ(peers(), (std::vector<uint16_t>{s1.port(), s2.port()}));
  EXPECT_EQ(s2.closedByPeer(), 0);
}

TEST_F(SendLinkTest, ACachedConnectionThatItsPeerClosedIsLetGoAtTheNextFrameToAnyone) {
  auto gone = std::make_unique<TLSFrameServer>();
  TLSFrameServer stays;
  start();
  const TBXOBJID h1 = near(0x40), h2 = near(0x50);
  addHop(h1, gone->port());
  addHop(h2, stays.port());
  send(h1, 1);
  send(h2, 1);
  ASSERT_TRUE(gone->waitForFrames(1));
  ASSERT_TRUE(stays.waitForFrames(1));
  ASSERT_EQ(task().connections().size(), 2u);
  const uint16_t gonePort = gone->port();
  gone.reset();
  // Frames to the peer that stays, and none to the one that left: its
  // connection is let go all the same, once its reader has seen the end.
  size_t sent = 1;
  EXPECT_TRUE(waitFor([&] {
    send(h2, 1);
    ++sent;
    if (!stays.waitForFrames(sent)) return false;
    const auto peers = task().connections().peers();
    return std::none_of(peers.begin(), peers.end(),
                        [&](const TBXIPv4& p) { return p.port == gonePort; });
  }));
  EXPECT_EQ(task().connections().size(), 1u);
  EXPECT_EQ(stays.accepted(), 1);
}

TEST_F(SendLinkTest, AConnectionToAPeerMetBeforeResumesItsTLSSessionAndStillProvesTheHop) {
  // One cached connection: every change of peer closes the last one.
  setup.options.maxNbrConnect = 1;
  TLSFrameServer s1, s2;
  start();
  const TBXOBJID h1 = near(0x40), h2 = near(0x50);
  addHop(h1, s1.port());
  addHop(h2, s2.port());
  send(h1, 1);
  ASSERT_TRUE(s1.waitForFrames(1));
  send(h2, 2);
  ASSERT_TRUE(s2.waitForFrames(1));
  send(h1, 3);
  ASSERT_TRUE(s1.waitForFrames(2));
  EXPECT_EQ(s1.accepted(), 2);
  EXPECT_EQ(task().connectionsOpened(), 3u);
  EXPECT_EQ(task().connectionsResumed(), 1u) << "only the second connection to h1 had one to offer";
  const ReceivedFrame again = s1.frames().at(1);
  EXPECT_EQ(again.connection, 1);
  ASSERT_TRUE(again.message);
  EXPECT_EQ(again.message->getCommand(), 3u);
  auto* auth = dynamic_cast<TBXAuthIDRSAChunk*>(again.message->getChunk("TBXAuthIDRSAChunk"));
  ASSERT_NE(auth, nullptr) << "a resumed connection proves the hop like any other";
  EXPECT_TRUE(auth->valid(self(), h1));

  // A peer that can no longer be reached loses its session.
  auto s3 = std::make_unique<TLSFrameServer>();
  const TBXOBJID h3 = near(0x60);
  addHop(h3, s3->port());
  send(h3, 4);
  ASSERT_TRUE(s3->waitForFrames(1));
  EXPECT_EQ(task().tlsSessions().size(), 3u);
  send(h1, 5);  // takes the one cached connection from h3
  ASSERT_TRUE(s1.waitForFrames(3));
  ASSERT_TRUE(s3->waitForClosedByPeer(1));
  s3.reset();
  send(h3, 6);
  ASSERT_TRUE(waitFor([&] { return task().connectsFailed() == 1; }));
  EXPECT_EQ(task().tlsSessions().size(), 2u);
}

TEST_F(SendLinkTest, InBidirModeFramesGoThroughARelayAndSaySo) {
  TLSFrameServer server;
  start();
  const TBXOBJID unreachable = near(0x40);
  const TBXOBJID relay = near(0x80);
  addHop(unreachable, unusedTcpPort());
  addHop(relay, server.port());
  node->setBidirMode(true);
  net().engine().relays().add(relay);
  const TBXOBJID target = near(0x40, 0x01);
  send(target, 1, 0);
  ASSERT_TRUE(server.waitForFrames(1));
  const ReceivedFrame f = server.frames().at(0);
  EXPECT_EQ(f.header.flags, TBXP_FLAG_BIDIR);
  EXPECT_EQ(f.message->getTarget(), target);
  EXPECT_TRUE(isValid(unreachable));  // never tried
}

TEST_F(SendLinkTest, PingsLeaveThroughThePingThreads) {
  TLSFrameServer server;
  start();
  const TBXOBJID hop = near(0x40);
  addHop(hop, server.port());
  LogCapture log;
  send(hop, TBXSERVICE_SYSTEM1_CMD_PING);
  ASSERT_TRUE(server.waitForFrames(1));
  EXPECT_TRUE(log.waitFor("ACENetSendTask: sent. (pingtask=1, to: " + hop.toString()));
}

TEST_F(SendLinkTest, AnUnreachableHopIsInvalidatedWithoutHoldingUpOthers) {
  TLSFrameServer server;
  start();
  const TBXOBJID dead = near(0x40);
  const TBXOBJID alive = near(0x80);
  addHop(dead, unusedTcpPort());
  addHop(alive, server.port());
  send(dead, 1);
  send(alive, 2);
  ASSERT_TRUE(server.waitForFrames(1));
  EXPECT_TRUE(waitFor([&] { return !isValid(dead); }));
  EXPECT_EQ(task().getNbrMessagesTrashed(), 1u);
  EXPECT_TRUE(isValid(alive));
}

// A ping to a suspected hop whose machine takes the TCP connection but not
// the handshake in time never reached the node: the suspect's silence has
// not begun, and it is not declared dead after the confirmation time. A
// ping that finds nobody listening starts it.
TEST_F(SendLinkTest, APingThatMetAMachineTooBusyToHandshakeDoesNotStartASuspectsSilence) {
  // A ping's fate is known well within the confirmation time, as it is with
  // the production values.
  setup.options.timings.connectSeconds = 1;
  setup.options.timings.deadHopConfirmSeconds = 3;
  SilentListener busy;
  start();
  const TBXOBJID slow = near(0x40);
  const TBXOBJID gone = near(0x80);
  addHop(slow, busy.port());
  addHop(gone, unusedTcpPort());
  TBXEngine& engine = node->getAceHelper()->engine();
  engine.suspectHop(slow);
  engine.suspectHop(gone);
  ASSERT_TRUE(waitFor([&] {
    const TBXEngine::SuspectFigures f = engine.suspectFigures();
    return f.pingsMetSlowPeer >= 1 && f.pingsUnreachable >= 1;
  }));
  EXPECT_GE(task().connectsMetSlowPeer(), 1u);
  std::vector<TBXOBJID> dead;
  ASSERT_TRUE(waitFor([&] {
    for (const TBXOBJID& id : engine.takeSilentSuspects()) dead.push_back(id);
    return std::find(dead.begin(), dead.end(), gone) != dead.end();
  }));
  EXPECT_EQ(std::count(dead.begin(), dead.end(), slow), 0) << "declared dead unasked";
}

TEST_F(SendLinkTest, ABackedUpQueueCallsSurgeThreadsInThatLeaveOnceItHasEmptied) {
  setup.options.timings.connectSeconds = 300;
  TLSFrameServer server;
  SilentListener silent;
  start();
  const long base = 2;  // one ordinary thread and one for pings
  ASSERT_TRUE(waitFor([&] { return task().runningThreads() == base; }));
  const size_t bound = task().connections().bound();
  const unsigned surge = task().surgeThreadBound();
  ASSERT_EQ(surge, ACENetSendTask::kSurgeThreads);
  const TBXOBJID stuck = near(0x40);
  const TBXOBJID alive = near(0x80);
  addHop(stuck, silent.port());
  addHop(alive, server.port());

  // Every thread that takes one of these waits in its handshake, so only the
  // arrivals themselves can call help in, one thread per step at most.
  for (size_t i = 0; i < ACENetSendTask::kSurgeBacklog + 16; ++i) send(stuck, 1);
  ASSERT_TRUE(waitFor([&] {
    send(stuck, 1);
    return task().surgeThreads() == surge;
  }));
  EXPECT_EQ(task().runningThreads(), base + long(surge));
  EXPECT_EQ(task().connections().bound(),
            bound + surge * ACENetSendTask::kSurgeConnections);

  // The handshakes fail at once, the hop is given up and its messages with
  // it; idle, the surge threads leave and take their room back.
  silent.close();
  ASSERT_TRUE(waitFor([&] { return task().getQueueSize() == 0 && task().surgeThreads() == 0; }));
  EXPECT_EQ(task().runningThreads(), base);
  EXPECT_EQ(task().connections().bound(), bound);
  EXPECT_EQ(task().surgesStarted(), uint64_t(surge));
  EXPECT_FALSE(isValid(stuck));

  // The threads the node started are all still there: a ping and a message
  // go out, each through its own kind of thread.
  LogCapture log;
  send(alive, TBXSERVICE_SYSTEM1_CMD_PING);
  send(alive, 2);
  ASSERT_TRUE(server.waitForFrames(2));
  EXPECT_TRUE(log.waitFor("ACENetSendTask: sent. (pingtask=1, to: " + alive.toString()));
  EXPECT_TRUE(log.waitFor("ACENetSendTask: sent. (pingtask=0, to: " + alive.toString()));
}

// The process's descriptors used up to `limit` (its soft limit lowered to
// that, the numbers below it filled), until destruction.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(size_t limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = limit;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) filler_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorsUsedUp() { giveBack(); }
  void giveBack() {
    for (int fd : filler_) ::close(fd);
    filler_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> filler_;
};

TEST_F(SendLinkTest, AConnectionWithoutADescriptorWaitsForOneAndLeavesItsHopAlone) {
  TLSFrameServer server, before;
  start();
  const TBXOBJID hop = near(0x40), first = near(0x41);
  addHop(hop, server.port());
  addHop(first, before.port());
  // A first message goes out, and its connection closes, while descriptors
  // are free: under the undefined-behaviour sanitizer the first call on each
  // class of object has the runtime read the object's type through a pipe,
  // and with no descriptor to make one it reports a sound object as being of
  // another type.
  const size_t idle = openDescriptors();
  send(first, 1);
  ASSERT_TRUE(before.waitForFrames(1));
  task().connections().closeAll();
  // The server closes its end a moment after it sees the node's close: a
  // descriptor freed inside the window below would let a connect through.
  ASSERT_TRUE(waitFor([&] { return openDescriptors() <= idle; })) << openDescriptors() << " open, " << idle
                                                                  << " before";
  {
    DescriptorsUsedUp usedUp(openDescriptors() + 64);
    send(hop, 1);
    ASSERT_TRUE(waitFor([&] { return task().connectsShortOfDescriptors() >= 2; }));
    EXPECT_TRUE(isValid(hop));
    EXPECT_EQ(task().connectsFailed(), 0u);
    EXPECT_EQ(server.accepted(), 0);
  }
  // Descriptors free again: the message leaves through the hop it was for.
  ASSERT_TRUE(server.waitForFrames(1));
  EXPECT_EQ(server.frames().at(0).message->getCommand(), 1u);
  EXPECT_TRUE(isValid(hop));
  EXPECT_EQ(task().getNbrMessagesTrashed(), 0u);
}

TEST_F(SendLinkTest, ACacheOpensNoMoreConnectionsThanTheProcessHasRoomFor) {
  TLSFrameServer s1, s2, s3;
  start();
  // Room for two connections in all.
  TBXDescriptorBudget budget(TBXDescriptorBudget::kProcessReserve + TBXDescriptorBudget::kPerNode + 4);
  TBXDescriptorBudget::Share share(budget);
  ASSERT_EQ(budget.connections(), 2u);
  TBXAceHelper& helper = *node->getAceHelper();
  TBXConnectionCache cache(
      100,
      [&](const TBXIPv4& peer) {
        auto c = TBXConnectionRef::adopt(new ACECC_SvcHandler(helper, helper.clientSSLContext(), peer));
        return c->open(ACE_Time_Value(10)) == 0 ? c : TBXConnectionRef();
      },
      &share);
  const TBXIPv4 p1(0x7F000001, s1.port()), p2(0x7F000001, s2.port()), p3(0x7F000001, s3.port());
  EXPECT_EQ(cache.bound(), 2u);
  {
    // Two busy: a third has no room and is not even tried.
    TBXConnectionCache::Lease a = cache.acquire(p1), b = cache.acquire(p2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(budget.open(), 2u);
    TBXConnectionCache::Lease c = cache.acquire(p3);
    EXPECT_FALSE(c);
    EXPECT_TRUE(c.shortOfDescriptors());
    EXPECT_EQ(s3.accepted(), 0);
    a.keep();
    b.keep();
  }
  // Both idle: the third takes the room of the one used longest ago.
  TBXConnectionCache::Lease c = cache.acquire(p3);
  ASSERT_TRUE(c);
  EXPECT_TRUE(s1.waitForClosedByPeer(1));
  EXPECT_EQ(budget.open(), 2u);
  EXPECT_EQ(s2.closedByPeer(), 0);
  c.release();
  cache.closeAll();
  EXPECT_EQ(budget.open(), 0u);
}

// The far side of an outgoing connection writes back while the node's queue
// is full: the connection rests, unwatched by its loop. Closed by a send
// thread then, it still leaves its loop, and the next connection, which
// takes its descriptor's number in the one loop, is heard.
TEST_F(SendLinkTest, AnOutgoingConnectionClosedWhileItRestsLeavesItsLoop) {
  setup.options.nbrReactorThreads = 1;
  start();
  TBXAceHelper& helper = *node->getAceHelper();
  TBXMessageQueue& queue = *helper.sysMsgTask->msg_queue();
  TBXTLSContexts contexts;
  ASSERT_TRUE(contexts.setup());
  ACE_SSL_SOCK_Acceptor listener;
  ASSERT_EQ(listener.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 1), 0);
  ACE_INET_Addr bound;
  listener.get_local_addr(bound);
  const TBXIPv4 far(0x7F000001, bound.get_port_number());
  const size_t idleLoop = helper.reactor->size();
  // A connection to the far side, and the far side's end of it.
  auto open = [&](ACE_SSL_SOCK_Stream& farEnd) {
    auto conn = TBXConnectionRef::adopt(new ACECC_SvcHandler(helper, helper.clientSSLContext(), far));
    auto opening = std::async(std::launch::async, [&] { return conn->open(ACE_Time_Value(30)); });
    ACE_Time_Value handshake(30);
    EXPECT_EQ(listener.accept(farEnd, nullptr, &handshake), 0);
    EXPECT_EQ(opening.get(), 0);
    return conn;
  };
  auto ping = [&](const TBXRSAPair& from, uint32_t arg, bool proved) {
    auto m = hopMessage(from.getObjId(), node->getNodeId(), TBXSERVICE_SYSTEM1_CMD_PING);
    m->setCommandArg(arg);
    if (proved) addProof(*m, from, node->getNodeId());
    return frameMessage(*m);
  };

  const size_t room = queue.high_water_mark();
  queue.high_water_mark(1);  // the first frame fills it; the second waits
  ACE_SSL_SOCK_Stream restingEnd(contexts.server());
  TBXConnectionRef resting = open(restingEnd);
  ASSERT_EQ(helper.reactor->size(), idleLoop + 1);
  std::vector<uint8_t> frames = ping(provingPairB(), 1, true);
  const std::vector<uint8_t> second = ping(provingPairB(), 2, false);
  frames.insert(frames.end(), second.begin(), second.end());
  ASSERT_EQ(restingEnd.send_n(frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
  ASSERT_TRUE(waitFor([&] { return queue.is_full(); }));
  resting->close();
  EXPECT_EQ(helper.reactor->size(), idleLoop);

  queue.high_water_mark(room);
  drain(queue);
  ACE_SSL_SOCK_Stream nextEnd(contexts.server());
  TBXConnectionRef next = open(nextEnd);
  const std::vector<uint8_t> third = ping(provingPairB(), 3, true);
  ASSERT_EQ(nextEnd.send_n(third.data(), third.size()), static_cast<ssize_t>(third.size()));
  // A read of the resting one under way in the loop when the close came
  // may still hand over the frame it held (2), now that there is room.
  std::vector<uint32_t> got;
  EXPECT_TRUE(waitFor([&] {
    for (const Taken& t : drain(queue)) got.push_back(t.message->getCommandArg());
    return std::count(got.begin(), got.end(), 3u) == 1;
  }));
  got.erase(std::remove(got.begin(), got.end(), 2u), got.end());
  EXPECT_EQ(got, std::vector<uint32_t>{3});
  next->close();
  EXPECT_EQ(helper.reactor->size(), idleLoop);
  restingEnd.close();
  nextEnd.close();
  listener.close();
}

}  // namespace
