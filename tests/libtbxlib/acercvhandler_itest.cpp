// Accepted connections of a running node on 127.0.0.1: TLS with an
// independent peer (the openssl command) and with hand-written peers that send
// frames in any split, refused frames, hop authentication per connection,
// bidirectional channels and their bound, idle time-outs, two nodes in one
// process.
#include <gtest/gtest.h>

#include <ace/SOCK_Connector.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aceacceptor.h"
#include "descriptorbudget.h"
#include "acehelper.h"
#include "frameheader.h"
#include "framewriter.h"
#include "message.h"
#include "rsapair.h"
#include "support/childprocess.h"
#include "support/hops.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/queues.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/wire.h"
#include "syschunk.h"
#include "syscommands.h"
#include "tamberixnode.h"
#include "tlsstream.h"

using namespace tbxtest;
using namespace std::chrono_literals;

namespace {

void putLE(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A frame written by hand, right or wrong.
std::vector<uint8_t> rawFrame(const char (&magic)[5], uint32_t version, uint32_t wireSize,
                              uint32_t plainSize, const std::vector<uint8_t>& body = {}) {
  std::vector<uint8_t> out(magic, magic + 4);
  putLE(out, version);
  putLE(out, wireSize);
  putLE(out, plainSize);
  putLE(out, 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A back trace of `hops` ids makes a message as large as a test needs: the
// same id over and over compresses well, distinct ids do not.
void pad(TBXMessage& m, size_t hops, bool compressible) {
  auto* trace = new TBXBackTraceChunk2;
  for (size_t i = 0; i < hops; ++i) {
    trace->addBackTrace(compressible ? filledId(0x42, 1) : TamberixNode::getRandomId());
  }
  m.addChunk(trace);
}

class Connections : public ::testing::Test {
 protected:
  void start() {
    node = std::make_unique<TamberixNode>(setup.options);
    ASSERT_TRUE(node->run());
    port = listeningPort(*node);
    ASSERT_NE(port, 0);
  }

  TBXAceHelper& net() { return *node->getAceHelper(); }
  TBXOBJID self() { return node->getNodeId(); }

  std::unique_ptr<TLSPeer> connect(const char* from = "127.0.0.1") {
    auto peer = std::make_unique<TLSPeer>();
    EXPECT_TRUE(peer->connect(port, from));
    return peer;
  }

  // A PING from the pair's node carrying `arg`, proved unless told otherwise.
  std::unique_ptr<TBXMessage> ping(const TBXRSAPair& from, uint32_t arg, bool proved = true) {
    auto m = hopMessage(from.getObjId(), self(), TBXSERVICE_SYSTEM1_CMD_PING);
    m->setCommandArg(arg);
    if (proved) addProof(*m, from, self());
    return m;
  }
  std::vector<uint8_t> pingFrame(const TBXRSAPair& from, uint32_t arg, bool proved = true,
                                 uint32_t frameFlags = 0) {
    return frameMessage(*ping(from, arg, proved), frameFlags);
  }

  // Waits until the system task's queue holds n messages, then takes them.
  std::vector<Taken> systemMessages(size_t n) {
    TBXMessageQueue& queue = *net().sysMsgTask->msg_queue();
    EXPECT_TRUE(waitFor([&] { return queue.message_count() >= n; })) << "waiting for " << n;
    return drain(queue);
  }
  static std::vector<uint32_t> args(const std::vector<Taken>& taken) {
    std::vector<uint32_t> out;
    for (const Taken& t : taken) out.push_back(t.message->getCommandArg());
    return out;
  }

  NodeSetup setup;
  std::unique_ptr<TamberixNode> node;
  uint16_t port = 0;
};

TEST_F(Connections, TheOpensslCommandHandsAFrameToARunningNode) {
  // The node closes the idle connection, which ends the command.
  setup.options.connectTimeout = 2;
  start();
  const std::vector<uint8_t> frame = pingFrame(provingPairA(), 77);
  const CommandResult result = runCommand(
      "timeout 60 openssl s_client -tls1_2 -cipher 'ADH-AES256-GCM-SHA384:@SECLEVEL=0' "
      "-ign_eof -nocommands -connect 127.0.0.1:" + std::to_string(port) + " 2>&1",
      std::string(frame.begin(), frame.end()));
  EXPECT_NE(result.out.find("Cipher is ADH-AES256-GCM-SHA384"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Protocol  : TLSv1.2"), std::string::npos) << result.out;
  EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{77});
  EXPECT_EQ(net().nbrIncomingConnections.load(), 1);
}

TEST_F(Connections, FramesGiveTheSameMessagesWhateverTheSplit) {
  start();
  // Small, large and compressed, large and not: three frames back to back.
  auto small = ping(provingPairA(), 1);
  auto packed = ping(provingPairA(), 2, false);
  pad(*packed, 4000, true);
  auto plain = ping(provingPairA(), 3, false);
  pad(*plain, 200, false);
  std::vector<uint8_t> stream;
  std::vector<uint32_t> plainSizes;
  std::vector<TBXOBJID> senders;
  for (TBXMessage* m : {small.get(), packed.get(), plain.get()}) {
    const std::vector<uint8_t> body = encodeMessage(*m);
    plainSizes.push_back(static_cast<uint32_t>(body.size()));
    senders.push_back(m->getSender().isNull() ? provingPairA().getObjId() : m->getSender());
    const std::vector<uint8_t> frame = frameBody(body);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_LT(stream.size(), plainSizes[0] + plainSizes[1] + plainSizes[2]) << "one body compressed";

  for (size_t piece : {size_t{1}, size_t{3}, size_t{19}, size_t{4096}, size_t{0}}) {
    SCOPED_TRACE(piece);
    auto peer = connect();
    ASSERT_TRUE(peer->write(stream, piece));
    auto got = systemMessages(3);
    EXPECT_EQ(args(got), (std::vector<uint32_t>{1, 2, 3}));
    for (size_t i = 0; i < got.size() && i < plainSizes.size(); ++i) {
      EXPECT_EQ(got[i].message->getSize(), plainSizes[i]);
      EXPECT_EQ(got[i].message->getSender(), senders[i]);
    }
  }
}

TEST_F(Connections, BytesLeftInTheTLSBufferAreNotStranded) {
  start();
  // One write is one TLS record: after the first few bytes the rest sits
  // decrypted in the node's TLS stream, and nothing more arrives on the socket.
  std::vector<uint8_t> both = pingFrame(provingPairA(), 1);
  const std::vector<uint8_t> second = pingFrame(provingPairA(), 2, false);
  both.insert(both.end(), second.begin(), second.end());
  auto peer = connect();
  ASSERT_TRUE(peer->write(both));
  EXPECT_EQ(args(systemMessages(2)), (std::vector<uint32_t>{1, 2}));
}

// A frame that closes its connection, sent after a good first frame or alone.
struct BadFrame {
  const char* name;
  bool afterProvedFrame;
  std::vector<uint8_t> (*bytes)(Connections&);
  const char* logged;
};

class RefusedFrames : public Connections, public ::testing::WithParamInterface<BadFrame> {
 public:
  std::vector<uint8_t> unprovedFromB() { return pingFrame(provingPairB(), 9, false); }
  std::vector<uint8_t> unprovedFromA() { return pingFrame(provingPairA(), 9, false); }
};

TEST_P(RefusedFrames, CloseTheirConnectionWhileTheNodeServesTheOthers) {
  start();
  LogCapture log;
  auto good = connect();
  ASSERT_TRUE(good->write(pingFrame(provingPairB(), 1)));
  EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{1});

  auto bad = connect();
  if (GetParam().afterProvedFrame) {
    ASSERT_TRUE(bad->write(pingFrame(provingPairA(), 2)));
    EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{2});
  }
  ASSERT_TRUE(bad->write(GetParam().bytes(*this)));
  EXPECT_TRUE(bad->waitClosed());
  EXPECT_TRUE(log.contains(GetParam().logged)) << GetParam().logged;

  ASSERT_TRUE(good->write(pingFrame(provingPairB(), 3, false)));
  EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{3});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFrames,
    ::testing::Values(
        BadFrame{"WrongMagic", false,
                 [](Connections&) { return rawFrame("TBXQ", 11, 4, 4, {1, 2, 3, 4}); },
                 "TBXP2: Bad TamberixProtocol signature"},
        BadFrame{"Version9", true,
                 [](Connections&) { return rawFrame("TBXP", 9, 4, 4, {1, 2, 3, 4}); },
                 "TBXP2: Unsupported protocol version (9)"},
        BadFrame{"Version13", false,
                 [](Connections&) { return rawFrame("TBXP", 13, 4, 4, {1, 2, 3, 4}); },
                 "TBXP2: Unsupported protocol version (13)"},
        BadFrame{"SizeZero", false, [](Connections&) { return rawFrame("TBXP", 11, 0, 4); },
                 "TBXP2: Size invalid"},
        BadFrame{"SizeAboveTheLimit", true,
                 [](Connections&) { return rawFrame("TBXP", 11, 0x80001, 0x80001); },
                 "TBXP2: Size invalid"},
        BadFrame{"NotBzip2", true,
                 [](Connections&) {
                   return rawFrame("TBXP", 11, 8, 100, {'n', 'o', 't', ' ', 'b', 'z', 'i', 'p'});
                 },
                 "TBXP2: Unable to decompress"},
        BadFrame{"NoProofOnTheFirstFrame", false,
                 [](Connections& c) { return static_cast<RefusedFrames&>(c).unprovedFromA(); },
                 "TBXP2: AUTH: No authentication when needed ! (from: "},
        BadFrame{"ALaterFrameFromAnotherHop", true,
                 [](Connections& c) { return static_cast<RefusedFrames&>(c).unprovedFromB(); },
                 "TBXP2: AUTH: Invalid auth token for traffic ! (from: "}),
    [](const ::testing::TestParamInfo<BadFrame>& info) { return std::string(info.param.name); });

TEST_F(Connections, HopAuthenticationIsTrackedPerConnection) {
  start();
  LogCapture log;
  auto first = connect();
  ASSERT_TRUE(first->write(pingFrame(provingPairA(), 1)));
  EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{1});

  // What A proved on the first connection proves nothing on a second one.
  auto second = connect();
  ASSERT_TRUE(second->write(pingFrame(provingPairA(), 2, false)));
  EXPECT_TRUE(second->waitClosed());
  EXPECT_TRUE(log.has(LM_CRITICAL, "TBXP2: AUTH: No authentication when needed ! (from: " +
                                       provingPairA().getObjId().toString() + ")"));

  ASSERT_TRUE(first->write(pingFrame(provingPairA(), 3, false)));
  EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{3});
}

TEST_F(Connections, BidirChannelsAreRegisteredUpToTheirBoundAndWrittenOn) {
  setup.options.maxRelaySocket = 2;
  start();
  LogCapture log;
  const TBXOBJID a = provingPairA().getObjId();
  const TBXOBJID b = provingPairB().getObjId();

  // From addresses of their own: each address has a share of the table.
  auto first = connect("127.0.0.2");
  ASSERT_TRUE(first->write(pingFrame(provingPairA(), 1, true, TBXP_FLAG_BIDIR)));
  auto second = connect("127.0.0.3");
  ASSERT_TRUE(second->write(pingFrame(provingPairB(), 2, true, TBXP_FLAG_BIDIR)));
  EXPECT_EQ(args(systemMessages(2)), (std::vector<uint32_t>{1, 2}));
  ASSERT_TRUE(waitFor([&] { return net().proxiedNodeCount() == 2; }));

  // One channel too many: its frame is handled, then it closes.
  auto third = connect("127.0.0.4");
  ASSERT_TRUE(third->write(pingFrame(provingPairA(), 3, true, TBXP_FLAG_BIDIR)));
  EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{3});
  EXPECT_TRUE(third->waitClosed());
  EXPECT_TRUE(log.contains("ACERcvHandler: Too much relayed nodes, not registering this one, but "
                           "packet handled."));
  EXPECT_EQ(net().proxiedNodeCount(), 2u);

