// A local overlay of agents: N agents in one process on 127.0.0.1, each
// running a node with its file-sharing, search and shared-document services,
// each with a folder of its own under one data folder, nothing sent beyond
// the loopback network (registration and statistics servers blank, LAN
// discovery on 127.255.255.255). Once the nodes have joined, one node shares
// a folder of sample files, the last node searches the overlay for them,
// downloads one and checks it against the original, each step shown with its
// timing. Then every node's state is shown every few seconds, and the agents
// do their periodic work, until Ctrl-C (or the duration), when every agent
// stops cleanly. The first node also serves the client interface on
// 127.0.0.1. A second start on the same folder reuses the nodes' identities
// and stores.
//
//   tbxoverlay [--nodes N] [--base-port P] [--dir FOLDER] [--duration SECONDS]
//
// Node i listens on P + i; LAN discovery uses P + N, the client interface
// P + N + 1. The duration counts from the start and ends the run wherever it
// is, as Ctrl-C does. Exit status: 0 after a clean stop, 1 when the overlay
// cannot start, 2 for bad arguments; --help and --version print to standard
// output and end with 0.
#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "FileShare/filesummary.h"
#include "FileShare/fsdownloads.h"
#include "FileShare/fssink.h"
#include "MetaSearch/msquery.h"
#include "MetaSearch/msresultslistener.h"
#include "agent.h"
#include "cert.h"
#include "fileutil.h"
#include "logger.h"
#include "objectstore.h"
#include "rsapair.h"
#include "sha1id.h"
#include "stopsignals.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Arguments {
  long nodes = 8;
  // Below the system's range of outgoing ports, which connections in
  // TIME_WAIT could hold.
  long basePort = 27300;
  std::string dir = "tbx-overlay";
  long duration = 0;  // 0: until Ctrl-C
};

constexpr const char* kUsageLine = "usage: tbxoverlay [--nodes N] [--base-port P] [--dir FOLDER] [--duration SECONDS]\n";

void usage(const char* why) { std::cerr << "tbxoverlay: " << why << "\n" << kUsageLine; }

void help() {
  std::cout << kUsageLine
            << "Starts a local overlay of agents in this process on 127.0.0.1: node 0 shares sample files,\n"
               "the last node searches for them and downloads one. Ctrl-C stops every agent cleanly.\n"
               "\n"
               "  --nodes N           agents to start (2 to 64, default 8)\n"
               "  --base-port P       node i listens on P+i, LAN discovery on P+N, the client interface of\n"
               "                      node 0 on P+N+1 (default 27300)\n"
               "  --dir FOLDER        the data folder, one sub-folder per agent (default tbx-overlay);\n"
               "                      a second run on the same folder brings the same nodes back\n"
               "  --duration SECONDS  stop after this long, wherever the run is (default 0: until Ctrl-C)\n"
               "  --help, -h          this text;  --version  the version\n";
}

bool number(const std::string& text, long low, long high, long& out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  out = std::stol(text);
  return out >= low && out <= high;
}

enum class Parsed { kRun, kDone, kBad };

Parsed parseArguments(int argc, char** argv, Arguments& a);

bool parse(int argc, char** argv, Arguments& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag != "--nodes" && flag != "--base-port" && flag != "--dir" && flag != "--duration") {
      usage(("unknown option " + flag).c_str());
      return false;
    }
    if (i + 1 >= argc) {
      usage(("missing value after " + flag).c_str());
      return false;
    }
    const std::string value = argv[++i];
    if (flag == "--nodes") {
      if (!number(value, 2, 64, a.nodes)) return usage("--nodes: 2 to 64"), false;
    } else if (flag == "--base-port") {
      if (!number(value, 1024, 65000, a.basePort)) return usage("--base-port: 1024 to 65000"), false;
    } else if (flag == "--dir") {
      if (value.empty()) return usage("--dir: a folder name"), false;
      a.dir = value;
    } else if (flag == "--duration") {
      if (!number(value, 0, 100000000, a.duration)) return usage("--duration: seconds, 0 for no end"), false;
    }
  }
  if (a.basePort + a.nodes + 1 > 65535) return usage("the ports run past 65535"), false;
  return true;
}

