// The node facade: lifecycle, services and timers, the message entry with its
// priorities and queues, publishing, fetching and node texts. Nodes listen on
// 127.0.0.1; messages for the network are captured at the send task's queues,
// which no send thread empties here.
#include "tamberixnode.h"

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Timer_Queue.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "acehelper.h"
#include "cert.h"
#include "dirobjects.h"
#include "dirobjectschunk.h"
#include "message.h"
#include "objectstore.h"
#include "router.h"
#include "rsapair.h"
#include "servicehandler.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/queues.h"
#include "support/tlspeer.h"
#include "support/testutil.h"
#include "syschunk.h"
#include "tlscontext.h"

using namespace tbxtest;

namespace {

// The service name that the system service's messages carry.
const std::string kSystem = TBXServiceDefChunk::kSystemService;

// Every byte is set to fill and then byte 0 to first; for example idOf(0x21, 0x99) is 0x99
// followed by 0x21 bytes.
TBXOBJID idOf(uint8_t fill, uint8_t first = 0) {
  TBXOBJID id;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = fill;
  id[0] = first;
  return id;
}

// Counts its live instances, so a test sees a message freed.
class CountedMessage : public TBXMessage {
 public:
  // Atomic, since messages may be freed on the node's own threads.
  static std::atomic<int> alive;
  // With a service chunk: a system message of that command and size estimate.
  explicit CountedMessage(uint32_t command = 0, uint32_t size = kBaseSize) {
    ++alive;
    setDefaults();
    setCommand(command);
    setSize(size);
  }
  ~CountedMessage() override { --alive; }
};

// A remote PING too large for a second one to fit the ping queue (16 KiB).
CountedMessage* bigPing() { return new CountedMessage(8, 20000); }
std::atomic<int> CountedMessage::alive{0};

// A publishable object; carried key bytes make its size estimate grow.
class PublishedObject : public TBXOBJIDListDirectoryObject {
 public:
  // Filling the public key with keyBytes filler bytes enlarges the size estimate without a real
  // key.
  PublishedObject(const TBXOBJID& id, uint64_t version, size_t keyBytes = 0) {
    setObjId(id);
    setVersion(version);
    setPublishable(true);
    signatureRequired = false;  // stored unsigned in these tests
    publicKey.assign(keyBytes, 'k');
  }
};

TBXDirectoryObjectPtr makeObject(const TBXOBJID& id, uint64_t version, size_t keyBytes = 0) {
  return TBXDirectoryObjectPtr::adopt(new PublishedObject(id, version, keyBytes));
}

// Takes blocks out of a queue on a thread of its own while a test fills it
// past its water mark (standing in for the send threads).
class Collector {
 public:
  // The thread waits at most 20 ms per dequeue, so it sees stop_ within about 20 ms; a time-out
  // returns -1 and the loop simply retries.
  explicit Collector(TBXMessageQueue& queue)
      : queue_(queue), thread_([this] {
          while (!stop_) {
            ACE_Message_Block* block = nullptr;
            ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(0, 20000);
            if (queue_.dequeue_head(block, &deadline) == -1) continue;
            // Only the thread writes taken_ until finish() has joined it.
            taken_.push_back(take(block));
          }
        }) {}
  // Everything taken, once the queue is empty.
  std::vector<Taken> finish() {
    // Called once every block has been queued: waiting for an empty queue, then joining, ensures
    // no block is left and the thread no longer touches taken_ when it is moved out.
    waitFor([this] { return queue_.is_empty(); });
    stop_ = true;
    thread_.join();
    return std::move(taken_);
  }

 private:
  TBXMessageQueue& queue_;
  std::atomic<bool> stop_{false};
  std::vector<Taken> taken_;
  std::thread thread_;
};

// A service that records what the node asks of it.
class RecordingService : public TBXServiceHandler {
 public:
  RecordingService(const std::string& name, TamberixNode& node, bool initResult = true,
                   std::vector<std::string>* finished = nullptr)
      : TBXServiceHandler(name, node), initResult_(initResult), finished_(finished) {}

  // onInit, when set, decides the init result; otherwise the constructor's value does.
  bool init() override { return onInit ? onInit(*this) : initResult_; }
  bool finish() override {
    // Records the finish order when a list is given.
    if (finished_) finished_->push_back(getName());
    return true;
  }
  bool handleMessage(TBXMessage&, bool&) override { return true; }
  // The expiry count and data are stored before onTimer runs, so onTimer sees the current count;
  // the return value decides whether the timer keeps running.
  bool handleTimer(void* data) override {
    const int n = ++expiries;
    lastData = data;
    return onTimer ? onTimer(n) : true;
  }
  std::string getXMLInfoString() override { return fragment; }

  std::function<bool(RecordingService&)> onInit;
  std::function<bool(int)> onTimer;
  std::atomic<int> expiries{0};
  std::atomic<void*> lastData{nullptr};
  // Returned as the service's XML fragment.
  std::string fragment = "<Service/>";

 private:
  bool initResult_;
  std::vector<std::string>* finished_;
};

class NodeTest : public NodeFixture {
 protected:
  // Without send threads, messages for the network stay in the send task's queues for drain() to
  // take.
  NodeTest() { withoutSendThreads(); }
  // node belongs to the fixture base and services to this class, so without this reset the
  // services would be destroyed while the node still holds them.
  ~NodeTest() override { node.reset(); }  // before the services it calls
  void start(bool joined = false) {
    setup.options.startJoined = joined;
    // The node is started with startJoined taken from the argument.
    startNode(true);
  }
  // A service that lives until the node is gone.
  RecordingService& service(const std::string& name, bool initResult = true,
                            std::vector<std::string>* finished = nullptr) {
    // Each service sits behind its own unique_ptr, so the returned reference stays valid as the
    // vector grows.
    services.push_back(std::make_unique<RecordingService>(name, *node, initResult, finished));
    return *services.back();
  }