  // The node writes B's messages on B's channel.
  bool authSent = true;
  ACERcvHandler::Ref channel = net().bidirChannelFor(b, &authSent);
  ASSERT_TRUE(channel);
  EXPECT_FALSE(authSent);
  net().markBidirAuthSent(b, channel.get());
  ASSERT_TRUE(net().bidirChannelFor(b, &authSent));
  EXPECT_TRUE(authSent);
  auto forB = hopMessage(self(), b, TBXSERVICE_SYSTEM1_CMD_PONG);
  forB->setCommandArg(42);
  pad(*forB, 300, true);
  const std::vector<uint8_t> body = encodeMessage(*forB);
  TBXFrame frame;
  ASSERT_EQ(tbxWriteFrame(body.data(), body.size(), 0, 3, frame), TBXFrameWriteStatus::ok);
  ASSERT_EQ(channel->writeFrame(frame), 0);
  channel.reset();
  std::optional<std::vector<uint8_t>> received = second->readFrame();
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, body);

  // A channel leaves the table when its connection closes.
  first->close();
  EXPECT_TRUE(waitFor([&] { return net().proxiedNodeCount() == 1; }));
  EXPECT_FALSE(net().bidirChannelFor(a));
  EXPECT_TRUE(net().bidirChannelFor(b));
}