// Help and version come first, whatever else the line holds.
Parsed parseArguments(int argc, char** argv, Arguments& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return help(), Parsed::kDone;
    if (flag == "--version") {
      std::cout << "tbxoverlay " << TamberixNode::getVersionString() << "\n";
      return Parsed::kDone;
    }
  }
  return parse(argc, argv, a) ? Parsed::kRun : Parsed::kBad;
}

// Whether a TCP listener could take 127.0.0.1:port now.
bool portFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Creates the folder and checks that a file can be written in it; the
// reason when not.
std::string prepareFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  const std::string probe = dir + "/.write-test";
  FILE* f = std::fopen(probe.c_str(), "w");
  if (!f) return std::strerror(errno);
  std::fclose(f);
  std::remove(probe.c_str());
  return "";
}

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char here[4096];
  return ::getcwd(here, sizeof here) ? std::string(here) + "/" + path : path;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the run prints: a line per event, and the progress of the step under
// way, redrawn in place on a terminal and written as a line now and then
// elsewhere (a log file, a pipe).
class Screen {
 public:
  explicit Screen(Clock::time_point start) : start_(start), terminal_(::isatty(STDOUT_FILENO) == 1) {}

  void say(const std::string& text) {
    clearProgress();
    std::printf("[%7.1fs] %s\n", secondsSince(start_), text.c_str());
    std::fflush(stdout);
  }

  // Elsewhere than on a terminal, a line when `key` changes, and at least
  // every 10 s while it does not.
  void progress(const std::string& text, long key) {
    if (terminal_) {
      std::printf("\r\033[K[%7.1fs] %s", secondsSince(start_), text.c_str());
      std::fflush(stdout);
      drawn_ = true;
      return;
    }
    if (key == lastKey_ && Clock::now() - lastLine_ < std::chrono::seconds(10)) return;
    lastKey_ = key;
    lastLine_ = Clock::now();
    say(text);
  }
  // The step is over: its progress line goes, the next one starts afresh.
  void endProgress() {
    clearProgress();
    lastKey_ = LONG_MIN;
  }

  double seconds() const { return secondsSince(start_); }

 private:
  void clearProgress() {
    if (!drawn_) return;
    std::printf("\r\033[K");
    drawn_ = false;
  }

  const Clock::time_point start_;
  const bool terminal_;
  bool drawn_ = false;
  long lastKey_ = LONG_MIN;
  Clock::time_point lastLine_;
};

// On a terminal the agents' log records, echoed on standard error, would run
// on from the end of a progress line: each line first wipes the screen line
// it starts on (the progress line comes back at its next redraw).
class LineStartWiper : public std::streambuf {
 public:
  explicit LineStartWiper(std::streambuf* target) : target_(target) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return target_->pubsync() == 0 ? 0 : traits_type::eof();
    if (atLineStart_) target_->sputn("\r\033[K", 4);
    atLineStart_ = c == '\n';
    return target_->sputc(static_cast<char>(c));
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  bool atLineStart_ = true;
};

// What every step waits with: the stop signals and the end of the run's
// duration, either of which stops the run wherever it is.
class Run {
 public:
  Run(const TBXStopSignals& signals, Screen& screen, long durationSeconds)
      : screen(screen), signals_(signals) {
    if (durationSeconds > 0) end_ = Clock::now() + std::chrono::seconds(durationSeconds);
  }

  // Waits at most `period`; whether the run is to stop.
  bool pause(std::chrono::milliseconds period) {
    if (stop_) return true;
    if (end_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end_ - Clock::now());
      if (left.count() <= 0) {
        durationOver_ = true;
        return stop_ = true;
      }
      period = std::min(period, left);
    }
    if (signals_.wait(period) != 0) stop_ = true;
    return stop_;
  }
  // A look that hardly waits (a wait of 0 returns before it looks).
  bool stopping() { return pause(std::chrono::milliseconds(1)); }
  bool stopped() const { return stop_; }
  bool durationOver() const { return durationOver_; }

  // Polls `done` every 200 ms until it holds, the deadline passes or the
  // run stops; whether it holds.
  template <class Condition>
  bool waitUntil(std::chrono::seconds deadline, Condition done) {
    const auto end = Clock::now() + deadline;
    while (!done()) {
      if (stop_ || Clock::now() >= end) return false;
      pause(std::chrono::milliseconds(200));
    }
    return true;
  }

  Screen& screen;

 private:
  const TBXStopSignals& signals_;
  std::optional<Clock::time_point> end_;
  bool stop_ = false;
  bool durationOver_ = false;
};

