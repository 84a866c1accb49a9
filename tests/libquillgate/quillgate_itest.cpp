// The client interface served by a running node, driven by clients in
// processes of their own (qgclient, catior) over IIOP on 127.0.0.1.
#include <ace/Log_Msg.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "KorvantelEasy.h"
#include "acecorbatask.h"
#include "upcallgate.h"
#include "corbatext.h"
#include "logger.h"
#include "pom.h"
#include "support/childprocess.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

// What the test servants saw, shared with the test (it outlives them).
struct Probe {
  // Guards every field except lastOp, which is atomic; changed is notified after each update so a
  // test can wait on started.
  std::mutex lock;
  std::condition_variable changed;
  // inFlight counts the stopQuery calls running now, and maxInFlight is its peak, which shows how
  // many request threads ran side by side.
  int inFlight = 0;
  int maxInFlight = 0;
  int started = 0;
  int finished = 0;
  // Written by setClassSet("probe") on an ORB thread: whether ACE logging reaches the node's
  // logger, whether SIGINT is blocked there, and whether none of the fault signals is blocked.
  bool loggerRouted = false;
  bool sigintBlocked = false;
  bool faultSignalsOpen = false;
  // Holds the op value of the last add; it starts at ~0ul so a missing call can be told apart from
  // any real enumerator.
  std::atomic<unsigned long> lastOp{~0ul};
};

// A search object whose stopQuery takes one second, and whose setClassSet
// reports on the thread it runs on or throws a non-CORBA exception.
// As every servant of the interface, it runs its operations in a request slot.
class TestSearch : public virtual Gated<POA_KorvantelEasy::EasySearch> {
 public:
  explicit TestSearch(Probe& probe) : probe_(probe) {}
  void setClassSet(const char* classSet) override {
    const std::string text = classSet;
    if (text == "throw") throw std::runtime_error("servant failure");
    if (text == "probe") {
      sigset_t mask;
      // With a null new set, pthread_sigmask only reads the calling thread's current mask into
      // mask.
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      std::lock_guard<std::mutex> hold(probe_.lock);
      // True only when the callback is the node's logger and MSG_CALLBACK is set, because without
      // the flag ACE does not call the callback.
      probe_.loggerRouted = ACE_LOG_MSG->msg_callback() == static_cast<ACE_Log_Msg_Callback*>(TamberixNode::getLogger()) &&
                            ACE_LOG_MSG->flags() & ACE_Log_Msg::MSG_CALLBACK;
      probe_.sigintBlocked = sigismember(&mask, SIGINT) == 1;
      probe_.faultSignalsOpen = true;
      // A single blocked fault signal makes this false.
      for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        if (sigismember(&mask, sig) == 1) probe_.faultSignalsOpen = false;
    }
  }
  void add(const CORBA::WChar*, KorvantelEasy::EasySearch::opType op, const CORBA::WChar*) override {
    // Stores the raw enum value, so a test can see which add reached the servant.
    probe_.lastOp = op;
  }
  void performQuery2(KorvantelEasy::EasySearchResultsCallback_ptr, CORBA::UShort, CORBA::Boolean,
                     CORBA::Boolean) override {}
  void stopQuery() override {
    {
      std::lock_guard<std::mutex> hold(probe_.lock);
      ++probe_.started;
      // Counting the start and the new in-flight total under one lock means maxInFlight cannot
      // miss a peak.
      probe_.maxInFlight = std::max(probe_.maxInFlight, ++probe_.inFlight);
    }
    // Notifies after the lock is released, so a waiting test wakes without blocking on it at once.
    probe_.changed.notify_all();
    // The call's own work, long enough that ten calls a client makes at once
    // all come in while the first five still run, however slow the machine.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    {
      std::lock_guard<std::mutex> hold(probe_.lock);
      // Leaving is counted under the lock, so finished and inFlight always change together.
      --probe_.inFlight;
      ++probe_.finished;
    }
    probe_.changed.notify_all();
  }

 private:
  Probe& probe_;
};