TEST_F(Connections, AChannelIsInPlaceBeforeItsFirstFrameIsHandedOver) {
  start();
  const TBXOBJID a = provingPairA().getObjId();
  TBXMessageQueue& queue = *net().sysMsgTask->msg_queue();
  auto peer = connect();
  {
    // While the table is held, the channel cannot be registered, and so the
    // frame cannot be handed over either: an answer would miss the channel.
    ACE_Read_Guard<ACE_RW_Thread_Mutex> held(net().bidirLock);
    ASSERT_TRUE(held.locked());
    ASSERT_TRUE(peer->write(pingFrame(provingPairA(), 1, true, TBXP_FLAG_BIDIR)));
    EXPECT_FALSE(waitFor([&] { return queue.message_count() != 0; }, 1500ms));
  }
  ASSERT_TRUE(waitFor([&] { return queue.message_count() != 0; }));
  EXPECT_TRUE(net().hasChannel(a));
  EXPECT_EQ(args(drain(queue)), std::vector<uint32_t>{1});
}

// A peer in BIDIR mode listens nowhere: each answer must come back on the
// connection its question went out on, the first one on a new connection
// included.
TEST(FreshChannels, APingOnANewChannelIsAnsweredOnIt) {
  NodeSetup setup;
  setup.options.runMessageHandlers = true;
  std::unique_ptr<TamberixNode> node = runJoinedNode(setup);
  const uint16_t port = listeningPort(*node);
  const TBXOBJID a = provingPairA().getObjId();
  constexpr int kPings = 100;
  int answered = 0;
  for (int i = 0; i < kPings; ++i) {
    TLSPeer peer;
    ASSERT_TRUE(peer.connect(port));
    auto ping = hopMessage(a, node->getNodeId(), TBXSERVICE_SYSTEM1_CMD_PING);
    ping->setFlags(ping->getFlags() | MSGFLAG_NONROUTABLE);
    auto nonce = std::make_unique<TBXAuthChunk>();
    nonce->authId = filledId(static_cast<uint8_t>(i), 0x51);
    ping->addChunk(std::move(nonce));
    addProof(*ping, provingPairA(), node->getNodeId());
    ASSERT_TRUE(peer.write(frameMessage(*ping, TBXP_FLAG_BIDIR)));
    std::optional<std::vector<uint8_t>> body = peer.readFrame(10s);
    if (body) {
      TBXMessage answer;
      ASSERT_GE(answer.decodeChunks(body->data(), body->size()), 0);
      auto* auth = dynamic_cast<TBXAuthChunk*>(answer.getChunk("TBXAuthChunk"));
      EXPECT_EQ(answer.getCommand(), TBXSERVICE_SYSTEM1_CMD_PONG);
      if (auth != nullptr && auth->authId == filledId(static_cast<uint8_t>(i), 0x51)) ++answered;
    }
    peer.close();
    // The next connection's channel is then the only one for A.
    ASSERT_TRUE(waitFor([&] { return node->getAceHelper()->proxiedNodeCount() == 0; }));
  }
  EXPECT_EQ(answered, kPings);
}

// Neither one key nor one address takes every place of the channel table.
TEST_F(Connections, EachNodeAndAddressHasAShareOfTheChannels) {
  setup.options.maxRelaySocket = 8;  // two places per address
  start();
  LogCapture log;
  // A third node key (peers prove themselves with 4096-bit keys).
  TempDir keyDir;
  writeFile(keyDir.file("secret.key"), readFile(fixture("rsa/secret4096-2.key")));
  auto c = std::make_unique<TBXRSAPair>(std::wstring(keyDir.path().begin(), keyDir.path().end()),
                                        4096, L"secret.key");
  std::vector<std::unique_ptr<TLSPeer>> peers;
  struct Step {
    const TBXRSAPair* key;
    const char* from;
    bool kept;
  };
  const std::vector<Step> steps = {
      {&provingPairA(), "127.0.0.2", true},
      {&provingPairA(), "127.0.0.3", true},
      {&provingPairA(), "127.0.0.4", false},  // A's share is taken
      {&provingPairB(), "127.0.0.5", true},
      {&provingPairB(), "127.0.0.5", true},
      {c.get(), "127.0.0.5", false},  // the address's share is taken
      {c.get(), "127.0.0.6", true},
  };
  uint32_t arg = 0;
  size_t kept = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(arg);
    peers.push_back(connect(step.from));
    ASSERT_TRUE(peers.back()->write(pingFrame(*step.key, ++arg, true, TBXP_FLAG_BIDIR)));
    EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{arg}) << "handled in every case";
    if (step.kept) {
      ++kept;
      EXPECT_TRUE(waitFor([&] { return net().proxiedNodeCount() == kept; }));
      EXPECT_FALSE(peers.back()->waitClosed(200ms));
    } else {
      EXPECT_TRUE(peers.back()->waitClosed());
      EXPECT_EQ(net().proxiedNodeCount(), kept);
    }
  }
  EXPECT_TRUE(log.contains("holds its share of relayed channels, not registering this one, but "
                           "packet handled."));
  EXPECT_TRUE(net().bidirChannelFor(c->getObjId()));
}