// What the run did, for its closing summary.
struct Summary {
  size_t joined = 0;
  size_t shared = 0;
  bool searched = false;
  size_t found = 0;
  double searchSeconds = 0;
  uint64_t downloadedBytes = 0;
  double downloadSeconds = 0;
  bool checkPassed = false;
};

struct Member {
  std::string dir;   // the agent's folder: its configuration file, and
  std::string data;  // the node's private data (keys, state, caches) and
  std::string work;  // the agent's working directory, shared at start
  // Held before the configuration file is written, so that a second overlay
  // on the same folder changes nothing of this one's.
  std::unique_ptr<TBXFolderLock> folderLock;
  std::unique_ptr<TBXAgent> agent;
  uint16_t port = 0;
  bool joinedReported = false;

  TamberixNode& node() { return agent->getNode(); }
  std::string text() { return node().getNodeId().toString() + ":127.0.0.1:" + std::to_string(port); }
};

// The agent's configuration file: loopback only, the client interface on the
// first node alone.
std::string writeConfig(const Member& m, uint16_t corbaPort) {
  std::string text = "[KERNEL]\nTCPPORT=" + std::to_string(m.port) + "\nBINDIP=127.0.0.1\nPRIVATEDATADIR=" +
                     absolutePath(m.data) + "\nROOTCAFILE=" + absolutePath(m.data) +
                     "/rootca.cer\nNBRSERVICETHREADS=1\nNBRSENDTHREADS=1\nENABLE_STATS=0\n";
  for (int i = 0; i < 10; ++i) text += "OOBURL" + std::to_string(i) + "=\nSTATURL" + std::to_string(i) + "=\n";
  text += "[UTIL]\nLOGFILE=\nCRASHREPORT_URL=http://127.0.0.1:9/crash_report.php\n[FILESHARE]\n"
          "RESCAN_DELAY=7200\n[CLIENT_API]\nCORBA_BIND=127.0.0.1\nCORBA_PORT=" +
          std::to_string(corbaPort) + "\n";
  const std::string path = m.dir + "/agent.ini";
  std::ofstream(path) << text;
  return path;
}

void startAgent(const Arguments& args, long index, Member& member, const std::string& seedText) {
  member.dir = args.dir + "/node-" + std::to_string(index);
  member.data = member.dir + "/data";
  member.work = member.dir + "/work";
  member.port = static_cast<uint16_t>(args.basePort + index);
  for (const std::string& folder : {member.dir, member.data, member.work}) {
    const std::string problem = prepareFolder(folder);
    if (!problem.empty()) throw std::runtime_error("cannot write to " + folder + ": " + problem);
  }
  member.folderLock = std::make_unique<TBXFolderLock>(member.dir);
  const uint16_t corbaPort = index == 0 ? static_cast<uint16_t>(args.basePort + args.nodes + 1) : 0;
  auto config = std::make_unique<ZQSConfig>(cast_xstring(writeConfig(member, corbaPort)));
  TBXConfigOptions& options = config->options;
  options.udpPort = static_cast<uint16_t>(args.basePort + args.nodes);
  options.lanBroadcastAddress = "127.255.255.255";
  options.publicIP = "127.0.0.1";
  options.nbrReactorThreads = 1;
  options.nbrPingSendThreads = 1;
  // With no registration server, the first node is the one the others join.
  options.startJoined = index == 0;
  // Shorter periods than a node on the Internet keeps, as befits a handful
  // of nodes on one machine: a newcomer pings the first node and sends its
  // HELLO within seconds instead of a minute, a lost HELLO is retried after
  // 10 s instead of 100, and the first node's store scan, which is what
  // makes it hold the newcomers alive, comes every 20 s instead of 160.
  options.timings.processCycleBeforeJoinSeconds = 2;
  options.timings.processCycleSeconds = 5;
  options.timings.helloIntervalSeconds = 10;

  // Each node is its own root CA: the demo publishes no certified object.
  const std::string rootCA = member.data + "/rootca.cer";
  struct stat st;
  if (::stat(rootCA.c_str(), &st) != 0) {
    TamberixNode keyMaker(options);
    if (!TBXX509Cert::generateSelfSignedCert(options.rootCAFile, keyMaker.getCryptoInfo()->secretKey(),
                                             "tbxoverlay")) {
      throw std::runtime_error("cannot write " + rootCA);
    }
  }
  TBXAgentEnvironment environment;
  environment.workingDir = absolutePath(member.work);
  member.agent = std::make_unique<TBXAgent>(std::move(config), std::move(environment));

  // Every node but the first learns the first one's address from its
  // command line, as a host would hand it over.
  std::vector<std::string> words = {"tbxoverlay"};
  if (!seedText.empty()) words.insert(words.end(), {"-A", seedText});
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  if (!member.agent->start(static_cast<int>(words.size()), argv.data())) {
    throw std::runtime_error("agent " + std::to_string(index) + " did not start");
  }
}