  std::vector<std::unique_ptr<RecordingService>> services;
};

// ---------------------------------------------------------------- lifecycle

TEST_F(NodeTest, ConstructionLoadsTheKeyAndBuildsStoreRouterAndNetwork) {
  // Construction alone, without run().
  node = std::make_unique<TamberixNode>(setup.options, clock);
  EXPECT_EQ(node->getNodeId(), fixtureKeyPair(1024)->getObjId());
  ASSERT_NE(node->getObjectStore(), nullptr);
  EXPECT_EQ(store().getLocalId(), node->getNodeId());
  EXPECT_EQ(&store().getClock(), &clock);
  ASSERT_NE(node->getRouter(), nullptr);
  EXPECT_EQ(router().getLocal(), node->getNodeId());
  ASSERT_NE(node->getAceHelper(), nullptr);
  EXPECT_FALSE(node->getSessionKey().isNull());
  EXPECT_FALSE(node->isRunning());
  EXPECT_EQ(node->getUptime(), 0u);
  // Construction already writes this file into the private data directory.
  EXPECT_EQ(hex(readFile(setup.file(".kvdonotshare"))),
            hex(std::vector<uint8_t>({'0', '.', '4', '.', '4', '4', '-', 'm', 'i', 'r', 'r', 'o',
                                      '-', 'c', 'a', 's', 't', 'a', 'n', 'e', '-', 'l', 'i', 'n',
                                      'u', 'x', '-', 'x', '8', '6'})));
  // A constructed node that was never shut down is not reset again.
  EXPECT_FALSE(node->reset());
}

TEST(NodeKeyTest, ANodeWithoutKeyMakesOneAndKeepsItPrivate) {
  NodeSetup setup(0);
  TamberixNode node(setup.options);
  struct stat st {};
  ASSERT_EQ(stat(setup.file("secret.key").c_str(), &st), 0);
  // The key file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading the written file back gives the same id, so the file holds the key in use.
  TBXRSAPair reread(setup.options.privateDataDir, 1024, L"secret.key");
  EXPECT_EQ(reread.getObjId(), node.getNodeId());
}

TEST(NodeKeyTest, TwoNodesNeverRunOnOnePrivateDataDirectory) {
  NodeSetup setup;
  // The first node holds the directory until it is destroyed.
  auto first = std::make_unique<TamberixNode>(setup.options);
  try {
    TamberixNode second(setup.options);
    ADD_FAILURE() << "a second node took the directory";
  } catch (const std::runtime_error& e) {
    // The error names the directory that is taken.
    EXPECT_NE(std::string(e.what()).find(setup.dir()), std::string::npos) << e.what();
  }
  // Also with a key from elsewhere: the state files would still be shared.
  EXPECT_THROW(TamberixNode(setup.options, [] { return fixtureKeyPair(1024); }, 7), std::runtime_error);
  first.reset();
  // Once the first node is gone, a new node can take the directory.
  TamberixNode again(setup.options);
  EXPECT_FALSE(again.getNodeId().isNull());
}

TEST(NodeKeyTest, ANodeFromAKeyInMemoryReadsAndWritesNoKeyFile) {
  NodeSetup setup(0);
  const std::vector<uint8_t> bytes = readFile(fixture("rsa/secret1024.key"));
  const TBXOBJID expected = TBXRSAPair(bytes).getObjId();
  int made = 0;
  // The key comes from a factory, called exactly once, and no key file is written.
  TamberixNode node(
      setup.options,
      [&] {
        ++made;
        return std::make_unique<TBXRSAPair>(bytes);
      },
      7);
  EXPECT_EQ(node.getNodeId(), expected);
  struct stat st {};
  EXPECT_NE(stat(setup.file("secret.key").c_str(), &st), 0);
  EXPECT_EQ(made, 1);
  // Bytes that are not a key make the TBXRSAPair constructor throw invalid_argument.
  EXPECT_THROW(TBXRSAPair(std::vector<uint8_t>{1, 2, 3}), std::invalid_argument);
}

TEST_F(NodeTest, RunListensAndCountsIncomingConnections) {
  LogCapture log;
  start();
  EXPECT_TRUE(node->isRunning());
  // A second run on a running node returns false.
  EXPECT_FALSE(node->run());
  // The configured port is 0 on these nodes, so the system chooses the one checked here.
  const uint16_t port = listeningPort(*node);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(log.contains("Korvantel core library 0.4.44-mirro-castane-linux-x86, ACE "));
  // The port announced is the one the system chose.
  EXPECT_TRUE(log.contains("Started Node **************** on 127.0.0.1:" + std::to_string(port) +
                           ".(PID="));

  // A connection counts once its TLS handshake is done.
  TLSPeer peer;
  // The counter moves only after the handshake, hence the wait.
  ASSERT_TRUE(peer.connect(port));
  EXPECT_TRUE(waitFor([&] { return net().nbrIncomingConnections.load() == 1; }));
}

TEST_F(NodeTest, ShutdownFreesTheComponentsAndAResetNodeRunsAgain) {
  LogCapture log;
  start();
  const TBXOBJID id = self();
  node->shutdown();
  // After shutdown every component getter returns null.
  EXPECT_FALSE(node->isRunning());
  EXPECT_EQ(node->getAceHelper(), nullptr);
  EXPECT_EQ(node->getObjectStore(), nullptr);
  EXPECT_EQ(node->getRouter(), nullptr);
  EXPECT_EQ(node->getCryptoInfo(), nullptr);
  EXPECT_TRUE(log.has(LM_NOTICE, "Stopping Node."));
  EXPECT_TRUE(log.has(LM_NOTICE, "Stopped Node."));
  // A shut-down node does not run again until reset.
  EXPECT_FALSE(node->run());
  node->shutdown();  // nothing left to stop

  // reset() rebuilds the components and reads the key again, so the id is unchanged and run
  // succeeds.
  ASSERT_TRUE(node->reset());
  EXPECT_EQ(node->getNodeId(), id);  // the key is read again
  EXPECT_TRUE(node->run());
  EXPECT_NE(listeningPort(*node), 0);
}

TEST_F(NodeTest, AMissingRootCertificateStopsRunBeforeAnyTaskStarts) {
  setup.options.rootCAFile = L"/nonexistent/root.cer";
  LogCapture log;
  node = std::make_unique<TamberixNode>(setup.options, clock);
  // The root certificate is loaded before any task starts, so the datastore is never loaded.
  EXPECT_FALSE(node->run());
  EXPECT_FALSE(node->isRunning());
  EXPECT_FALSE(net().processTask->datastoreLoaded());
  EXPECT_TRUE(log.contains("cannot load the root CA"));
}

TEST_F(NodeTest, ANodeWhoseTLSContextsCannotBeSetUpDoesNotStart) {
  node = std::make_unique<TamberixNode>(setup.options, clock);
  // A context that already has its mode refuses the set-up; the node is
  // given that pair in place of the process's own.
  TBXTLSContexts refused;
  ASSERT_TRUE(tbxConfigureTLSContext(*refused.server(), TBXTLSRole::server));
  LogCapture log;
  EXPECT_FALSE(refused.setup());
  // The network now points at the local refused pair in place of the process's own.
  net().tlsContexts = &refused;
  EXPECT_FALSE(node->run());
  EXPECT_FALSE(node->isRunning());
  EXPECT_TRUE(log.has(LM_CRITICAL,
                      "TamberixNode: the TLS contexts cannot be set up, the node does not start."));
  EXPECT_TRUE(log.contains("TBXTLSContext: the server context refused its mode"));
  // No task start is logged: the TLS check comes first.
  EXPECT_FALSE(log.contains("ACEHelper: starting"));
  EXPECT_FALSE(net().processTask->datastoreLoaded());
  EXPECT_EQ(listeningPort(*node), 0);
  // Reset here, while refused is still alive; at the end of the test refused would be destroyed
  // before the fixture releases the node.
  node.reset();
}

TEST_F(NodeTest, TheNetworkStartsAndStopsItsTasksInOrder) {
  LogCapture log;
  start();
  node->shutdown();
  std::vector<std::string> steps;
  for (const auto& record : log.records()) {
    // The first 11 characters are the ACEHelper prefix; rfind at position 0 tests for that prefix.
    if (record.text.rfind("ACEHelper: ", 0) == 0) steps.push_back(record.text.substr(11));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "starting the reactor task.\n",
                       "starting the system message task.\n",
                       "starting the service message task.\n",
                       "starting the send task.\n",
                       "starting the process task.\n",
                       "starting the statistics task.\n",
                       "cancelling the process task.\n",
                       "closing the acceptor.\n",
                       "closing the message task queues.\n",
                       "flushing the send queues.\n",
                       "telling the back pointers.\n",
                       "queueing the stop markers.\n",
                       "waiting for the process and message tasks.\n",
                       "sending the going-offline notices.\n",
                       "stopping the send task.\n",
                       "stopping the statistics task.\n",
                       "stopping the reactor.\n",
                   }));
}