// Each look for a connection that must stay open lasts 1.5 s and begins as
// an earlier close is seen, some 6 s before that connection's own time-out: a
// close seen late on a busy machine still leaves it seconds to spare.
TEST_F(Connections, IdleConnectionsCloseAndChannelsSooner) {
  setup.options.connectTimeout = 12;
  start();
  auto plainPeer = connect();
  auto channelPeer = connect();
  auto busyPeer = connect();
  ASSERT_TRUE(plainPeer->write(pingFrame(provingPairA(), 1)));
  ASSERT_TRUE(channelPeer->write(pingFrame(provingPairB(), 2, true, TBXP_FLAG_BIDIR)));
  ASSERT_TRUE(busyPeer->write(pingFrame(provingPairA(), 3)));
  systemMessages(3);
  EXPECT_EQ(net().proxiedNodeCount(), 1u);

  // The channel goes after half the idle time, the others stay meanwhile.
  EXPECT_TRUE(channelPeer->waitClosed());
  EXPECT_EQ(net().proxiedNodeCount(), 0u);
  EXPECT_FALSE(plainPeer->waitClosed(1500ms));
  // Every complete frame gives a connection its whole idle time again.
  ASSERT_TRUE(busyPeer->write(pingFrame(provingPairA(), 4, false)));
  EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{4});
  EXPECT_TRUE(plainPeer->waitClosed());
  EXPECT_FALSE(busyPeer->waitClosed(1500ms));
  EXPECT_TRUE(busyPeer->waitClosed());
}

TEST_F(Connections, ANodeThatDoesNotRunClosesConnectionsAtOnce) {
  // The network listens, the node is not running (as just before it runs).
  node = std::make_unique<TamberixNode>(setup.options);
  ASSERT_TRUE(net().setupTLS());
  net().startTasks();
  ASSERT_EQ(net().acceptor->open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"),
                                 net().reactor.get()),
            0);
  ACE_INET_Addr bound;
  ASSERT_EQ(net().acceptor->localAddress(bound), 0);
  port = bound.get_port_number();
  LogCapture log;
  TLSPeer peer;
  EXPECT_FALSE(peer.connect(port));
  EXPECT_TRUE(log.waitFor("ACEAcceptor: Not yet started, rejecting incoming connect."));
  EXPECT_EQ(net().nbrIncomingConnections.load(), 0);
}