// Hands back the node form of the path it gets and its length in characters.
class EchoFileSystem : public virtual Gated<POA_KorvantelEasy::EasyFileSystem> {
 public:
  // Under the CORBA C++ mapping the ORB takes ownership of the returned sequence and frees it
  // after marshalling.
  KorvantelEasy::EasyFileSystem::data* getRoots() override { return new KorvantelEasy::EasyFileSystem::data; }
  KorvantelEasy::EasyFileSystem::data* getDirs(const CORBA::WChar* path) override {
    // text.size() counts wide characters, so CharactersAboveTheBasicPlaneTravelWhole sees 4 only
    // when each character above the basic plane reaches the node as one unit.
    const std::wstring text = fromCorbaWString(path);
    auto* out = new KorvantelEasy::EasyFileSystem::data;
    out->length(2);
    (*out)[0] = toCorbaWString(text);
    (*out)[1] = toCorbaWString(std::to_wstring(text.size()));
    return out;
  }
};

// Runs a node started with startNode(false) and, after start(), an ACECorbaTask that serves the
// standard roots and the two test servants; clients run as qgclient processes against its loopback
// port.
class ClientInterface : public NodeFixture {
 protected:
  void SetUp() override { startNode(false); }
  // The task is reset before the node, since the standard roots are made from *node.
  void TearDown() override {
    task.reset();
    node.reset();
  }

  // Each root pairs a key with a factory; the test servants take probe by reference, which is why
  // it lives in the fixture.
  std::vector<QuillgateRoot> roots() {
    auto list = ACECorbaTask::standardRoots(*node);
    list.push_back({"TestSearch", [this] { return static_cast<PortableServer::Servant>(new TestSearch(probe)); }});
    list.push_back({"EchoFileSystem", [] { return static_cast<PortableServer::Servant>(new EchoFileSystem); }});
    return list;
  }

  void start(std::vector<std::string> args = {"tbxhost"}) {
    // argStore owns the strings and argv points into them, so both are fixture members that
    // outlive the task; calling start() again replaces both.
    argStore = std::move(args);
    argv.clear();
    for (auto& a : argStore) argv.push_back(a.data());
    task = std::make_unique<ACECorbaTask>(static_cast<int>(argv.size()), argv.data(), *node, QuillgateSettings{});
    // open gives 0 on success and -1 when a root's servant cannot be made; a nonzero port shows
    // that the ORB is listening.
    ASSERT_EQ(task->open(roots()), 0);
    ASSERT_NE(task->port(), 0);
  }