TEST_F(NodeTest, AnAddressInUseFailsRunAndStopsTheTasksAndRunCanBeRetried) {
  ACE_SOCK_Acceptor holder;
  // Port 0 on the loopback lets the system choose a free port, which holder then keeps bound.
  ASSERT_EQ(holder.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1")), 0);
  ACE_INET_Addr taken;
  holder.get_local_addr(taken);
  // The node is told to listen on that held port, so binding fails in run.
  setup.options.tcpPort = taken.get_port_number();
  LogCapture log;
  node = std::make_unique<TamberixNode>(setup.options, clock);
  EXPECT_FALSE(node->run());
  EXPECT_FALSE(node->isRunning());
  EXPECT_TRUE(log.contains("TBXMainAcceptor"));
  // The network that ran was stopped and a fresh one waits.
  ASSERT_NE(node->getAceHelper(), nullptr);
  // A fresh network is in place, with the datastore not yet loaded.
  EXPECT_FALSE(net().processTask->datastoreLoaded());

  holder.close();
  // With the port freed, run succeeds on the same node.
  EXPECT_TRUE(node->run());
  EXPECT_EQ(listeningPort(*node), taken.get_port_number());
}

TEST_F(NodeTest, TheDatastoreIsLoadedBeforeTheNodeListens) {
  const TBXOBJID nodeId = fixtureKeyPair(1024)->getObjId();
  const TBXOBJID known = idOf(0x42, 0x10);
  {
    // The scope destroys the earlier store before the node loads the file it wrote.
    TBXObjectStore previous(nodeId, clock);
    ASSERT_TRUE(previous.addNode(known, TBXIPv4(0x7F000001, 4242), true, true));
    ASSERT_TRUE(previous.persist(setup.options.privateDataDir + L"/datastore.bin"));
  }
  start();
  EXPECT_TRUE(net().processTask->datastoreLoaded());
  TBXIPv4 address;
  bool valid = false;
  // The known node is found after start, so it came from the file.
  EXPECT_TRUE(store().getNodeInfo(known, address, valid));
  EXPECT_EQ(address, TBXIPv4(0x7F000001, 4242));
}

TEST_F(NodeTest, OnlyTheRootCertificateIsTrustedAsItIs) {
  const std::wstring root = setup.options.rootCAFile;
  const std::wstring stranger = setup.options.privateDataDir + L"/stranger.cer";
  ASSERT_TRUE(TBXX509Cert::generateSelfSignedCert(stranger, fixtureKeyPair(2048)->secretKey(),
                                                  "Stranger"));
  node = std::make_unique<TamberixNode>(setup.options, clock);
  // Before the root CA is loaded nothing can be added as a CA.
  EXPECT_FALSE(node->addCA(stranger));
  EXPECT_FALSE(node->addCA(root));
  ASSERT_TRUE(node->run());
  // After run only the root certificate itself is accepted as a CA.
  EXPECT_FALSE(node->addCA(stranger));
  EXPECT_TRUE(node->addCA(root));
  // A path that does not exist throws rather than returning false.
  EXPECT_THROW(node->addCA(L"/nonexistent.cer"), std::invalid_argument);
}

TEST_F(NodeTest, AStartedJoinedNodeCountsAsJoined) {
  start(true);
  EXPECT_TRUE(node->initComplete());
  // A node started joined records its join time as the clock's current time.
  EXPECT_EQ(net().sysMsgTask->getJoinTime(), clock.now());
}

TEST_F(NodeTest, UptimeAndFirewallFollowTheNodesClock) {
  start();
  EXPECT_FALSE(node->initComplete());
  // The manual clock drives uptime: advancing 480 gives 480.
  clock.advance(480);
  EXPECT_EQ(node->getUptime(), 480u);
  EXPECT_FALSE(node->seemsFirewalled());
  clock.advance(1);
  // With no incoming connection in this test, the node seems firewalled from 481 on, not at 480.
  EXPECT_TRUE(node->seemsFirewalled());
}

TEST(TwoNodesTest, NodesInOneProcessShareNoState) {
  NodeSetup setupA;
  NodeSetup setupB(2048);
  // Clocks far apart show that each store reads only its own node's clock.
  TBXManualClock clockA(1'000);
  TBXManualClock clockB(2'000'000);
  TamberixNode a(setupA.options, clockA);
  TamberixNode b(setupB.options, clockB);
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(b.run());
  EXPECT_NE(a.getNodeId(), b.getNodeId());
  EXPECT_NE(listeningPort(a), listeningPort(b));
  EXPECT_NE(a.getAceHelper()->reactor.get(), b.getAceHelper()->reactor.get());
  EXPECT_NE(a.getObjectStore(), b.getObjectStore());
  EXPECT_EQ(a.getObjectStore()->getTime(), 1'000);
  EXPECT_EQ(b.getObjectStore()->getTime(), 2'000'000);

  // The limit set on a changes only a; b keeps 0 for both directions.
  a.setSpeedLimit(64, 32);
  EXPECT_EQ(a.getULSpeedLimit(), 64.0f);
  EXPECT_EQ(b.getULSpeedLimit(), 0.0f);
  EXPECT_EQ(b.getDLSpeedLimit(), 0.0f);

  const TBXOBJID other = idOf(0x33, 0x44);
  // A node text line reads id:address:port and ends with a newline.
  EXPECT_TRUE(a.manualAddNode(other.toString() + ":127.0.0.1:4000\n"));
  EXPECT_EQ(a.getObjectStore()->getNbrNodes(), 1u);
  EXPECT_EQ(b.getObjectStore()->getNbrNodes(), 0u);

  // a is shut down before the test ends, which finishes and forgets ticking before ticking is
  // destroyed.
  RecordingService ticking("Ticking", a);
  ASSERT_TRUE(a.registerHandler(&ticking));
  ASSERT_TRUE(a.setTimer(&ticking, 1, nullptr));
  // The timer sits only in a's timeout handler.
  EXPECT_EQ(a.getAceHelper()->timeoutHandler.activeTimers(), 1u);
  EXPECT_EQ(b.getAceHelper()->timeoutHandler.activeTimers(), 0u);
  EXPECT_EQ(b.getHandlerFor("Ticking"), nullptr);
  EXPECT_TRUE(waitFor([&] { return ticking.expiries.load() >= 1; }));

  // Joining a leaves b not joined.
  a.getAceHelper()->sysMsgTask->setJoined();
  EXPECT_TRUE(a.initComplete());
  EXPECT_FALSE(b.initComplete());
  a.shutdown();
  EXPECT_TRUE(b.isRunning());
  EXPECT_NE(listeningPort(b), 0);
}

// ---------------------------------------------------------- services, timers

TEST_F(NodeTest, ServicesRegisterOnceAndAFailedInitUndoesTheRegistration) {
  node = std::make_unique<TamberixNode>(setup.options, clock);
  LogCapture log;
  RecordingService& first = service("TamberixFileShare1.0");
  RecordingService& second = service("TamberixFileShare1.0");
  RecordingService& refusing = service("Refusing", false);
  // A null handler is refused.
  EXPECT_FALSE(node->registerHandler(nullptr));
  EXPECT_TRUE(node->registerHandler(&first));
  EXPECT_TRUE(log.has(LM_INFO, "Service TamberixFileShare1.0 registered."));
  // A second service of a registered name is refused and the first one stays.
  EXPECT_FALSE(node->registerHandler(&second));
  EXPECT_EQ(node->getHandlerFor("TamberixFileShare1.0"), &first);
  // A service whose init returns false is not left registered.
  EXPECT_FALSE(node->registerHandler(&refusing));
  EXPECT_EQ(node->getHandlerFor("Refusing"), nullptr);
  EXPECT_EQ(node->getHandlerFor("Nobody"), nullptr);
}

TEST_F(NodeTest, ShutdownFinishesServicesInNameOrderAndForgetsThem) {
  start();
  std::vector<std::string> finished;
  RecordingService& b = service("B", true, &finished);
  RecordingService& a = service("A", true, &finished);
  RecordingService& c = service("C", true, &finished);
  // Registration order B, A, C differs from the finish order checked below.
  for (auto* s : {&b, &a, &c}) ASSERT_TRUE(node->registerHandler(s));
  node->shutdown();
  EXPECT_EQ(finished, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(node->getHandlerFor("A"), nullptr);
}

TEST_F(NodeTest, SetTimerRefusesNoServiceAndZeroSeconds) {
  node = std::make_unique<TamberixNode>(setup.options, clock);
  RecordingService& s = service("S");
  // A null service and zero seconds are both refused; the node need not be running for a timer to
  // be set.
  EXPECT_FALSE(node->setTimer(nullptr, 10, nullptr));
  EXPECT_FALSE(node->setTimer(&s, 0, nullptr));
  EXPECT_TRUE(node->setTimer(&s, 10, nullptr));
  EXPECT_EQ(net().timeoutHandler.activeTimers(), 1u);
}

TEST_F(NodeTest, ARepeatingTimerFiresUntilItsServiceAnswersFalse) {
  start();
  int tag = 7;
  RecordingService& s = service("S");
  // true at expiries 1 and 2, false at 3, so exactly three expiries run before the timer ends.
  s.onTimer = [](int n) { return n < 3; };
  ASSERT_TRUE(node->registerHandler(&s));
  ASSERT_TRUE(node->setTimer(&s, 1, &tag));
  EXPECT_TRUE(waitFor([&] { return net().timeoutHandler.activeTimers() == 0; }));
  EXPECT_EQ(s.expiries.load(), 3);
  EXPECT_EQ(s.lastData.load(), &tag);
  // The ended timer left the reactor's timer queue as well as the handler.
  EXPECT_TRUE(net().reactor->timer_queue()->is_empty());
}

// A service timer set before run, then an address that cannot be bound: run
// returns at once (no thread had started), and runs once the address is free.
TEST_F(NodeTest, ARunThatCannotListenReturnsEvenWithATimerSet) {
  ACE_SOCK_Acceptor holder;
  ASSERT_EQ(holder.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1")), 0);
  ACE_INET_Addr held;
  ASSERT_EQ(holder.get_local_addr(held), 0);
  setup.options.tcpPort = held.get_port_number();
  node = std::make_unique<TamberixNode>(setup.options, clock);
  RecordingService& s = service("Early");
  ASSERT_TRUE(node->registerHandler(&s));
  ASSERT_TRUE(node->setTimer(&s, 1, nullptr));
  // Three attempts must each return false within 30 s while the port is held.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto running = std::async(std::launch::async, [this] { return node->run(); });
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(running.get());
  }
  holder.close();
  EXPECT_TRUE(node->run());
  EXPECT_EQ(listeningPort(*node), held.get_port_number());
  // The timer set before run fires once the node is running.
  EXPECT_TRUE(waitFor([&] { return s.expiries.load() > 0; }));
}

TEST_F(NodeTest, ATimerSetDuringAFailedInitEndsAtItsFirstExpiry) {
  start();
  RecordingService& s = service("Leaving");
  // Sets a timer from inside init, under the node lock, and then fails.
  s.onInit = [this](RecordingService& self) {
    EXPECT_TRUE(node->setTimer(&self, 1, nullptr));  // the node lock is recursive
    return false;
  };
  EXPECT_FALSE(node->registerHandler(&s));
  // The timer outlives the failed registration until its first expiry.
  EXPECT_EQ(net().timeoutHandler.activeTimers(), 1u);
  EXPECT_TRUE(waitFor([&] { return net().timeoutHandler.activeTimers() == 0; }));
  // The timer ends at that expiry without calling handleTimer.
  EXPECT_EQ(s.expiries.load(), 0);
}

// The expiry logic driven by hand on a reactor that does not run.
TEST_F(NodeTest, EndingOneTimerLeavesTheOthersAndABusyTimerSkipsAnExpiry) {
  node = std::make_unique<TamberixNode>(setup.options, clock);
  ACETimeoutHandler& handler = net().timeoutHandler;
  RecordingService& keeps = service("Keeps");
  RecordingService& ends = service("Ends");
  ends.onTimer = [](int) { return false; };
  ASSERT_TRUE(node->registerHandler(&keeps));
  ASSERT_TRUE(node->registerHandler(&ends));
  ASSERT_TRUE(node->setTimer(&keeps, 60, nullptr));
  ASSERT_TRUE(node->setTimer(&ends, 60, nullptr));

  // Find each timer's act through the reactor's timer queue.
  std::map<std::string, const void*> acts;
  // The reactor's timer queue gives each timer's act; the service name maps a service to its act.
  ACE_Timer_Queue* queue = net().reactor->timer_queue();
  auto& it = queue->iter();
  for (it.first(); !it.isdone(); it.next()) {
    const auto* act = static_cast<const ServiceTimerAct*>(it.item()->get_act());
    acts[act->serviceName] = act;
  }
  ASSERT_EQ(acts.size(), 2u);

  const ACE_Time_Value now;
  // Ends answers false, so its timer alone is removed from the handler and from the reactor.
  EXPECT_EQ(handler.handle_timeout(now, acts["Ends"]), 0);
  EXPECT_EQ(handler.activeTimers(), 1u);
  EXPECT_FALSE(queue->is_empty());  // only the ended timer left the reactor

  // An expiry that comes while the previous one still runs is skipped.
  int nested = -1;
  // A call made from inside the running expiry; nested counts the expiries it added.
  keeps.onTimer = [&](int) {
    const int before = keeps.expiries.load();
    handler.handle_timeout(now, acts["Keeps"]);
    nested = keeps.expiries.load() - before;
    return true;
  };
  EXPECT_EQ(handler.handle_timeout(now, acts["Keeps"]), 0);
  EXPECT_EQ(nested, 0);
  // Only the outer expiry was counted; the nested one was skipped.
  EXPECT_EQ(keeps.expiries.load(), 1);
  EXPECT_EQ(handler.activeTimers(), 1u);
}

// ------------------------------------------------------------ send, queues

struct PriorityCase {
  // Shown in the message to name the failing case.
  const char* name;
  bool system;
  uint32_t command;
  // withSrc sets another node as the message source.
  bool withSrc;
  bool local;
  uint32_t size;
  // Whether a back trace entry is added, and whether it names this node or another.
  enum { NoSender, SelfSender, OtherSender } sender;
  bool targetSelf;
  // Enumerator order must match the order of the queues vector in the test, which picks the
  // expected queue by index.
  enum { SysTask, AppTask, SystemQ, PingQ, NormalQ } queue;
  // The priority both messagePriority and the queued block must carry.
  unsigned long priority;
};

class SendPriorityTest : public NodeTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(SendPriorityTest, EachMessageGetsItsPriorityAndQueue) {
  const PriorityCase& c = GetParam();
  start();
  const TBXOBJID other = idOf(0x21, 0x99);
  auto message = std::make_unique<TBXMessage>();
  message->setDefaults();
  if (!c.system) message->setServiceName("TamberixFileShare1.0");
  message->setCommand(c.command);
  if (c.withSrc) message->setSrc(other);
  if (c.sender != PriorityCase::NoSender) {
    message->addBackTrace(c.sender == PriorityCase::SelfSender ? self() : other,
                          node->getSessionKey());
  }
  message->setTarget(c.targetSelf ? self() : other);
  message->setSize(c.size);
  // The computed priority must equal the table's, and send must use the same value.
  EXPECT_EQ(TamberixNode::messagePriority(*message, c.local, self()), c.priority);
  ASSERT_TRUE(node->send(message.release(), c.local, 0));

  // Order: system task, application task, then the send task's system, ping and normal queues.
  std::vector<TBXMessageQueue*> queues = {
      net().sysMsgTask->msg_queue(), net().appMsgTask->msg_queue(),
      &net().netSendTask->systemQueue(), &net().netSendTask->pingQueue(),
      &net().netSendTask->normalQueue()};
  for (size_t q = 0; q < queues.size(); ++q) {
    auto taken = drain(*queues[q]);
    // Exactly one queue holds the message; every other queue must be empty.
    if (q == static_cast<size_t>(c.queue)) {
      ASSERT_EQ(taken.size(), 1u) << c.name;
      EXPECT_EQ(taken[0].priority, c.priority) << c.name;
      ASSERT_TRUE(taken[0].message) << c.name;
      EXPECT_EQ(taken[0].message->getCommand(), c.command);
    } else {
      EXPECT_TRUE(taken.empty()) << c.name << " in queue " << q;
    }
  }
}

// Worked values: a remote system message gets 1, or 2 with a source; a remote ping 50 or 51; a
// remote pong 0. A local service message from another node gets 1,000,000 minus its size, so 1000
// gives 999000, 999999 gives 1, and sizes from a million up give 0. A remote service message gets
// 100 at this node, and size plus 100 elsewhere, as 68 giving 168.
INSTANTIATE_TEST_SUITE_P(
    Table, SendPriorityTest,
    ::testing::Values(
        PriorityCase{"remote system", true, 1, false, false, 500, PriorityCase::NoSender, false,
                     PriorityCase::SystemQ, 1},
        PriorityCase{"remote system with source", true, 1, true, false, 500,
                     PriorityCase::NoSender, false, PriorityCase::SystemQ, 2},
        PriorityCase{"remote ping", true, 8, false, false, 500, PriorityCase::NoSender, false,
                     PriorityCase::PingQ, 50},
        PriorityCase{"remote ping with source", true, 8, true, false, 500, PriorityCase::NoSender,
                     false, PriorityCase::PingQ, 51},
        PriorityCase{"remote pong, ahead of other system messages", true, 9, true, false, 500,
                     PriorityCase::OtherSender, false, PriorityCase::SystemQ, 0},
        PriorityCase{"local pong", true, 9, true, true, 500, PriorityCase::NoSender, false,
                     PriorityCase::SysTask, 2},
        PriorityCase{"local ping", true, 8, false, true, 500, PriorityCase::NoSender, false,
                     PriorityCase::SysTask, 1},
        PriorityCase{"local ping with source", true, 8, true, true, 500, PriorityCase::NoSender,
                     false, PriorityCase::SysTask, 2},
        PriorityCase{"local service, no sender", false, 3, false, true, 1000,
                     PriorityCase::NoSender, false, PriorityCase::AppTask, 100},
        PriorityCase{"local service from this node", false, 3, false, true, 1000,
                     PriorityCase::SelfSender, false, PriorityCase::AppTask, 100},
        PriorityCase{"local service from another node", false, 3, false, true, 1000,
                     PriorityCase::OtherSender, false, PriorityCase::AppTask, 999000},
        PriorityCase{"local service just under a million", false, 3, false, true, 999999,
                     PriorityCase::OtherSender, false, PriorityCase::AppTask, 1},
        PriorityCase{"local service of a million", false, 3, false, true, 1000000,
                     PriorityCase::OtherSender, false, PriorityCase::AppTask, 0},
        PriorityCase{"local service over a million", false, 3, false, true, 3000000,
                     PriorityCase::OtherSender, false, PriorityCase::AppTask, 0},
        PriorityCase{"remote service", false, 3, false, false, 1000, PriorityCase::OtherSender,
                     false, PriorityCase::NormalQ, 1100},
        PriorityCase{"remote service for this node", false, 3, false, false, 1000,
                     PriorityCase::OtherSender, true, PriorityCase::NormalQ, 100},
        PriorityCase{"remote service of PING's number", false, 8, false, false, 68,
                     PriorityCase::NoSender, false, PriorityCase::NormalQ, 168}),
    [](const ::testing::TestParamInfo<PriorityCase>& info) {
      // Parameter names must be identifiers, so every other character becomes an underscore.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(NodeTest, QueuesKeepDescendingPriorityFirstInFirstOutAmongEquals) {
  start();
  for (uint32_t command : {1u, 2u, 3u, 4u}) {
    auto m = std::make_unique<TBXMessage>();
    m->setDefaults();
    m->setCommand(command);
    // Commands 2 and 4 carry a source and get priority 2, while 1 and 3 get 1.
    if (command == 2 || command == 4) m->setSrc(idOf(0x01, 0x02));
    ASSERT_TRUE(node->send(m.release(), true, 0));
  }
  auto taken = drain(*net().sysMsgTask->msg_queue());
  ASSERT_EQ(taken.size(), 4u);
  // Higher priority comes out first, and equal priorities keep their sending order.
  EXPECT_EQ(taken[0].message->getCommand(), 2u);
  EXPECT_EQ(taken[1].message->getCommand(), 4u);
  EXPECT_EQ(taken[2].message->getCommand(), 1u);
  EXPECT_EQ(taken[3].message->getCommand(), 3u);
}

TEST_F(NodeTest, AMessageSentToAStoppedNodeIsFreed) {
  node = std::make_unique<TamberixNode>(setup.options, clock);
  // A null message is refused.
  EXPECT_FALSE(node->send(nullptr, false, 0));
  auto* m = new CountedMessage;
  EXPECT_EQ(CountedMessage::alive.load(), 1);
  // A node not running refuses the message and frees it.
  EXPECT_FALSE(node->send(m, false, 0));
  EXPECT_EQ(CountedMessage::alive.load(), 0);

  ASSERT_TRUE(node->run());
  node->shutdown();
  m = new CountedMessage;
  // Once shut down, the node refuses and frees again, this time a local message.
  EXPECT_FALSE(node->send(m, true, 0));
  EXPECT_EQ(CountedMessage::alive.load(), 0);
}

TEST_F(NodeTest, ShutdownFreesQueuedMessages) {
  start();
  for (int i = 0; i < 3; ++i) {
    auto* m = new CountedMessage;
    // One local message and two remote ones, all still queued when shutdown starts.
    ASSERT_TRUE(node->send(m, i == 0, 0));
  }
  EXPECT_EQ(CountedMessage::alive.load(), 3);
  node->shutdown();
  EXPECT_EQ(CountedMessage::alive.load(), 0);
}

TEST_F(NodeTest, ARefusedEnqueueFreesTheMessageCountsAndLogsIt) {
  start();
  LogCapture log;
  // A deactivated queue refuses every enqueue.
  net().sysMsgTask->msg_queue()->deactivate();
  auto* m = new CountedMessage;
  EXPECT_FALSE(node->send(m, true, 0));
  EXPECT_EQ(CountedMessage::alive.load(), 0);
  EXPECT_EQ(net().statistics().nbrMessagesDroppedInPipe.load(), 1);
  EXPECT_TRUE(log.has(LM_CRITICAL, "Unable to enqueue message in local SYS processing unit."));

  net().appMsgTask->msg_queue()->deactivate();
  m = new CountedMessage;
  m->setServiceName("Other");
  EXPECT_FALSE(node->send(m, true, 0));
  EXPECT_TRUE(log.has(LM_CRITICAL, "Unable to enqueue message in local APP processing unit."));

  // A full ping queue refuses once the time-out has passed on the node's
  // clock, and only then: the sender waits while the clock stands still.
  ASSERT_TRUE(node->send(bigPing(), false, 1));
  auto refused = std::async(std::launch::async, [&] { return node->send(bigPing(), false, 1); });
  EXPECT_EQ(refused.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  clock.advance(1);
  EXPECT_FALSE(refused.get());
  // The first big ping is still in the queue; the refused one was freed.
  EXPECT_EQ(CountedMessage::alive.load(), 1);
  // Three drops: the system task queue, the application task queue and the ping queue, one each.
  EXPECT_EQ(net().statistics().nbrMessagesDroppedInPipe.load(), 3);
  EXPECT_TRUE(log.has(LM_CRITICAL, "Unable to enqueue message in remote processing unit (50)."));
}

TEST_F(NodeTest, ASenderWaitingForRoomWithoutLimitLetsTheNodeStop) {
  start();
  // A time-out of 0 makes the second sender wait for room without a limit.
  ASSERT_TRUE(node->send(bigPing(), false, 0));
  auto blocked = std::async(std::launch::async, [&] { return node->send(bigPing(), false, 0); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  node->shutdown();
  // Shutdown wakes the waiting sender with false and frees both pings.
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(CountedMessage::alive.load(), 0);
}

// ----------------------------------------------------- publishing objects

class PublishTest : public NodeTest {
 protected:
  void SetUp() override {
    start();
    hop = idOf(0x80, 0x80);
    // One known hop in store and router: every id this node does not serve is routed to it.
    ASSERT_TRUE(store().addNode(hop, TBXIPv4(0x7F000001, 5000), true, true));
    ASSERT_TRUE(router().addHop(hop));
  }

  // Ids whose three replica ids all lead to `to` (and that this node does
  // not serve), drawn in a fixed order.
  std::vector<TBXOBJID> idsRoutedTo(const TBXOBJID& to, size_t n, uint8_t seed = 1) {
    // Ids come from getIdFromRaw of seed:k in a fixed order; after 100000 tries fewer than n may
    // come back, which .at() and the size checks catch.
    std::vector<TBXOBJID> out;
    for (uint32_t k = 0; out.size() < n && k < 100000; ++k) {
      TBXOBJID id = TamberixNode::getIdFromRaw(std::to_string(seed) + ":" + std::to_string(k));
      bool all = true;
      for (unsigned i = 0; i < 3 && all; ++i) {
        // shiftLeft(i) gives the id the i-th replica is sent to, as the next test checks on each
        // message target.
        all = router().getNextHop(id.shiftLeft(i)) == to && !node->areWeTarget(id.shiftLeft(i));
      }
      if (all) out.push_back(id);
    }
    return out;
  }

  static std::vector<TBXOBJID> idsIn(const TBXMessage& m) {
    auto* chunk = dynamic_cast<TBXDirectoryObjectsChunk*>(m.getChunk("TBXDirectoryObjectsChunk"));
    std::vector<TBXOBJID> out;
    // A message without an objects chunk gives no ids.
    if (!chunk) return out;
    for (uint32_t i = 0; i < chunk->getNbrObjs(); ++i) out.push_back(chunk->getID(i));
    return out;
  }

  TBXOBJID hop;
};

TEST_F(PublishTest, AnObjectGoesToEachOfItsThreeReplicaIds) {
  const TBXOBJID id = idsRoutedTo(hop, 1).at(0);
  auto object = makeObject(id, 3);
  ASSERT_TRUE(node->publishObject(object.get(), false, TBXOBJID::Null));
  auto taken = drain(net().netSendTask->systemQueue());
  ASSERT_EQ(taken.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    const TBXMessage& m = *taken[i].message;
    EXPECT_EQ(m.getServiceName(), kSystem);
    EXPECT_EQ(m.getCommand(), 1u);
    EXPECT_EQ(m.getTarget(), id.shiftLeft(i));
    EXPECT_EQ(idsIn(m), std::vector<TBXOBJID>{id});
    // Priority 1 is that of a remote system message without source.
    EXPECT_EQ(taken[i].priority, 1u);
  }
}

TEST_F(PublishTest, AnExplicitTargetGetsOneMessageAndAnIdWeServeNone) {
  const TBXOBJID id = idsRoutedTo(hop, 1).at(0);
  auto object = makeObject(id, 3);
  // The same seed repeats the draw, so element 1 is an id routed to hop other than the object's
  // own.
  const TBXOBJID target = idsRoutedTo(hop, 2).at(1);
  ASSERT_TRUE(node->publishObject(object.get(), false, target));
  auto taken = drain(net().netSendTask->systemQueue());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].message->getTarget(), target);

  // Publishing to this node's own id succeeds but sends nothing.
  EXPECT_TRUE(node->publishObject(object.get(), false, self()));
  EXPECT_TRUE(drain(net().netSendTask->systemQueue()).empty());

  auto hidden = makeObject(idOf(0x05, 0x06), 1);
  hidden->setPublishable(false);
  EXPECT_FALSE(node->publishObject(hidden.get(), false, TBXOBJID::Null));
  EXPECT_FALSE(node->publishObject(nullptr, false, TBXOBJID::Null));
  // An unpublishable object, a null object and a null id are all refused.
  EXPECT_FALSE(node->publishObject(makeObject(TBXOBJID::Null, 1).get(), false, TBXOBJID::Null));
}

TEST_F(PublishTest, TwentyFiveObjectsForOneHopGoInThreeMessagesPerRound) {
  std::vector<TBXDirectoryObjectPtr> held;
  std::vector<TBXBaseDirectoryObject*> objects;
  for (const TBXOBJID& id : idsRoutedTo(hop, 25)) {
    held.push_back(makeObject(id, 1));
    objects.push_back(held.back().get());
  }
  ASSERT_EQ(objects.size(), 25u);
  LogCapture log;
  ASSERT_TRUE(node->batchPublishObjects(objects, false));
  auto taken = drain(net().netSendTask->systemQueue());
  // Three replica rounds of three messages each, nine in all.
  ASSERT_EQ(taken.size(), 9u);
  for (unsigned round = 0; round < 3; ++round) {
    std::vector<size_t> counts;
    std::set<TBXOBJID> seen;
    for (unsigned k = 0; k < 3; ++k) {
      const TBXMessage& m = *taken[round * 3 + k].message;
      auto ids = idsIn(m);
      counts.push_back(ids.size());
      seen.insert(ids.begin(), ids.end());
      // The target is the replica id of the message's first object.
      std::vector<TBXOBJID> rids;
      for (const auto& id : ids) rids.push_back(id.shiftLeft(round));
      EXPECT_EQ(m.getTarget(), *std::min_element(rids.begin(), rids.end()));
    }
    std::sort(counts.begin(), counts.end());
    // Per round 25 objects split into messages of 10, 10 and 5, covering all 25 ids.
    EXPECT_EQ(counts, (std::vector<size_t>{5, 10, 10}));
    EXPECT_EQ(seen.size(), 25u);
  }
  // One log line per round.
  EXPECT_EQ(log.count(LM_DEBUG, "batchPublishObjects(): Batched 3 packets for 25 objects."), 3u);
  // An empty batch is refused.
  EXPECT_FALSE(node->batchPublishObjects({}, false));
}

TEST_F(PublishTest, ABatchNeverMixesNextHops) {
  const TBXOBJID hop2 = idOf(0x10, 0x10);
  ASSERT_TRUE(store().addNode(hop2, TBXIPv4(0x7F000001, 5001), true, true));
  ASSERT_TRUE(router().addHop(hop2));
  std::vector<TBXDirectoryObjectPtr> held;
  std::vector<TBXBaseDirectoryObject*> objects;
  std::map<TBXOBJID, TBXOBJID> hopOf;
  for (const TBXOBJID& to : {hop, hop2}) {
    // The seed is each hop's first byte, so the two draws differ.
    for (const TBXOBJID& id : idsRoutedTo(to, 12, to[0])) {
      held.push_back(makeObject(id, 1));
      objects.push_back(held.back().get());
      hopOf[id] = to;
    }
  }
  ASSERT_EQ(objects.size(), 24u);
  ASSERT_TRUE(node->batchPublishObjects(objects, false));
  size_t total = 0;
  for (auto& t : drain(net().netSendTask->systemQueue())) {
    auto ids = idsIn(*t.message);
    ASSERT_FALSE(ids.empty());
    // No message carries more than 10 objects, and every id in a message shares the next hop of
    // its first id.
    EXPECT_LE(ids.size(), 10u);
    total += ids.size();
    for (const auto& id : ids) EXPECT_EQ(hopOf[id], hopOf[ids[0]]);
  }
  // Each object goes out once per replica, 24 times 3 in all.
  EXPECT_EQ(total, objects.size() * 3);
}

TEST_F(PublishTest, ABatchMessageClosesOnceItsSizeReachesTheBound) {
  // 200,000-byte objects: the second one carries a message past 0.7 x 512
  // KiB, so the third opens the next message.
  std::vector<TBXDirectoryObjectPtr> held;
  std::vector<TBXBaseDirectoryObject*> objects;
  for (const TBXOBJID& id : idsRoutedTo(hop, 3, 77)) {
    held.push_back(makeObject(id, 1, 200000));
    objects.push_back(held.back().get());
  }
  // Six messages of up to 400 KB pass the 1 MiB water mark of the queue.
  Collector collector(net().netSendTask->systemQueue());
  ASSERT_TRUE(node->batchPublishObjects(objects, false));
  auto taken = collector.finish();
  // Two messages per round: one with two objects and one with one.
  ASSERT_EQ(taken.size(), 6u);
  for (unsigned round = 0; round < 3; ++round) {
    std::vector<size_t> counts = {idsIn(*taken[2 * round].message).size(),
                                  idsIn(*taken[2 * round + 1].message).size()};
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<size_t>{1, 2}));
  }
}

TEST_F(PublishTest, AnUnpublishableObjectEndsTheBatch) {
  auto good = makeObject(idsRoutedTo(hop, 1).at(0), 1);
  auto bad = makeObject(idsRoutedTo(hop, 2).at(1), 1);
  bad->setPublishable(false);
  // An unpublishable object anywhere in the batch makes the whole call return false.
  EXPECT_FALSE(node->batchPublishObjects({good.get(), bad.get()}, false));
  // Drained to free whatever was queued before the batch ended.
  drain(net().netSendTask->systemQueue());
}

// ----------------------------------------------------- fetching objects

TEST_F(PublishTest, AStoredCopyRecentEnoughAnswersAtOnce) {
  const TBXOBJID id = idOf(0x5A, 0x01);
  auto stored = makeObject(id, 7);
  ASSERT_TRUE(store().add(stored.get()));
  TBXDirectoryObjectPtr out;
  // The stored version 7 meets the minimum 7, so the stored object is returned, unlocked, and no
  // request goes out.
  EXPECT_TRUE(node->synchGetObject(id, out, 30, 7));
  EXPECT_EQ(out.get(), stored.get());
  EXPECT_FALSE(out.isLocked());
  EXPECT_EQ(net().netSendTask->getQueueSize(), 0);
  // A null id is refused.
  EXPECT_FALSE(node->synchGetObject(TBXOBJID::Null, out, 30, 0));
}

TEST_F(PublishTest, AnOlderCopySendsThreeRequestsAndStillAnswersAtOnce) {
  const TBXOBJID id = idOf(0x5A, 0x02);
  auto stored = makeObject(id, 7);
  ASSERT_TRUE(store().add(stored.get()));
  TBXDirectoryObjectPtr out;
  // Version 7 is below the 8 asked, yet the stored copy is returned at once, and requests for 8
  // still go out.
  EXPECT_TRUE(node->synchGetObject(id, out, 30, 8));
  EXPECT_EQ(out->getVersion(), 7u);
  auto taken = drain(net().netSendTask->systemQueue());
  ASSERT_EQ(taken.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    const TBXMessage& m = *taken[i].message;
    EXPECT_EQ(m.getServiceName(), kSystem);
    EXPECT_EQ(m.getCommand(), 2u);
    EXPECT_EQ(m.getCommandArg(), 8u);
    EXPECT_EQ(m.getTarget(), id.shiftLeft(i));
    EXPECT_EQ(m.getNominalTarget(), id);
    // Each request asks for a failure answer, so refusals can end a wait.
    EXPECT_TRUE(m.getFlags() & MSGFLAG_WANT_FAILURE_ANSWER);
  }
  // Nothing is left waiting, since the call returned with the stored copy.
  EXPECT_EQ(net().engine().objectWaitCount(), 0u);
}

TEST_F(PublishTest, AnUnansweredRequestGivesUpAtItsTimeOut) {
  TBXDirectoryObjectPtr out;
  const auto before = std::chrono::steady_clock::now();
  // Nothing is stored and no answer comes, so the call waits its full 1 time-out, measured as at
  // least 900 ms.
  EXPECT_FALSE(node->synchGetObject(idOf(0x5A, 0x03), out, 1, 0));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
  EXPECT_FALSE(out);
  EXPECT_EQ(drain(net().netSendTask->systemQueue()).size(), 3u);
}

TEST_F(PublishTest, AnArrivingObjectOrThreeRefusalsEndTheWait) {
  const TBXOBJID id = idOf(0x5A, 0x04);
  TBXDirectoryObjectPtr out;
  auto fetch = std::async(std::launch::async, [&] { return node->synchGetObject(id, out, 60, 2); });
  // Three queued requests show that the wait is registered before the arrival is reported.
  ASSERT_TRUE(waitFor([&] { return net().netSendTask->getQueueSize() == 3; }));
  auto arrived = makeObject(id, 2);
  // The object must be in the store before objectArrived, since the fetch reads it from there.
  ASSERT_TRUE(store().add(arrived.get()));
  net().engine().objectArrived(id);
  ASSERT_EQ(fetch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(fetch.get());
  EXPECT_EQ(out.get(), arrived.get());
  drain(net().netSendTask->systemQueue());

  const TBXOBJID missing = idOf(0x5A, 0x05);
  TBXDirectoryObjectPtr none;
  auto refused =
      std::async(std::launch::async, [&] { return node->synchGetObject(missing, none, 60, 0); });
  ASSERT_TRUE(waitFor([&] { return net().netSendTask->getQueueSize() == 3; }));
  // Three not-found reports, one per replica, end the wait with false.
  for (int i = 0; i < 3; ++i) net().engine().objectNotFound(missing);
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(refused.get());
  drain(net().netSendTask->systemQueue());
}

TEST_F(PublishTest, ShutdownEndsAWaitingFetch) {
  TBXDirectoryObjectPtr out;
  auto fetch = std::async(std::launch::async,
                          [&] { return node->synchGetObject(idOf(0x5A, 0x06), out, 600, 0); });
  ASSERT_TRUE(waitFor([&] { return net().netSendTask->getQueueSize() == 3; }));
  node->shutdown();
  // Shutdown ends the wait long before its 600 time-out.
  ASSERT_EQ(fetch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(fetch.get());
}

// --------------------------------------------------------------- node texts

TEST_F(NodeTest, NodeTextsAddUnknownNodesOnly) {
  start();
  const TBXOBJID fresh = idOf(0x61, 0x01);
  const TBXOBJID alive = idOf(0x62, 0x02);
  const TBXOBJID asleep = idOf(0x63, 0x03);
  ASSERT_TRUE(store().addNode(alive, TBXIPv4("127.0.0.5", 5005), true, true));
  ASSERT_TRUE(store().addNode(asleep, TBXIPv4("127.0.0.6", 5006), false, true));

  // Markup lines are ignored, and lines may end in \r\n.
  const std::string text = "<html><body>\n" + fresh.toString() + ":127.0.0.1:4001\r\n" +
                           alive.toString() + ":127.0.0.9:4009\n" + asleep.toString() +
                           ":127.0.0.7:4007\n" + self().toString() + ":127.0.0.8:4008\n</body>\n";
  EXPECT_TRUE(node->manualAddNode(text));

  TBXIPv4 address;
  bool valid = true;
  ASSERT_TRUE(store().getNodeInfo(fresh, address, valid));
  EXPECT_EQ(address, TBXIPv4("127.0.0.1", 4001));
  // A node only heard of in a text is stored as not valid.
  EXPECT_FALSE(valid);  // not valid until the node is heard from
  ASSERT_TRUE(store().getNodeInfo(alive, address, valid));
  EXPECT_EQ(address, TBXIPv4("127.0.0.5", 5005));  // a live node keeps its address
  EXPECT_TRUE(valid);
  ASSERT_TRUE(store().getNodeInfo(asleep, address, valid));
  // A node not valid in the store takes the address from the text.
  EXPECT_EQ(address, TBXIPv4("127.0.0.7", 4007));
  // This node's own id is never stored.
  EXPECT_FALSE(store().getNodeInfo(self(), address, valid));
}

TEST_F(NodeTest, NodeTextsRefuseMalformedLinesAndLongTexts) {
  start();
  const std::string id = idOf(0x71, 0x01).toString();
  // Refused: ports 0 and above 65535, a missing port, ids one character short or long, non-hex
  // characters, a URL prefix, and this node's own id.
  const std::vector<std::string> refused = {
      "",
      id + ":127.0.0.1:65536",
      id + ":127.0.0.1:99999",
      id + ":127.0.0.1:0",
      id + ":127.0.0.1",
      id.substr(1) + ":127.0.0.1:4000",
      id + "A:127.0.0.1:4000",
      "ZZ" + id.substr(2) + ":127.0.0.1:4000",
      "http://" + id + ":127.0.0.1:4000",
      self().toString() + ":127.0.0.1:4000",
  };
  for (const auto& line : refused) EXPECT_FALSE(node->manualAddNode(line + "\n")) << line;
  // Refused lines leave the store empty.
  EXPECT_EQ(store().getNbrNodes(), 0u);

  // Port 65535 is accepted, even without a final newline.
  EXPECT_TRUE(node->manualAddNode(id + ":127.0.0.1:65535"));
  EXPECT_EQ(store().getNbrNodes(), 1u);

  std::string longest = idOf(0x72, 0x01).toString() + ":127.0.0.1:4000\n";
  // Padding with newlines brings the text to exactly kMaxNodeTextLength.
  longest.resize(TamberixNode::kMaxNodeTextLength, '\n');
  EXPECT_TRUE(node->manualAddNode(longest));
  longest.push_back('\n');
  // One character over the bound refuses the whole text, so its node is not added a second time.
  EXPECT_FALSE(node->manualAddNode(longest));
  EXPECT_EQ(store().getNbrNodes(), 2u);
}

}  // namespace

// Nonces are drawn while the process may have run out of descriptors (a
// thousand nodes in one process): drawing one must neither fail nor end it.
TEST(NodeRandomIdTest, IdsAreStillDrawnWhenTheProcessHasNoDescriptorLeft) {
  const TBXOBJID first = TamberixNode::getRandomId();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, so it can be restored below.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  // Opens /dev/null until the process runs out of descriptors.
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  std::vector<TBXOBJID> drawn;
  EXPECT_NO_THROW(for (int k = 0; k < 3; ++k) drawn.push_back(TamberixNode::getRandomId()));
  // Closed and restored before any ASSERT below, since a failed ASSERT returns from the test and
  // would leave the process without descriptors.
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(drawn.size(), 3u);
  // Each draw differs from the one before it, with or without free descriptors.
  EXPECT_NE(drawn[0], first);
  EXPECT_NE(drawn[0], drawn[1]);
  EXPECT_NE(drawn[1], drawn[2]);
}
