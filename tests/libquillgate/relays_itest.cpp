// The media relay objects of a running node, driven over IIOP by qgrelay in
// a process of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "KorvantelEasy.h"
#include "acecorbatask.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/servednode.h"
#include "tamberixnode.h"
#include "tbxrtprelay.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

// A UDP socket on 127.0.0.1; port 0 takes one of the system's choice.
class UdpSocket {
 public:
  explicit UdpSocket(uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // bound_ is false when the port is already held by another socket.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket releases its port.
  ~UdpSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  bool bound_ = false;
  uint16_t port_ = 0;
};

// Ports no one holds at the moment they are asked for.
std::vector<uint16_t> freeUdpPorts(size_t n) {
  // Every socket stays open until the loop ends, so the n ports differ from each other; all are
  // closed on return, so the ports are free but unreserved.
  std::vector<std::unique_ptr<UdpSocket>> held;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < n; ++i) {
    held.push_back(std::make_unique<UdpSocket>());
    ports.push_back(held.back()->port());
  }
  return ports;
}

// A port counts as taken when a fresh socket cannot bind it; the probe socket closes again at
// once.
bool portTaken(uint16_t port) { return !UdpSocket(port).bound(); }

class Relays : public NodeFixture, public ServedInterface {
 protected:
  Relays() : ServedInterface("qgrelay") {}
  void SetUp() override { startNode(false); }
  // Serving stops before the node is reset, and this also persists any relay still running, as
  // RelaysAliveAtStopComeBackAtTheNextStart shows.
  void TearDown() override {
    stop();
    node.reset();
  }

  void start() { ServedInterface::start(*node); }

  // Each relay is persisted as a file named by its hex id inside the node's relay folder.
  std::string persistDir() { return tbxNarrow(TBXRTPRelay::getPersistDir(*node)); }
  std::string persistFile(const std::string& idHex) { return persistDir() + "/" + idHex; }
};

TEST_F(Relays, ACreatedRelayAnswersEveryOperationThroughTheLibrary) {
  start();
  // create takes two ports and a master flag; the relay reports its ports in reverse order, b
  // before a.
  const auto ports = freeUdpPorts(2);
  const std::string a = std::to_string(ports[0]), b = std::to_string(ports[1]);
  const std::string ref = one({"create", a, b, "1"});
  ASSERT_EQ(ref.rfind("IOR:", 0), 0u) << ref;
  // The second port of the call is the relay's stream port, bound on loopback.
  EXPECT_TRUE(portTaken(ports[1]));
  // One qgclient run: sixteen relay calls on ref, then setmax and getmax twice, which gives twenty
  // lines.
  const auto lines = client({"relay", ref, "ports", "relay", ref, "master", "relay", ref, "getmeta",
                             "relay", ref, "setmeta", "a", "b", "", "\xc3\xa9\xf0\x9f\x98\x80",
                             "relay", ref, "getmeta", "relay", ref, "publish", "cam", "7000",
                             "relay", ref, "connect", std::string(40, 'A'), "7000",
                             "relay", ref, "addlocal", "7100", "relay", ref, "played", "relay", ref, "peers",
                             "relay", ref, "hasmaster", "relay", ref, "badauth", "relay", ref, "id",
                             "relay", ref, "up", "relay", ref, "down", "relay", ref, "bwok",
                             "setmax", "4000000000", "getmax", "setmax", "0", "getmax"});
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], b + " " + a);
  EXPECT_EQ(lines[1], "true");
  EXPECT_EQ(lines[2], "false||||");  // nothing set yet: empty texts travel
  EXPECT_EQ(lines[3], "true");
  EXPECT_EQ(lines[4], "true|a|b||\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(lines[5], "true");   // a master publishes
  EXPECT_EQ(lines[6], "false");  // and follows no other stream
  EXPECT_EQ(lines[7], "true");
  EXPECT_EQ(lines[8], "7100");
  EXPECT_EQ(lines[9], "1");
  EXPECT_EQ(lines[10], "true");
  EXPECT_EQ(lines[11], "false");
  // The forty-character id is used below to find the relay again through list.
  ASSERT_EQ(lines[12].size(), 40u);
  EXPECT_EQ(lines[13], "0");
  EXPECT_EQ(lines[14], "0");
  EXPECT_EQ(lines[15], "true");
  EXPECT_EQ(lines[16], "ok");
  EXPECT_EQ(lines[17], "4000000000");
  EXPECT_EQ(lines[19], "0");
  // list answers with the relay count followed by each relay's reference.
  const auto listed = words(client({"list"})[0]);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], "1");
  EXPECT_EQ(one({"relay", listed[1], "id"}), lines[12]);
}