  // IIOP 1.2 on the numeric loopback address at the port the task reports.
  std::string endpoint() const { return "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(task->port()); }

  std::unique_ptr<ChildProcess> spawnClient(const std::vector<std::string>& commands) {
    // qgclient takes the endpoint first and then the command words.
    std::vector<std::string> args = {endpoint()};
    args.insert(args.end(), commands.begin(), commands.end());
    return std::make_unique<ChildProcess>(programPath("qgclient"), args);
  }

  std::vector<std::string> client(const std::vector<std::string>& commands) {
    auto child = spawnClient(commands);
    std::vector<std::string> lines;
    while (auto line = child->readLine(std::chrono::seconds(60))) lines.push_back(*line);
    EXPECT_EQ(child->wait(), 0) << child->errorOutput();
    return lines;
  }

  Probe probe;
  std::vector<std::string> argStore;
  std::vector<char*> argv;
  std::unique_ptr<ACECorbaTask> task;
};

TEST_F(ClientInterface, EveryRootObjectIsReachableByItsKeyAndNarrows) {
  start();
  const std::vector<std::string> keys = {
      "EasySearchInterfaceFactory", "EasyFileShare2", "EasyAgentControl", "EasyFileSystem", "EasyFileRatings",
      "EasyRTPRelayControl", "EasyPhotoAlbumControl", "EasyTorrentStoreDB", "EasyObjects"};
  std::vector<std::string> commands;
  // Each key becomes its own narrow command, so the client prints one line per key in the same
  // order.
  for (const auto& k : keys) commands.insert(commands.end(), {"narrow", k});
  const auto lines = client(commands);
  ASSERT_EQ(lines.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(lines[i], "narrowed") << keys[i];
}

TEST_F(ClientInterface, PrintedReferenceNamesTheInterfaceAndTheLoopbackEndpoint) {
  start();
  // catior decodes the stringified reference, so its type id and profile can be checked as text.
  const std::string ior = task->ior("EasyAgentControl");
  ASSERT_EQ(ior.rfind("IOR:", 0), 0u);
  ChildProcess catior("/usr/bin/catior", {ior});
  std::string out;
  while (auto line = catior.readLine()) out += *line + "\n";
  EXPECT_EQ(catior.wait(), 0);
  EXPECT_NE(out.find("IDL:KorvantelEasy/EasyAgentControl:1.0"), std::string::npos) << out;
  // The profile must name IIOP 1.2, the numeric loopback address and the task's own port.
  EXPECT_NE(out.find("IIOP 1.2 127.0.0.1 " + std::to_string(task->port())), std::string::npos) << out;
}

TEST_F(ClientInterface, AgentControlAnswersFromTheNode) {
  start();
  // Read before the call, so the dirver answer must lie between this id and the one read after it.
  const unsigned before = pomCoreObject::pomGetCurrentId();
  const auto lines = client({"agent", "version", "agent", "port", "agent", "status", "agent", "firewalled",
                             "agent", "dirver", "agent", "synced"});
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], TamberixNode::getVersionString());
  EXPECT_EQ(lines[1], std::to_string(node->getOptions().tcpPort));
  EXPECT_NE(lines[2].find("KorvantelInfo"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "false");  // far from 480 s of running
  EXPECT_GE(std::stoul(lines[4]), before);
  EXPECT_LE(std::stoul(lines[4]), pomCoreObject::pomGetCurrentId());
  EXPECT_EQ(lines[5], node->initComplete() ? "true" : "false");
}

TEST_F(ClientInterface, AClientInAnotherLanguageReadsTheAgentControlAnswers) {
  // Set before start so the Tcl client can read 12.5 back; the script then leaves the node's
  // upload limit at 48.
  node->setSpeedLimit(12.5f, 0);
  start();
  ChildProcess tcl("/usr/bin/tclsh", {std::string(TBX_TESTS_DIR) + "/libquillgate/combat_agentcontrol.tcl",
                                      TBX_COMBAT_TYPES, task->ior("EasyAgentControl")});
  std::vector<std::string> lines;
  while (auto line = tcl.readLine(std::chrono::seconds(60))) lines.push_back(*line);
  // On failure it shows the script's last line, or its error output when it printed nothing.
  ASSERT_EQ(tcl.wait(), 0) << (lines.empty() ? tcl.errorOutput() : lines.back());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], TamberixNode::getVersionString());
  EXPECT_EQ(lines[1], std::to_string(node->getOptions().tcpPort));
  EXPECT_EQ(std::stof(lines[2]), 12.5f);
  EXPECT_EQ(std::stof(lines[3]), 48.0f);
  EXPECT_EQ(node->getULSpeedLimit(), 48.0f);
  EXPECT_GT(std::stoul(lines[4]), 0ul);
  EXPECT_NE(lines[5].find("KorvantelInfo"), std::string::npos) << lines[5];
  EXPECT_EQ(lines[6], node->initComplete() ? "1" : "0");
}