// A burst of connections, far more than a small listen queue holds, meets a
// node that takes none of them yet (its event loop is behind): the system
// completes and queues every one, so no peer's connect times out as one to a
// node that is gone would.
TEST_F(Connections, ABurstOfConnectionsWaitsForABusyNodeInsteadOfBeingDropped) {
  node = std::make_unique<TamberixNode>(setup.options);
  ACEAcceptor listener(net());
  ASSERT_EQ(listener.listen(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1")), 0);
  ACE_INET_Addr bound;
  ASSERT_EQ(listener.localAddress(bound), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bound.get_port_number());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr size_t kBurst = 400;
  std::vector<int> sockets;
  for (size_t i = 0; i < kBurst; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  auto connected = [&] {
    size_t n = 0;
    for (int fd : sockets) {
      int error = 0;
      socklen_t length = sizeof error;
      if (tbxWaitReady(fd, true, 0) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        ++n;
      }
    }
    return n;
  };
  // A dropped request meets the same full queue each time it is sent again,
  // as nothing takes the connections: it never completes, however long the
  // wait, while queued ones complete however slow the machine.
  waitFor([&] { return connected() == kBurst; });
  EXPECT_EQ(connected(), kBurst);
  for (int fd : sockets) ::close(fd);
}

// ----------------------------------------------------------- hostile peers

// Connections that hold a node's resources without ever completing a frame,
// each from one of ten loopback addresses other than the one well-behaved
// peers use, so that the per-address cap does not stand in the way.
class Crowd {
 public:
  enum class Kind { silentTCP, trickleInRecord, announceAndStop, overTheCap };

  Crowd(Kind kind, size_t count, uint16_t port) {
    for (size_t i = 0; i < count; ++i) {
      const std::string from = "127.0.0." + std::to_string(kind == Kind::overTheCap ? 2 : 2 + i % 10);
      if (kind == Kind::silentTCP) {
        auto& s = silent_.emplace_back(std::make_unique<ACE_SOCK_Stream>());
        ACE_SOCK_Connector connector;
        ACE_INET_Addr local(static_cast<u_short>(0), from.c_str());
        EXPECT_EQ(connector.connect(*s, ACE_INET_Addr(port, "127.0.0.1"), nullptr, local), 0);
        continue;
      }
      auto& peer = tls_.emplace_back(std::make_unique<TLSPeer>());
      const bool connected = peer->connect(port, from.c_str());
      if (kind == Kind::overTheCap) continue;  // refused ones may fail their handshake
      EXPECT_TRUE(connected);
      if (kind == Kind::trickleInRecord) {
        // The header of an application-data record of 16 KiB, then nothing.
        EXPECT_TRUE(peer->writeRaw({0x17, 0x03, 0x03, 0x40, 0x00}));
      } else {
        std::vector<uint8_t> head(TBXNetFrameHeader::kMagic, TBXNetFrameHeader::kMagic + 4);
        for (uint32_t v : {uint32_t(TBXP_VERSION), 0x80000u, 0x80000u, 0u}) {
          for (int b = 0; b < 4; ++b) head.push_back(static_cast<uint8_t>(v >> (8 * b)));
        }
        head.resize(head.size() + 1000, 0x5A);
        EXPECT_TRUE(peer->write(head));
      }
    }
    if (kind == Kind::trickleInRecord) {
      trickler_ = std::thread([this] {
        std::unique_lock<std::mutex> held(lock_);
        // A byte a second on every connection, inside the record.
        while (!stopped_) {
          for (auto& peer : tls_) peer->writeRaw({0x00});
          wake_.wait_for(held, std::chrono::seconds(1));
        }
      });
    }
  }
  ~Crowd() {
    {
      std::lock_guard<std::mutex> held(lock_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (trickler_.joinable()) trickler_.join();
    for (auto& s : silent_) s->close();
  }
  std::vector<std::unique_ptr<TLSPeer>>& tls() { return tls_; }

 private:
  std::vector<std::unique_ptr<ACE_SOCK_Stream>> silent_;
  std::vector<std::unique_ptr<TLSPeer>> tls_;
  std::thread trickler_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

struct HostileCase {
  const char* name;
  Crowd::Kind kind;
  size_t count;
};

class HostilePeers : public Connections, public ::testing::WithParamInterface<HostileCase> {
 protected:
  // A well-behaved peer's handshake and frame, served: how long it took.
  std::chrono::milliseconds serveOne(uint32_t arg) {
    const auto begin = std::chrono::steady_clock::now();
    TLSPeer peer;
    EXPECT_TRUE(peer.connect(port));
    EXPECT_TRUE(peer.write(pingFrame(provingPairA(), arg)));
    EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{arg});
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begin);
  }
};

// A node that waited on a hostile peer would serve the well-behaved one only
// after that peer's handshake time-out (a minute here) or its idle time-out
// (ten minutes), where a sound one serves it at once: the 10-s bound tells
// the two apart even under a sanitizer on two busy cores, and the silent
// crowd stays held while the test looks at it.
TEST_P(HostilePeers, NeitherStallTheNodeNorKeepItsResources) {
  const HostileCase& c = GetParam();
  setup.options.timings.handshakeSeconds = 60;
  if (c.kind == Crowd::Kind::overTheCap) setup.options.maxIncomingPerAddress = 4;
  start();
  serveOne(1);  // what the first connection sets up stays
  const size_t idleDescriptors = openDescriptors();
  const size_t idleResident = residentBytes();
  {
    Crowd crowd(c.kind, c.count, port);
    if (c.kind == Crowd::Kind::overTheCap) {
      EXPECT_TRUE(waitFor([&] { return net().acceptor->refused() == c.count - 4; }));
      EXPECT_EQ(net().acceptor->held(), 4u);
      // The connections beyond the cap were closed at once, the others stay.
      for (size_t i = 4; i < c.count; ++i) EXPECT_TRUE(crowd.tls()[i]->waitClosed());
    } else {
      EXPECT_TRUE(waitFor([&] { return net().acceptor->held() == c.count; }));
    }
    EXPECT_LT(serveOne(2), std::chrono::seconds(10));
    EXPECT_LT(serveOne(3), std::chrono::seconds(10));
  }
  EXPECT_TRUE(waitFor([&] { return net().acceptor->held() == 0; }));
  EXPECT_TRUE(waitFor([&] { return openDescriptors() <= idleDescriptors; }))
      << openDescriptors() << " descriptors open, " << idleDescriptors << " when idle";
  // Freed memory may stay with the allocator; what a crowd held must not.
  // (A sanitizer's allocator keeps what it frees: nothing to measure there.)
  if (!kUnderSanitizer) {
    EXPECT_LT(residentBytes(), idleResident + 16 * 1024 * 1024);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostilePeers,
    ::testing::Values(HostileCase{"silentTCP", Crowd::Kind::silentTCP, 200},
                      HostileCase{"trickleInRecord", Crowd::Kind::trickleInRecord, 50},
                      HostileCase{"announceAndStop", Crowd::Kind::announceAndStop, 50},
                      HostileCase{"overTheCap", Crowd::Kind::overTheCap, 20}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// A full queue holds the connection's frames back in TCP instead of dropping
// them, and the reading thread goes on serving other connections meanwhile.
// Malformed frames of many kinds, from one address and several threads at
// once: each connection is closed, and once the flood stops every place it
// took is given back, so the address is served again.
TEST_F(Connections, AFloodOfMalformedFramesGivesEveryPlaceBack) {
  setup.options.connectTimeout = 5;
  setup.options.maxIncomingPerAddress = 8;
  start();
  const char* from = "127.0.0.7";
  std::vector<std::vector<uint8_t>> bad = {
      rawFrame("TBXQ", TBXP_VERSION, 4, 4, {1, 2, 3, 4}),
      rawFrame("TBXP", 9, 4, 4, {1, 2, 3, 4}),
      rawFrame("TBXP", TBXP_VERSION, 0, 4),
      rawFrame("TBXP", TBXP_VERSION, 0x80001, 4),
      rawFrame("TBXP", TBXP_VERSION, 4, 8, {1, 2, 3, 4}),
      rawFrame("TBXP", TBXP_VERSION, 6, 6, {1, 2, 3, 4, 5, 6}),
      pingFrame(provingPairA(), 1, false),
      pingFrame(provingPairA(), 1, true, TBXP_FLAG_BIDIR),
      {'T', 'B'},
      {},
  };
  std::atomic<size_t> next{0};
  constexpr size_t kConnections = 240;
  // ACE's connectors set up a process-wide lock, unguarded, the first time a
  // thread connects: the threads connect one at a time and flood together.
  std::mutex connecting;
  auto flood = [&] {
    for (size_t i = next++; i < kConnections; i = next++) {
      const size_t kind = i % (bad.size() + 2);
      if (kind == bad.size()) {
        // Not TLS at all.
        ACE_SOCK_Stream s;
        ACE_SOCK_Connector connector;
        ACE_INET_Addr local(static_cast<u_short>(0), from);
        std::unique_lock<std::mutex> one(connecting);
        const bool connected = connector.connect(s, ACE_INET_Addr(port, "127.0.0.1"), nullptr, local) == 0;
        one.unlock();
        if (connected) {
          s.send_n("GET / HTTP/1.0\r\n\r\n", 18);
          s.close();
        }
        continue;
      }
      TLSPeer peer;
      std::unique_lock<std::mutex> one(connecting);
      const bool connected = peer.connect(port, from);
      one.unlock();
      if (!connected) continue;
      if (kind == bad.size() + 1) {
        peer.writeRaw({0x17, 0x03, 0x03, 0x40, 0x00, 1, 2, 3});  // a record cut short
      } else if (!bad[kind].empty()) {
        peer.write(bad[kind]);
      }
      peer.close();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) threads.emplace_back(flood);
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(waitFor([&] { return net().acceptor->held() == 0; }))
      << net().acceptor->held() << " places still held";
  drain(*net().sysMsgTask->msg_queue());
  TLSPeer later;
  ASSERT_TRUE(later.connect(port, from));
  ASSERT_TRUE(later.write(pingFrame(provingPairB(), 9)));
  EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{9});
}

// Peers that finish their handshake and say nothing fill the node; a peer
// that comes then is still served, in the place of the one idle the longest.
// A node that made no room would serve it only once an idle peer's ten
// minutes had passed: the 10-s bound tells the two apart however slow the
// machine.
TEST_F(Connections, AFullNodeMakesRoomForANewPeer) {
  setup.options.maxIncomingConnections = 4;
  start();
  LogCapture log;
  std::vector<std::unique_ptr<TLSPeer>> silent;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    silent.push_back(connect(from));
    ASSERT_TRUE(waitFor([&] { return net().acceptor->held() == silent.size(); }));
  }
  const auto begin = std::chrono::steady_clock::now();
  auto newcomer = connect("127.0.0.6");
  ASSERT_TRUE(newcomer->write(pingFrame(provingPairA(), 5)));
  EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{5});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_TRUE(silent.front()->waitClosed()) << "the one idle the longest";
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->waitClosed(100ms));
  EXPECT_TRUE(log.contains("ACEAcceptor: full, closing the connection idle the longest."));
  EXPECT_EQ(net().acceptor->held(), 4u);
}

TEST_F(Connections, FullQueuesPauseReadingAndLoseNothing) {
  start();
  std::vector<uint8_t> stream;
  constexpr uint32_t kFrames = 40;  // about 4 MiB: twice what the queue holds
  for (uint32_t i = 0; i < kFrames; ++i) {
    auto m = ping(provingPairA(), i, i == 0);
    pad(*m, 5000, false);
    const auto frame = frameMessage(*m);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  auto bulk = connect();
  std::thread writing([&] { EXPECT_TRUE(bulk->write(stream)); });
  TBXMessageQueue& queue = *net().sysMsgTask->msg_queue();
  ASSERT_TRUE(waitFor([&] { return queue.is_full(); }));
  // Served meanwhile, once there is room for one message.
  auto other = connect();
  ASSERT_TRUE(other->write(pingFrame(provingPairB(), 1000)));
  std::vector<uint32_t> got;
  while (got.size() < kFrames + 1) {
    const auto taken = systemMessages(1);
    for (uint32_t arg : args(taken)) got.push_back(arg);
  }
  writing.join();
  std::vector<uint32_t> bulkArgs;
  for (uint32_t arg : got) {
    if (arg != 1000) bulkArgs.push_back(arg);
  }
  std::vector<uint32_t> expected(kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) expected[i] = i;
  EXPECT_EQ(bulkArgs, expected);
  EXPECT_EQ(got.size(), kFrames + 1u);
  EXPECT_EQ(net().statistics().nbrMessagesDroppedInPipe.load(), 0);
}

// A peer that closes while its connection rests for full queues leaves no
// descriptor behind for as long as they stay full, and what it had sent
// still comes, in order.
TEST_F(Connections, APeerClosingWhileItsConnectionRestsLeavesNoDescriptorAndLosesNothing) {
  start();
  TBXMessageQueue& queue = *net().sysMsgTask->msg_queue();
  queue.high_water_mark(1);  // one message fills it
  constexpr uint32_t kFrames = 30;
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < kFrames; ++i) {
    const auto frame = pingFrame(provingPairA(), i, i == 0);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  auto peer = connect();
  ASSERT_TRUE(peer->write(stream));
  ASSERT_TRUE(waitFor([&] { return queue.is_full(); }));
  peer->close();
  EXPECT_TRUE(waitFor([&] { return net().acceptor->held() == 0; }));
  EXPECT_EQ(queue.message_count(), 1u);  // the rest waits in the node meanwhile

  std::vector<uint32_t> got;
  while (got.size() < kFrames) {
    const auto taken = systemMessages(1);
    if (taken.empty()) break;
    for (uint32_t arg : args(taken)) got.push_back(arg);
  }
  std::vector<uint32_t> expected(kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) expected[i] = i;
  EXPECT_EQ(got, expected);
  EXPECT_EQ(net().statistics().nbrMessagesDroppedInPipe.load(), 0);
}

// The ways a node closes a connection of its own accord, from a thread
// other than the one reading it or from its loop's timer.
enum class CloseWay { roomMade, failedWrite, idleTimeOut };

class RestingConnections : public Connections, public ::testing::WithParamInterface<CloseWay> {
 protected:
  // Handlers the node's event loops name, all loops together.
  size_t inLoops() {
    size_t n = net().reactor->size();
    for (const auto& loop : net().moreLoops) n += loop->size();
    return n;
  }
};

// A connection whose frames wait for room in a full queue rests: the loop
// does not watch it meanwhile. Closed then (to make room for a newcomer, by
// a write that fails, at its idle time-out), it still leaves its loop
// through handle_close: its place, its address's share and the process's
// count come back, no loop names it, and the next connection, which takes
// its descriptor's number in the one loop, is served.
TEST_P(RestingConnections, LeaveTheirLoopAndGiveEverythingBack) {
  const CloseWay way = GetParam();
  setup.options.nbrReactorThreads = 1;
  if (way == CloseWay::roomMade) setup.options.maxIncomingConnections = 1;
  if (way == CloseWay::failedWrite) setup.options.timings.writeStallSeconds = 1;
  if (way == CloseWay::idleTimeOut) setup.options.connectTimeout = 2;
  start();
  TBXDescriptorBudget& descriptors = TBXDescriptorBudget::process();
  const size_t idleLoops = inLoops();
  const size_t idleAccepted = descriptors.acceptedNow();
  TBXMessageQueue& queue = *net().sysMsgTask->msg_queue();
  const size_t room = queue.high_water_mark();
  queue.high_water_mark(1);  // the first frame fills it; the second waits

  auto resting = connect("127.0.0.2");
  std::vector<uint8_t> frames = pingFrame(provingPairA(), 1, true, TBXP_FLAG_BIDIR);
  const std::vector<uint8_t> second = pingFrame(provingPairA(), 2, false);
  frames.insert(frames.end(), second.begin(), second.end());
  ASSERT_TRUE(resting->write(frames));
  ASSERT_TRUE(waitFor([&] { return queue.is_full(); }));
  ASSERT_EQ(net().acceptor->held(), 1u);

  std::unique_ptr<TLSPeer> newcomer;
  switch (way) {
    case CloseWay::roomMade:
      newcomer = connect("127.0.0.3");
      break;
    case CloseWay::failedWrite: {
      // The peer reads nothing: once its socket is full, a write waits for
      // it no longer than the stall time, then closes the connection.
      ACERcvHandler::Ref channel = net().bidirChannelFor(provingPairA().getObjId());
      ASSERT_TRUE(channel);
      auto m = hopMessage(self(), provingPairA().getObjId(), TBXSERVICE_SYSTEM1_CMD_PONG);
      pad(*m, 5000, false);
      const std::vector<uint8_t> body = encodeMessage(*m);
      TBXFrame frame;
      ASSERT_EQ(tbxWriteFrame(body.data(), body.size(), 0, 3, frame), TBXFrameWriteStatus::ok);
      int written = 0;
      while (written < 100000 && channel->writeFrame(frame) == 0) ++written;
      EXPECT_TRUE(channel->isClosing()) << written << " frames written";
      break;
    }
    case CloseWay::idleTimeOut:
      break;
  }
  const uint32_t held = way == CloseWay::roomMade ? 1 : 0;
  EXPECT_TRUE(waitFor([&] { return net().acceptor->held() == held; })) << net().acceptor->held();
  EXPECT_EQ(descriptors.acceptedNow(), idleAccepted + held);
  EXPECT_TRUE(waitFor([&] { return inLoops() == idleLoops + held; })) << inLoops() << " handlers";
  EXPECT_TRUE(resting->waitClosed());

  // What the node closes itself, it reads no further: the frame that
  // waited in its reader goes with it.
  queue.high_water_mark(room);
  EXPECT_EQ(args(drain(queue)), std::vector<uint32_t>{1});
  auto next = connect("127.0.0.2");
  ASSERT_TRUE(next->write(pingFrame(provingPairB(), 3)));
  EXPECT_EQ(args(systemMessages(1)), std::vector<uint32_t>{3});
}

INSTANTIATE_TEST_SUITE_P(Table, RestingConnections,
                         ::testing::Values(CloseWay::roomMade, CloseWay::failedWrite, CloseWay::idleTimeOut),
                         [](const ::testing::TestParamInfo<CloseWay>& info) {
                           switch (info.param) {
                             case CloseWay::roomMade: return std::string("roomMade");
                             case CloseWay::failedWrite: return std::string("failedWrite");
                             case CloseWay::idleTimeOut: return std::string("idleTimeOut");
                           }
                           return std::string();
                         });

TEST_F(Connections, ASilentConnectionIsClosedAtTheHandshakeDeadline) {
  setup.options.timings.handshakeSeconds = 1;
  start();
  ACE_SOCK_Stream silent;
  ACE_SOCK_Connector connector;
  ASSERT_EQ(connector.connect(silent, ACE_INET_Addr(port, "127.0.0.1")), 0);
  ASSERT_TRUE(waitFor([&] { return net().acceptor->held() == 1; }));
  EXPECT_TRUE(waitFor([&] { return net().acceptor->held() == 0; }));
  char byte = 0;
  ACE_Time_Value wait(30);
  EXPECT_EQ(silent.recv(&byte, 1, &wait), 0);  // closed by the node
  EXPECT_EQ(net().nbrIncomingConnections.load(), 0);
}

// A node whose process runs out of descriptors rests its listening socket
// instead of spinning on it, and serves again once descriptors come back.
TEST(DescriptorLimit, ANodeOutOfDescriptorsNeitherSpinsNorStopsServing) {
  NodeSetup setup(4096);
  ChildProcess child(programPath("tbxnode"),
                     {"--dir", setup.dir(), "--max-descriptors", "64", "--log-level", "error"});
  const auto text = child.readLine();
  ASSERT_TRUE(text.has_value()) << child.errorOutput();
  const uint16_t port = static_cast<uint16_t>(std::stoul(text->substr(text->rfind(':') + 1)));

  std::vector<std::unique_ptr<ACE_SOCK_Stream>> crowd;
  for (int i = 0; i < 80; ++i) {
    auto& s = crowd.emplace_back(std::make_unique<ACE_SOCK_Stream>());
    ACE_SOCK_Connector connector;
    const std::string from = "127.0.0." + std::to_string(2 + i % 4);
    ACE_INET_Addr local(static_cast<u_short>(0), from.c_str());
    ASSERT_EQ(connector.connect(*s, ACE_INET_Addr(port, "127.0.0.1"), nullptr, local), 0);
  }
  // Out of descriptors for connections: the top ones are kept for the node's
  // own files.
  ASSERT_TRUE(waitFor([&] { return child.errorOutput().find("accept") != std::string::npos; }))
      << child.errorOutput();
  // A measuring window, not a synchronisation: a spinning node would use
  // about two processor seconds here.
  const double before = cpuSeconds(child.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(cpuSeconds(child.pid()) - before, 0.5);

  // Out of descriptors, the node still serves a newcomer: a silent
  // connection gives its descriptor up.
  {
    TLSPeer newcomer;
    EXPECT_TRUE(newcomer.connect(port));
  }
  for (auto& s : crowd) s->close();
  TLSPeer peer;
  EXPECT_TRUE(peer.connect(port));
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(child.signal(SIGTERM));
  EXPECT_EQ(child.wait(), 0);
  // One line for the run of errors, not one per event.
  const std::string errors = child.errorOutput();
  EXPECT_LE(occurrences(errors, "ACEAcceptor: accept"), 3u) << errors.substr(0, 2000);
}

// The file's identity: a new one for every save, which writes a fresh file
// and renames it over the old one; 0 when there is none.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A node whose connections, held by peers that never say a word, would take
// every descriptor of its process: its own files still find one. It keeps
// serving the peers that speak meanwhile, and logs the shortage once for the
// whole run, not once per newcomer.
TEST(DescriptorLimit, ANodeWhoseConnectionsTakeEveryDescriptorStillWritesItsFiles) {
  NodeSetup setup(4096, 2);
  // A node it knows of gives its store something to write at once.
  const std::string known = filledId(0x11, 0x22).toString() + ":127.0.0.1:5555";
  ChildProcess child(programPath("tbxnode"),
                     {"--dir", setup.dir(), "--joined", "--short-periods", "--persist-seconds", "1",
                      "--known", known, "--max-descriptors", "128", "--log-level", "notice"});
  const auto text = child.readLine();
  ASSERT_TRUE(text.has_value()) << child.errorOutput();
  const uint16_t port = static_cast<uint16_t>(std::stoul(text->substr(text->rfind(':') + 1)));
  TBXOBJID id;
  ASSERT_TRUE(id.fromString(text->substr(0, 40)));
  const std::string datastore = setup.file("datastore.bin");
  ASSERT_TRUE(waitFor([&] { return inodeOf(datastore) != 0; })) << "the first cycle writes it";

  // 200 connections from 64 addresses, each silent once its handshake is
  // done; the node closes the idlest to take the next.
  std::vector<std::unique_ptr<TLSPeer>> silent;
  auto another = [&] {
    const std::string from = "127.0.0." + std::to_string(2 + silent.size() % 64);
    silent.push_back(std::make_unique<TLSPeer>());
    return silent.back()->connect(port, from.c_str());
  };
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(another()) << i;
  ASSERT_TRUE(waitFor([&] { return child.errorOutput().find("ACEAcceptor: accept") != std::string::npos; }))
      << child.errorOutput();

  // Peers that speak come and go, and silent ones take their places once
  // they are gone: each is answered.
  auto speak = [&](TLSPeer& peer, const TBXRSAPair& pair, const std::string& from) {
    ASSERT_TRUE(peer.connect(port, from.c_str()));
    ASSERT_TRUE(peer.write(
        frameMessage(*neighbourMessage(pair, id, TBXSERVICE_SYSTEM1_CMD_PING), TBXP_FLAG_BIDIR)));
    EXPECT_TRUE(peer.readCommand(TBXSERVICE_SYSTEM1_CMD_PONG)) << from;
  };
  for (int round = 0; round < 5; ++round) {
    TLSPeer speaker;
    speak(speaker, provingPairA(), "127.0.0." + std::to_string(100 + round));
    speaker.endWriting();
    ASSERT_TRUE(speaker.waitClosed());
    ASSERT_TRUE(another());
  }
  // One more, a node it has not met, stays: the store changes, and a cycle
  // writes it while connections hold every descriptor they may.
  const ino_t before = inodeOf(datastore);
  const auto newcomer = fixtureKeyPair(4096, 3);
  TLSPeer staying;
  speak(staying, *newcomer, "127.0.0.110");
  ASSERT_TRUE(waitFor([&] {
    return inodeOf(datastore) != before ||
           child.errorOutput().find("could not be written") != std::string::npos;
  }));
  EXPECT_NE(inodeOf(datastore), before);
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(child.signal(SIGTERM));
  EXPECT_EQ(child.wait(), 0);

  const std::string log = child.errorOutput();
  EXPECT_EQ(log.find("could not be written"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("unusable"), std::string::npos) << log.substr(0, 4000);  // the root CA
  EXPECT_LE(occurrences(log, "ACEAcceptor: accept"), 2u) << log.substr(0, 4000);
}

TEST(TwoNodes, EachNodeReceivesOnItsOwnConnections) {
  NodeSetup setupA;
  NodeSetup setupB(2048);
  setupB.options.maxRelaySocket = 0;  // B relays nobody
  TamberixNode a(setupA.options);
  TamberixNode b(setupB.options);
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  // The contexts hold nothing of a node's own: the process has one pair.
  ASSERT_EQ(a.getAceHelper()->serverSSLContext(), b.getAceHelper()->serverSSLContext());

  auto send = [](TamberixNode& to, uint32_t arg) {
    auto peer = std::make_unique<TLSPeer>();
    EXPECT_TRUE(peer->connect(listeningPort(to)));
    auto m = hopMessage(provingPairA().getObjId(), to.getNodeId(), TBXSERVICE_SYSTEM1_CMD_PING);
    m->setCommandArg(arg);
    addProof(*m, provingPairA(), to.getNodeId());
    EXPECT_TRUE(peer->write(frameMessage(*m, TBXP_FLAG_BIDIR)));
    return peer;
  };
  auto toA = send(a, 10);
  auto toB = send(b, 20);
  for (auto [n, arg] : {std::pair<TamberixNode*, uint32_t>{&a, 10}, {&b, 20}}) {
    TBXMessageQueue& queue = *n->getAceHelper()->sysMsgTask->msg_queue();
    ASSERT_TRUE(waitFor([&] { return queue.message_count() == 1; }));
    auto got = drain(queue);
    EXPECT_EQ(got[0].message->getCommandArg(), arg);
    EXPECT_EQ(n->getAceHelper()->nbrIncomingConnections.load(), 1);
    EXPECT_EQ(n->getAceHelper()->statistics().nbrMessagesReceived.load(), 1u);
  }
  // Each node's own bound: A keeps the channel, B closes it.
  EXPECT_TRUE(waitFor([&] { return a.getAceHelper()->proxiedNodeCount() == 1; }));
  EXPECT_TRUE(toB->waitClosed());
  EXPECT_EQ(b.getAceHelper()->proxiedNodeCount(), 0u);

  // Stopping one node closes its connections and leaves the other serving.
  a.shutdown();
  EXPECT_TRUE(toA->waitClosed());
  auto again = send(b, 21);
  TBXMessageQueue& queue = *b.getAceHelper()->sysMsgTask->msg_queue();
  ASSERT_TRUE(waitFor([&] { return queue.message_count() == 1; }));
  EXPECT_EQ(drain(queue)[0].message->getCommandArg(), 21u);
}

}  // namespace