void report(std::vector<Member>& members, Run& run) {
  run.screen.say("state of the overlay");
  for (size_t i = 0; i < members.size(); ++i) {
    TamberixNode& n = members[i].node();
    TBXObjectStore& store = *n.getObjectStore();
    std::printf("  node %-3zu %s  %-10s objects %-5u nodes %-4u valid %-4u downloading %-3zu %s\n", i,
                n.getNodeId().toString().substr(0, 12).c_str(), n.initComplete() ? "joined" : "joining",
                store.getNbrObjects(), store.getNbrNodes(), store.getNbrValidNodes(),
                members[i].agent->getFileShare().downloads().downloadCount(), n.getBidirMode() ? "relayed" : "direct");
  }
  std::fflush(stdout);
}

// The sample files: a few sizes of pseudo-random bytes, the same every run.
std::vector<std::string> writeSamples(const std::string& folder) {
  const std::string problem = prepareFolder(folder);
  if (!problem.empty()) throw std::runtime_error("cannot write to " + folder + ": " + problem);
  std::vector<std::string> paths;
  const size_t sizes[] = {180'000, 700'000, 2'500'000};
  std::mt19937 random(2026);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const std::string path = folder + "/tamberix-sample-" + std::to_string(i + 1) + ".bin";
    std::string bytes(sizes[i], '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    // Kept from an earlier run: unchanged, it needs no hashing again.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != bytes.size()) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    paths.push_back(path);
  }
  return paths;
}

// Search results, kept by file id.
class Collector : public TBXMSResultsListener {
 public:
  bool addResults(const TBXOBJID& id, const std::string&, const std::wstring& name, const std::wstring&) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (found_.insert(id).second) names_.push_back({id, name});
    return true;
  }
  void end() override { ended_ = true; }
  size_t count() {
    std::lock_guard<std::mutex> guard(lock_);
    return found_.size();
  }
  std::vector<std::pair<TBXOBJID, std::wstring>> results() {
    std::lock_guard<std::mutex> guard(lock_);
    return names_;
  }

 private:
  std::mutex lock_;
  std::set<TBXOBJID> found_;
  std::vector<std::pair<TBXOBJID, std::wstring>> names_;
  std::atomic<bool> ended_{false};
};

struct Shared {
  std::string path;
  TBXOBJID id;
  uint64_t size = 0;
};