TEST_F(ClientInterface, SettingOneLimitKeepsTheOtherAndBadLimitsAreRefused) {
  // 32 is the limit that setting the other one must not touch.
  node->setSpeedLimit(0, 32);
  start();
  const auto lines = client({"agent", "setul", "64", "agent", "ul", "agent", "dl", "agent", "setdl", "-1",
                             "agent", "setdl", "nan", "agent", "setul", "-0.5", "agent", "dl", "agent", "ul"});
  // A negative, NaN or negative fractional limit each gives BAD_PARAM and changes neither limit,
  // so the last two reads still give 32 and 64.
  const std::vector<std::string> expected = {"ok", "64", "32", "EXC BAD_PARAM", "EXC BAD_PARAM",
                                             "EXC BAD_PARAM", "32", "64"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(node->getULSpeedLimit(), 64.0f);
}

TEST_F(ClientInterface, FiveRequestThreadsServeCallsSideBySide) {
  start();
  // par 10 makes ten stopQuery calls at once from one client; the text from its fourth character
  // on is read as milliseconds.
  const auto lines = client({"par", "10", "search", "TestSearch", "stop"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("EXC"), std::string::npos) << lines[0];
  const long ms = std::stol(lines[0].substr(3));
  EXPECT_GE(ms, 5900) << "ten three-second calls on at most five threads need two rounds";
  std::lock_guard<std::mutex> hold(probe.lock);
  EXPECT_EQ(probe.finished, 10);
  // Exactly five: fewer means the calls did not all overlap, and more would go past the five
  // request threads.
  EXPECT_EQ(probe.maxInFlight, 5);
}

TEST_F(ClientInterface, StopWaitsForTheCallInFlightThenTheKeysAreGone) {
  start();
  // This client's single stopQuery sleeps three seconds, which gives stop() a call in flight.
  auto slow = spawnClient({"search", "TestSearch", "stop"});
  {
    std::unique_lock<std::mutex> hold(probe.lock);
    // Waiting until the servant has entered stopQuery makes sure stop() finds the call running.
    ASSERT_TRUE(probe.changed.wait_for(hold, std::chrono::seconds(30), [&] { return probe.started == 1; }));
  }
  // stop() returns only after that call ends, so finished is already 1 here and the client still
  // receives its ok.
  task->stop();
  {
    std::lock_guard<std::mutex> hold(probe.lock);
    EXPECT_EQ(probe.finished, 1);
  }
  EXPECT_EQ(slow->readLine(), std::optional<std::string>("ok"));
  // port() still reports the old port after stop, and narrowing there must now give an exception
  // line.
  const uint16_t oldPort = task->port();
  const auto after = [&] {
    ChildProcess c(programPath("qgclient"),
                   {"corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(oldPort), "narrow", "EasyAgentControl"});
    auto line = c.readLine();
    c.wait();
    return line.value_or("");
  }();
  EXPECT_EQ(after.rfind("EXC", 0), 0u) << after;

  // The same process starts and stops a second one.
  start();
  EXPECT_EQ(client({"narrow", "EasyFileSystem"}), std::vector<std::string>{"narrowed"});
  task->stop();
}

TEST_F(ClientInterface, OrbThreadsLogToTheNodeAndLeaveFaultSignalsOpen) {
  start();
  // The probe runs inside an ORB request thread, so the recorded state is that thread's.
  EXPECT_EQ(client({"search", "TestSearch", "classset", "probe"}), std::vector<std::string>{"ok"});
  std::lock_guard<std::mutex> hold(probe.lock);
  EXPECT_TRUE(probe.loggerRouted);
  EXPECT_TRUE(probe.sigintBlocked);
  EXPECT_TRUE(probe.faultSignalsOpen);
}

TEST_F(ClientInterface, BadEnumIsMarshalErrorAndServantFailureIsUnknown) {
  start();
  // 6 is accepted, 7 is outside opType and is refused before the servant runs, the runtime_error
  // from classset throw reaches the client as UNKNOWN, and the last call shows the server still
  // answers.
  const auto lines = client({"search", "TestSearch", "add", "6", "search", "TestSearch", "add", "7",
                             "search", "TestSearch", "classset", "throw", "agent", "version"});
  const std::vector<std::string> expected = {"ok", "EXC MARSHAL", "EXC UNKNOWN", TamberixNode::getVersionString()};
  EXPECT_EQ(lines, expected);
  // 6 shows that the valid add reached the servant and the invalid one did not.
  EXPECT_EQ(probe.lastOp.load(), 6ul);
}

TEST_F(ClientInterface, ReplyAboveTwoMebibytesGoesThrough) {
  start();
  TempDir dir;
  const std::string stem(240, 'd');
  const int count = 4500;  // 4500 names of 245 UTF-16 units: about 2.2 MB
  for (int i = 0; i < count; ++i) ASSERT_EQ(mkdir((dir.path() + "/" + stem + std::to_string(i)).c_str(), 0700), 0);
  // dircount fetches every name in one reply of over 2 MiB, so it passes only if the ORB's message
  // size limit is above that.
  EXPECT_EQ(client({"dircount", "EasyFileSystem", dir.path()}), std::vector<std::string>{std::to_string(count)});
  // In the order the directory lists them: many times quicker here than
  // the recursive removal at the end of the scope.
  std::vector<std::string> names;
  // closedir is the deleter, so the listing is closed on every exit from the scope.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.path().c_str()), &closedir);
  while (const dirent* e = readdir(listing.get()))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  // All names are gathered first and removed afterwards, so no entry is removed while readdir is
  // still listing.
  for (const auto& n : names) rmdir(dir.file(n).c_str());
}

TEST_F(ClientInterface, CharactersAboveTheBasicPlaneTravelWhole) {
  start();
  // Four characters for the node: x, U+1F600, U+10348, y.
  const std::string text = "x\xF0\x9F\x98\x80\xF0\x90\x8D\x88y";
  EXPECT_EQ(client({"dirs", "EchoFileSystem", text}), std::vector<std::string>{text + "|4"});
}

TEST_F(ClientInterface, FileSystemOverTheWire) {
  start();
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("\xE9t\xE9").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("\xE9t\xE9/inner").c_str(), 0700), 0);
  // U+00E9 for each byte 0xE9; the client prints it as UTF-8.
  const auto lines = client({"roots", "EasyFileSystem", "dirs", "EasyFileSystem", dir.path() + "/\xC3\xA9t\xC3\xA9",
                             "dircount", "EasyFileSystem", dir.path(), "dircount", "EasyFileSystem",
                             dir.file("missing")});
  // Roots give only /, the accented directory lists inner, the temporary directory counts sub and
  // the accented one, and a missing path counts 0 instead of failing.
  const std::vector<std::string> expected = {"/", "inner", "2", "0"};
  EXPECT_EQ(lines, expected);
}

TEST_F(ClientInterface, ServantThatCannotBeMadeFailsTheStartAndFreesTheOrb) {
  LogCapture log;
  std::vector<std::string> args = {"tbxhost"};
  std::vector<char*> av = {args[0].data()};
  // A task of its own whose fourth root factory throws, so some roots are already made when the
  // start fails.
  ACECorbaTask failing(1, av.data(), *node, QuillgateSettings{});
  auto list = ACECorbaTask::standardRoots(*node);
  list.insert(list.begin() + 3, QuillgateRoot{"Broken", []() -> PortableServer::Servant {
                                                throw std::runtime_error("no relay library");
                                              }});
  // The failure gives -1, leaves the task not serving, and logs the factory's message.
  EXPECT_EQ(failing.open(list), -1);
  EXPECT_FALSE(failing.serving());
  EXPECT_TRUE(log.contains("TBXQuillgate: unable to init, corba disabled (no relay library)"));
  start();  // the ORB was destroyed, so a new one starts
  EXPECT_EQ(client({"narrow", "EasyAgentControl"}), std::vector<std::string>{"narrowed"});
}

TEST_F(ClientInterface, EntryPointsRefuseARemoteBindAndStartOnLoopback) {
  LogCapture log;
  std::vector<std::string> remote = {"tbxhost", "-ORBEndpoint", "iiop://192.0.2.7:2525", "-ORBDottedDecimalAddresses",
                                     "1", "-ORBGestalt", "Local"};
  std::vector<char*> av;
  for (auto& a : remote) av.push_back(a.data());
  // A start whose endpoint is off loopback gives a null handle and logs why.
  EXPECT_EQ(initQuillgate(static_cast<int>(av.size()), av.data(), *node), nullptr);
  EXPECT_TRUE(log.contains("not on the loopback network"));

  // A port that is free now, so the bound port can be checked exactly.
  const uint16_t port = unusedTcpPort();
  std::vector<std::string> local = {"tbxhost", "-ORBEndpoint", "iiop://localhost:" + std::to_string(port),
                                    "-ORBDottedDecimalAddresses", "1", "-ORBGestalt", "Local"};
  av.clear();
  for (auto& a : local) av.push_back(a.data());
  void* handle = initQuillgate(static_cast<int>(av.size()), av.data(), *node);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(static_cast<ACECorbaTask*>(handle)->port(), port);
  EXPECT_EQ(static_cast<ACECorbaTask*>(handle)->host(), "127.0.0.1");
  shutdownQuillgate(handle);
  // A null handle, which a refused start gives, is accepted as well.
  shutdownQuillgate(nullptr);
}

}  // namespace