TEST_F(Relays, ARelayThatCannotStartIsLoggedAndGivesNil) {
  start();
  UdpSocket taken;
  LogCapture log;
  // taken holds the stream port, so the relay cannot start; create answers nil and nothing is
  // listed.
  EXPECT_EQ(one({"create", "0", std::to_string(taken.port()), "0"}), "nil");
  EXPECT_TRUE(log.has(LM_DEBUG, "EasyRTPRelayControl::createRelay(): Exception TBXRTPRelay()::start() failed"));
  EXPECT_EQ(one({"list"}), "0");
}

TEST_F(Relays, DeleteActsOnlyOnTheControlsOwnRelays) {
  start();
  const auto ports = freeUdpPorts(2);
  const std::string master = one({"create", "0", std::to_string(ports[0]), "1"});
  const std::string follower = one({"create", "0", std::to_string(ports[1]), "0"});
  ASSERT_EQ(master.rfind("IOR:", 0), 0u);
  ASSERT_EQ(follower.rfind("IOR:", 0), 0u);
  const std::string masterId = one({"relay", master, "id"});
  const std::string followerId = one({"relay", follower, "id"});
  expectOnlyOwnItemsAreDeleted(*this, "relay", master, followerId);
  // The master was destroyed for good; the other relay still runs.
  EXPECT_TRUE(waitFor([&] { return !portTaken(ports[0]); }));
  EXPECT_FALSE(pathExists(persistFile(masterId)));
  EXPECT_TRUE(portTaken(ports[1]));
  // Stopping a relay that is not the master persists it.
  EXPECT_EQ(one({"relay", follower, "stop", "1"}), "true");
  EXPECT_TRUE(pathExists(persistFile(followerId)));
  EXPECT_FALSE(portTaken(ports[1]));
  EXPECT_EQ(one({"relay", follower, "stop", "1"}), "false");  // already stopped
}

TEST_F(Relays, RelaysAliveAtStopComeBackAtTheNextStart) {
  start();
  const auto ports = freeUdpPorts(2);
  const std::string ref = one({"create", std::to_string(ports[0]), std::to_string(ports[1]), "0"});
  ASSERT_EQ(ref.rfind("IOR:", 0), 0u);
  const auto before = client({"relay", ref, "id", "relay", ref, "setmeta", "t1", "t2", "t3", "t4"});
  ASSERT_EQ(before.size(), 2u);
  // Stopping the served interface while the relay runs persists it and frees its stream port.
  stop();
  EXPECT_TRUE(pathExists(persistFile(before[0])));
  EXPECT_FALSE(portTaken(ports[1]));

  LogCapture log;
  start();
  // The next start reads the folder back and logs each file it resurrects.
  EXPECT_TRUE(log.has(LM_DEBUG, "EasyRTPRelayControl::resurect(): Resurected " + persistFile(before[0])));
  const auto listed = words(client({"list"})[0]);
  ASSERT_EQ(listed.size(), 2u);
  const auto after = client({"relay", listed[1], "id", "relay", listed[1], "ports", "relay", listed[1], "getmeta"});
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  // The same ports in the same reverse order and the same metadata come back.
  EXPECT_EQ(after[1], std::to_string(ports[1]) + " " + std::to_string(ports[0]));
  EXPECT_EQ(after[2], "true|t1|t2|t3|t4");
  EXPECT_TRUE(portTaken(ports[1]));
}