// Shares the folder of sample files on one agent (recorded, so that its
// rescans keep it shared) and waits until every file is hashed into its
// signed summary. The store's own scan would spread the summaries within a
// few minutes; the demo publishes them at once.
std::vector<Shared> shareSamples(Member& sharer, const std::string& folder, const std::vector<std::string>& paths,
                                 Run& run) {
  Screen& screen = run.screen;
  TBXFileShareService& fileShare = sharer.agent->getFileShare();
  const Clock::time_point began = Clock::now();
  if (!fileShare.shareDir(cast_xstring(absolutePath(folder)), true, true)) {
    screen.say("node 0 could not share " + folder);
    return {};
  }
  std::vector<Shared> shared;
  for (const std::string& path : paths) {
    screen.progress("node 0 hashes and encodes " + path.substr(path.rfind('/') + 1) + " (" +
                        std::to_string(shared.size()) + " of " + std::to_string(paths.size()) + " done)",
                    static_cast<long>(shared.size()));
    // A file is shared once its summary, named by the file's SHA-1, is in
    // the store.
    const TBXOBJID id = TBXFileShareService::getFileUID(cast_xstring(absolutePath(path)));
    TBXObjectStore& store = *sharer.node().getObjectStore();
    const bool hashed =
        id != TBXOBJID::Null && run.waitUntil(std::chrono::minutes(2), [&] { return store.isPresent(id); });
    if (!hashed) {
      if (!run.stopped()) screen.say("  " + path + " could not be shared");
      continue;
    }
    TBXDirectoryObjectPtr summary = store.get(id);
    if (summary) sharer.node().publishObject(summary.get(), false, TBXOBJID::Null);
    struct stat st;
    ::stat(path.c_str(), &st);
    shared.push_back({path, id, static_cast<uint64_t>(st.st_size)});
  }
  if (run.stopped()) return {};
  char line[256];
  std::snprintf(line, sizeof line, "node 0 shares the folder %s: %zu files hashed and encoded in %.1f ms",
                folder.c_str(), shared.size(), millisecondsSince(began));
  screen.say(line);
  for (const Shared& s : shared) {
    screen.say("  " + s.id.toString().substr(0, 12) + "  " + std::to_string(s.size) + " bytes  " + s.path);
  }
  return shared;
}