TEST_F(Relays, ResurrectionSkipsWhatIsNotARelayFile) {
  const auto ports = freeUdpPorts(1);
  std::string goodId;
  {
    // Persisted straight through the library before anything is served, so the next start has one
    // valid file to resurrect.
    TBXRTPRelay relay(*node, ports[0], 0, false);
    ASSERT_TRUE(relay.persist());
    goodId = relay.relayId.toString();
  }
  const std::string dir = persistDir();
  // A regular file that is not a relay: reading it fails with one createRelay exception, and the
  // file stays where it is.
  std::ofstream(dir + "/junk") << "not a relay\n";
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  // Opening a pipe for reading would wait for a writer forever.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);

  LogCapture log;
  start();
  EXPECT_TRUE(log.has(LM_DEBUG, "EasyRTPRelayControl::resurect(): Resurected " + dir + "/" + goodId));
  // Exactly one exception, because sub and the pipe are skipped as non-files before anything is
  // read from them.
  EXPECT_EQ(log.count(LM_DEBUG, "EasyRTPRelayControl::createRelay(): Exception"), 1u);
  EXPECT_TRUE(log.has(LM_WARNING, "EasyRTPRelayControl::resurect(): skipped " + dir + "/sub (not a file)"));
  EXPECT_TRUE(log.has(LM_WARNING, "EasyRTPRelayControl::resurect(): skipped " + dir + "/pipe (not a file)"));
  // Only the valid relay is running.
  EXPECT_EQ(words(client({"list"})[0]).at(0), "1");
  EXPECT_TRUE(pathExists(dir + "/junk"));  // the library's files are left alone
}

TEST_F(Relays, AnEmptyOrMissingPersistFolderGivesNoRelays) {
  start();
  // The folder does not exist before any relay is persisted, and start does not fail on that.
  EXPECT_FALSE(pathExists(persistDir()));
  EXPECT_EQ(one({"list"}), "0");
}

// Many threads create, list and delete at once; every relay
// created is listed once and deleted once.
TEST_F(Relays, TheSetOfRelaysStaysWholeUnderConcurrentCalls) {
  start();
  // The IOR is turned into a reference with an ORB in this process, so the threads below call the
  // served control directly.
  CORBA::Object_var obj;
  {
    int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
    obj = orb->string_to_object(corba->ior("EasyRTPRelayControl").c_str());
  }
  KorvantelEasy::EasyRTPRelayControl_var control = KorvantelEasy::EasyRTPRelayControl::_narrow(obj);
  ASSERT_FALSE(CORBA::is_nil(control));
  // Eight threads each create six relays on ports of their own and delete every second one, so 48
  // created and 24 deleted are expected.
  constexpr int kThreads = 8, kEach = 6;
  const auto ports = freeUdpPorts(kThreads * kEach);
  std::atomic<int> created{0}, deleted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        KorvantelEasy::EasyRTPRelay_var r = control->createRelay(0, ports[t * kEach + k], false);
        // A nil answer is a failed create, which shows up as created falling short.
        if (CORBA::is_nil(r)) continue;
        ++created;
        // Listing while other threads create and delete checks that the set can be read in the
        // middle of changes.
        KorvantelEasy::EasyRTPRelayControl::Relays_var all = control->getCurrentRelays();
        if (k % 2 == 0 && control->deleteRelay(r)) ++deleted;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), kThreads * kEach);
  EXPECT_EQ(deleted.load(), kThreads * kEach / 2);
  KorvantelEasy::EasyRTPRelayControl::Relays_var all = control->getCurrentRelays();
  // What remains is exactly those created minus those deleted: 24.
  EXPECT_EQ(static_cast<int>(all->length()), created - deleted);
}

}  // namespace