// A search asks one node at a time, and a node answers a query only once: a
// node asked before a summary's copy reached it never names that file to
// this search. So the search starts once every summary is held by the
// nodes serving each of its replica ids; whether that came to pass.
bool waitForReplicas(std::vector<Member>& members, const std::vector<Shared>& shared, Run& run) {
  const Clock::time_point began = Clock::now();
  const auto held = [&](const TBXOBJID& id, const TBXOBJID& replicaId) {
    return std::any_of(members.begin(), members.end(), [&](Member& m) {
      return m.node().areWeTarget(replicaId) && m.node().getObjectStore()->isPresent(id);
    });
  };
  const size_t wanted = shared.size() * TBXBaseDirectoryObject::kReplicas;
  const auto everySummaryReplicated = [&] {
    size_t copies = 0;
    for (const Shared& s : shared) {
      TBXDirectoryObjectPtr summary = members[0].node().getObjectStore()->get(s.id);
      if (!summary) continue;
      for (uint32_t i = 0; i < TBXBaseDirectoryObject::kReplicas; ++i) {
        if (held(s.id, summary->getObjId(i))) ++copies;
      }
    }
    run.screen.progress("the summaries reach their replica holders: " + std::to_string(copies) + " of " +
                            std::to_string(wanted) + " copies held",
                        static_cast<long>(copies));
    return copies == wanted;
  };
  const bool replicated = run.waitUntil(std::chrono::minutes(1), everySummaryReplicated);
  run.screen.endProgress();
  if (run.stopped()) return false;
  char line[256];
  if (replicated) {
    std::snprintf(line, sizeof line, "the %zu summaries reached their replica holders in %.1f ms", shared.size(),
                  millisecondsSince(began));
  } else {
    std::snprintf(line, sizeof line, "some summaries are not at their replica holders after %.0f s; searching anyway",
                  millisecondsSince(began) / 1000.0);
  }
  run.screen.say(line);
  return replicated;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An earlier run's copy of the file to download, where a sink finds it
// whole and reports it downloaded at once: removed (with the partial file of
// a download cut short), so that every run shows a real transfer. Whether it
// was there.
bool removeEarlierCopy(const std::string& target) {
  const bool there = ::unlink(target.c_str()) == 0;
  ::unlink(tbxNarrow(cast_xstring(target) + TBXFSFileSink::kTmpSuffix).c_str());
  return there;
}

// Searches the overlay from `searcher` for the samples, downloads the
// largest one found and checks it against the original.
void searchAndDownload(Member& searcher, size_t searcherIndex, const std::vector<Shared>& shared, Run& run,
                       Summary& summary) {
  Screen& screen = run.screen;
  const std::string who = "node " + std::to_string(searcherIndex);
  Collector found;
  TBXMSQuery query;
  query.setClassSet("TBXFileSummaryDirectoryObject");
  query.addPart(L"name", TBXMSQuery::OP_CONTAINS, L"tamberix-sample");
  const Clock::time_point asked = Clock::now();
  // The overlay is asked again every few seconds, each time through another
  // node, until the search's time is over.
  constexpr uint32_t kSearchSeconds = 60;
  if (!searcher.agent->getMetaSearch().search(query, &found, kSearchSeconds, false, true)) {
    screen.say("the search could not be sent");
    return;
  }
  screen.say(who + " searches the overlay for \"tamberix-sample\" (asked again every 10 s, for up to " +
             std::to_string(kSearchSeconds) + " s)");
  // Each result as it comes; the search ends when every file was found, or
  // when its time is over.
  size_t shown = 0;
  run.waitUntil(std::chrono::seconds(kSearchSeconds), [&] {
    const auto results = found.results();
    for (; shown < results.size(); ++shown) {
      char line[256];
      std::snprintf(line, sizeof line, "  found %s  %s after %.1f ms", results[shown].first.toString().substr(0, 12).c_str(),
                    tbxLogPrintable(results[shown].second).c_str(), millisecondsSince(asked));
      screen.say(line);
    }
    char line[128];
    std::snprintf(line, sizeof line, "searching: %zu of %zu files found, %.0f of %u s", shown, shared.size(),
                  secondsSince(asked), kSearchSeconds);
    screen.progress(line, static_cast<long>(shown));
    return shown >= shared.size();
  });
  screen.endProgress();
  searcher.agent->getMetaSearch().cancel(query.getId());
  if (run.stopped()) return;
  summary.searched = true;
  summary.found = found.count();
  summary.searchSeconds = secondsSince(asked);
  char line[256];
  std::snprintf(line, sizeof line, "%s found %zu of %zu files in %.1f s", who.c_str(), found.count(), shared.size(),
                summary.searchSeconds);
  screen.say(line);
  const auto results = found.results();
  for (const Shared& s : shared) {
    const bool named = std::any_of(results.begin(), results.end(), [&](const auto& r) { return r.first == s.id; });
    if (!named) screen.say("  missed " + s.path.substr(s.path.rfind('/') + 1) + ": none of the nodes asked holds its summary");
  }
  if (results.empty()) return;

  // The largest sample among those found.
  const Shared* pick = nullptr;
  for (const auto& [id, name] : results) {
    for (const Shared& s : shared) {
      if (s.id == id && (!pick || s.size > pick->size)) pick = &s;
    }
  }
  if (!pick) return;
  const std::string name = pick->path.substr(pick->path.rfind('/') + 1);
  // Beside the folder the agent shares, not in it: a copy there would be
  // shared by the downloading node itself at its next start, which then
  // finds itself a source of the file.
  const std::string target = absolutePath(searcher.dir + "/downloads");
  prepareFolder(target);
  if (removeEarlierCopy(target + "/" + name)) screen.say("  removed the copy an earlier run downloaded");
  TBXFSFileSink sink(cast_xstring(target + "/" + name), cast_xstring(absolutePath(searcher.data + "/download-blocks")));
  TBXFileShareService& fileShare = searcher.agent->getFileShare();
  const Clock::time_point began = Clock::now();
  if (!fileShare.getFile(pick->id, sink, 30, true, 5)) {
    screen.say(who + " could not start downloading " + name);
    return;
  }
  screen.say(who + " downloads " + name + " (" + std::to_string(pick->size) + " bytes) from node 0");
  const bool finished = run.waitUntil(std::chrono::minutes(5), [&] {
    // The estimate counts encoded blocks too, so it can pass 100 before the
    // file is rebuilt.
    const bool complete = sink.getStatus() == TBXFSSink::SINK_FINISHED;
    const int percent = complete ? 100 : std::min(99, static_cast<int>(sink.getPercentComplete()));
    const double seconds = std::max(secondsSince(began), 0.001);
    char progress[128];
    std::snprintf(progress, sizeof progress, "  %3d%%  %.0f KiB/s  %.1f s", percent,
                  pick->size * (percent / 100.0) / 1024.0 / seconds, seconds);
    screen.progress(progress, percent / 10);
    return complete;
  });
  screen.endProgress();
  fileShare.cancel(pick->id);
  if (!finished) {
    if (!run.stopped()) screen.say("  the download did not finish (status " + std::to_string(sink.getStatus()) + ")");
    return;
  }
  const double ms = millisecondsSince(began);
  summary.downloadedBytes = pick->size;
  summary.downloadSeconds = ms / 1000.0;
  std::snprintf(line, sizeof line, "  downloaded in %.1f ms (%.0f KiB/s)", ms, pick->size / 1024.0 / (ms / 1000.0));
  screen.say(line);
  const std::string bytes = contents(target + "/" + name);
  const bool idMatches = tbxSha1Id(bytes) == pick->id;
  const bool same = !bytes.empty() && bytes == contents(pick->path);
  summary.checkPassed = idMatches && same;
  screen.say(std::string("  check: SHA-1 ") + (idMatches ? "equals" : "DIFFERS FROM") + " the file id, bytes " +
             (same ? "equal" : "DIFFER FROM") + " the original: " + target + "/" + name);
}

void printSummary(const Summary& summary, size_t nodes, Run& run) {
  std::string text = "summary: " + std::to_string(summary.joined) + " of " + std::to_string(nodes) + " nodes joined";
  if (summary.shared) text += ", " + std::to_string(summary.shared) + " files shared";
  char part[160];
  if (summary.searched) {
    std::snprintf(part, sizeof part, ", %zu of %zu found in %.1f s", summary.found, summary.shared,
                  summary.searchSeconds);
    text += part;
    if (summary.found < summary.shared) text += " (" + std::to_string(summary.shared - summary.found) + " MISSED)";
  }
  if (summary.downloadedBytes) {
    std::snprintf(part, sizeof part, ", %llu bytes downloaded in %.1f s (%.0f KiB/s), download check %s",
                  static_cast<unsigned long long>(summary.downloadedBytes), summary.downloadSeconds,
                  summary.downloadedBytes / 1024.0 / std::max(summary.downloadSeconds, 0.001),
                  summary.checkPassed ? "passed" : "FAILED");
    text += part;
  }
  std::snprintf(part, sizeof part, "; ran %.0f s", run.screen.seconds());
  run.screen.say(text + part);
}

}  // namespace

int main(int argc, char** argv) {
  const TBXStopSignals stopping;
  Arguments args;
  switch (parseArguments(argc, argv, args)) {
    case Parsed::kDone: return 0;
    case Parsed::kBad: return 2;
    case Parsed::kRun: break;
  }

  const std::string problem = prepareFolder(args.dir);
  if (!problem.empty()) {
    std::cerr << "tbxoverlay: cannot write to the data folder " << args.dir << ": " << problem << "\n";
    return 1;
  }
  for (long i = 0; i <= args.nodes + 1; ++i) {
    const auto port = static_cast<uint16_t>(args.basePort + i);
    if (i != args.nodes && !portFree(port)) {
      std::cerr << "tbxoverlay: port " << port << " on 127.0.0.1 is busy; choose other ports with --base-port\n";
      return 1;
    }
  }

  ACE::init();
  ACE_Log_Msg::instance()->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY,
                                         ACE_Log_Msg::PROCESS);
  ACE_Log_Msg::instance()->clr_flags(ACE_Log_Msg::STDERR);
  TBXLogger::routeThread();
  LineStartWiper wiper(std::cerr.rdbuf());
  std::ostream wipingErrors(&wiper);
  if (::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1) TBXLogger::instance()->setEchoSink(&wipingErrors);

  int status = 0;
  std::vector<Member> members;
  Screen screen(Clock::now());
  Run run(stopping, screen, args.duration);
  Summary summary;
  try {
    std::printf("Starting %ld agents on 127.0.0.1 ports %ld-%ld, data under %s%s\n", args.nodes, args.basePort,
                args.basePort + args.nodes - 1, args.dir.c_str(),
                args.duration > 0 ? (", for " + std::to_string(args.duration) + " s").c_str() : "; Ctrl-C stops");
    for (long i = 0; i < args.nodes && !run.stopping(); ++i) {
      Member m;
      const bool newNode = ::access((args.dir + "/node-" + std::to_string(i) + "/data/secret.key").c_str(), F_OK) != 0;
      screen.progress("starting agent " + std::to_string(i) + " of " + std::to_string(args.nodes) +
                          (newNode ? " (a new node first makes its 4096-bit key)" : ""),
                      i);
      startAgent(args, i, m, i == 0 ? "" : members[0].text());
      char line[256];
      std::snprintf(line, sizeof line, "agent %ld: node %s on 127.0.0.1:%u (%u objects in its store)", i,
                    m.node().getNodeId().toString().c_str(), m.port, m.node().getObjectStore()->getNbrObjects());
      screen.say(line);
      if (m.agent->clientInterfaceRunning()) {
        screen.say("agent " + std::to_string(i) + ": client interface on 127.0.0.1:" +
                   std::to_string(args.basePort + args.nodes + 1));
      }
      members.push_back(std::move(m));
    }

    // Joining: each node finds the first through its node text, pings it and
    // sends its HELLO on its next maintenance cycle.
    size_t joined = 0;
    const auto validPeers = [&] {
      return static_cast<size_t>(std::count_if(members.begin(), members.end(), [](Member& m) {
        return m.node().getObjectStore()->getNbrValidNodes() > 0;
      }));
    };
    if (!run.stopped()) {
      screen.say("the nodes join through node 0 (within about 20 s)");
      run.waitUntil(std::chrono::minutes(3), [&] {
        for (size_t i = 0; i < members.size(); ++i) {
          if (!members[i].joinedReported && members[i].node().initComplete()) {
            members[i].joinedReported = true;
            ++joined;
            screen.say("node " + std::to_string(i) + " joined");
          }
        }
        screen.progress("joining: " + std::to_string(joined) + " of " + std::to_string(members.size()) +
                            " nodes joined",
                        static_cast<long>(joined));
        return joined == members.size();
      });
      screen.endProgress();
      summary.joined = joined;
    }
    if (joined < members.size() && !run.stopped()) {
      screen.say(std::to_string(joined) + " of " + std::to_string(members.size()) + " nodes joined; going on");
    }

    // A search reaches the sharer, but its answers travel back only through
    // nodes it holds alive, and the seed counts a newcomer alive only once it
    // has heard from it on its own (by a store scan at the latest).
    if (!run.stopped() && members.size() > 1) {
      if (validPeers() < members.size()) {
        screen.say("waiting for every node to hold a live peer (node 0 counts a newcomer alive at its next "
                   "store scan, every 20 s)");
      }
      const bool everyOne = run.waitUntil(std::chrono::minutes(5), [&] {
        const size_t holding = validPeers();
        screen.progress(std::to_string(holding) + " of " + std::to_string(members.size()) + " nodes hold a live peer",
                        static_cast<long>(holding));
        return holding == members.size();
      });
      screen.endProgress();
      if (everyOne) screen.say("every node holds a live peer");
    }

    if (!run.stopped()) {
      const std::string samples = members[0].work + "/samples";
      const auto paths = writeSamples(samples);
      const auto shared = shareSamples(members[0], samples, paths, run);
      summary.shared = shared.size();
      if (!shared.empty()) waitForReplicas(members, shared, run);
      if (!shared.empty() && !run.stopped()) {
        searchAndDownload(members.back(), members.size() - 1, shared, run, summary);
      }
    }
    if (!run.stopped()) {
      screen.say("the overlay runs on; the state of every node every 5 s" +
                 std::string(args.duration > 0 ? " until the duration is over" : " until Ctrl-C"));
    }

    while (!run.stopped()) {
      for (Member& m : members) m.agent->idle();
      report(members, run);
      run.pause(std::chrono::seconds(5));
    }
  } catch (const std::exception& e) {
    screen.endProgress();
    std::cerr << "tbxoverlay: " << e.what() << "\n";
    status = 1;
  }
  if (status == 0) printSummary(summary, static_cast<size_t>(args.nodes), run);
  if (run.durationOver()) screen.say("the duration of " + std::to_string(args.duration) + " s is over");
  std::printf("Stopping %zu agents (each saves its state and tells its peers)\n", members.size());
  std::fflush(stdout);
  for (Member& m : members) m.agent.reset();
  std::printf("Stopped.\n");
  TBXLogger::instance()->setEchoSink(nullptr);
  ACE::fini();
  return status;
}
