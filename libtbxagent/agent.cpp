/*
 * Runs one node with its file sharing, meta search, shared documents and update group. The
 * constructor locks the private data directory and sends pending crash reports. start() loads
 * plug-ins, runs the node, restores state, shares the working directory, adds configured and -A
 * nodes, and starts the client interface. idle() does the periodic saving, rescanning and update
 * checks on each call, and stop() ends the client interface before the last save and the node's
 * shutdown.
 */
#include "agent.h"

#include <ace/Get_Opt.h>
#include <ace/Log_Msg.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "agentshares.h"
#include "cert.h"
#include "crashreport.h"
#include "logger.h"
#include "quillgate.h"
#include "wtext.h"

namespace {

constexpr uint32_t kSavePeriod = 360;
constexpr uint32_t kMaxResultsPerNode = 300;
constexpr int32_t kUpdatePeriod = 3600;
constexpr uint32_t kUpdateWaitSeconds = 5;

// Once one agent of the process has an update, no agent looks again.
std::atomic<bool> updateDownloaded{false};

// The crash dumps hold the state of the process: the folder carries the
// marker that keeps a share of the working directory from publishing it.
void markNotShared(const std::string& dir) {
  const std::string marker = dir + "/" + TamberixNode::kDoNotShareMarker;
  // O_NOFOLLOW refuses to open through a link at the marker's name, and without O_TRUNC an
  // existing marker is left as it is.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    ACE_ERROR((LM_WARNING, ACE_TEXT("TBXAgent : cannot mark %C as not shared (%C).\n"),
               tbxLogPrintable(dir.c_str()).c_str(), std::strerror(errno)));
    return;
  }
  ::close(fd);
}

// A null configuration becomes an invalid_argument in the initializer of config rather than a
// dereference in the members that read it.
std::unique_ptr<ZQSConfig> required(std::unique_ptr<ZQSConfig> config) {
  if (!config) throw std::invalid_argument("TBXAgent: no configuration");
  return config;
}

// A lock handed in by the environment is moved out and given to the node; otherwise the private
// data directory is locked here.
TBXFolderLock holdDataFolder(const ZQSConfig& config, std::optional<TBXFolderLock>& held) {
  if (held) return std::move(*held);
  return TBXFolderLock(tbxNarrow(config.options.privateDataDir));
}

}  // namespace

TBXAgent::TBXAgent(std::unique_ptr<ZQSConfig> configuration, TBXAgentEnvironment environment)
    : config(required(std::move(configuration))),
      clock(*environment.clock),
      workingDirOverride(environment.workingDir),
      rootCA(std::make_unique<TBXX509Cert>(config->options.rootCAFile)),
      node(config->options, holdDataFolder(*config, environment.dataFolder), clock),
      fileShare(node, sourceBuilder, config->options.privateDataDir, config->cacheSize),
      metaSearch(node, kMaxResultsPerNode),
      sharedDoc(node),
      shares(environment.shares ? std::move(environment.shares) : tbxServiceShares(fileShare)),
      updateGroup(node, fileShare) {
  const std::string dumps = underWorkingDir("crash_dumps");
  ::mkdir(dumps.c_str(), 0755);
  // Marking runs even when mkdir failed because the folder exists already.
  markNotShared(dumps);
  CrashUploadSettings upload;
  if (!config->crashReportURL.empty()) upload.url = config->crashReportURL;
  sendPendingCrashReports(dumps, upload);
}

TBXAgent::~TBXAgent() {
  stop();
  plugins.unloadAll();
}

std::string TBXAgent::workingDir() const {
  if (!workingDirOverride.empty()) return workingDirOverride;
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

std::string TBXAgent::underWorkingDir(const std::string& dir) const {
  if (!dir.empty() && dir[0] == '/') return dir;
  const std::string base = workingDir();
  return base.empty() ? dir : base + "/" + dir;
}

int TBXAgent::start(int argc, char** argv) {
  try {
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("Starting up Korvantel Network Agent v2.0.6 (%C, %C)\n"), __DATE__,
               __TIME__));
    for (int i = 0; i < argc && argv && argv[i]; ++i) {
      if (std::strcmp(argv[i], "-d") == 0) {
        TamberixNode::getLogger()->echoToStderr = false;
        break;
      }
    }
    plugins.loadDirectory(underWorkingDir("plugins"));
    if (!config->pluginsDir.empty()) plugins.loadDirectory(underWorkingDir(tbxNarrow(config->pluginsDir)));

    // A failure becomes an exception so the handlers below log it and start() returns 0.
    if (!node.run()) {
      throw std::runtime_error("Unable to start node (tcp port " + std::to_string(config->options.tcpPort) +
                               " on " + config->options.bindIP + " already taken) ?");
    }
    if (!shares->loadState()) {
      ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXAgent : unable to load FileShare state.\n")));
    }
    const std::string here = workingDir();
    if (here.empty()) {
      ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXAgent : the working directory cannot be read; it is not shared.\n")));
    } else {
      shares->shareOnce(tbxWidenName(here));
    }
    // With both at 0, the first idle() rescans and checks for updates as soon as the elapsed-time
    // tests pass, while lastSave at now delays the first save by a full period.
    lastRescan = 0;
    lastUpdateCheck = 0;
    lastSave = static_cast<uint32_t>(now());
    node.loadState();

    for (const std::string& text : config->oobID) {
      if (!text.empty()) node.manualAddNode(text);
    }
    if (argc > 0 && argv) {
      // Only -A with a value is used; PERMUTE_ARGS lets it stand anywhere after argv[0], and other
      // options are ignored without an error report.
      ACE_Get_Opt options(argc, argv, ACE_TEXT("A:"), 1, 0, ACE_Get_Opt::PERMUTE_ARGS);
      for (int option; (option = options()) != -1;) {
        if (option == 'A' && options.opt_arg()) node.manualAddNode(options.opt_arg());
      }
    }
    startClientInterface(argc, argv);
    return 1;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_CRITICAL, ACE_TEXT("TBXAgent : unable to start (exception: %C).\n"),
               tbxLogPrintable(e.what()).c_str()));
  } catch (...) {
    ACE_ERROR((LM_CRITICAL, ACE_TEXT("TBXAgent : unable to start (exception).\n")));
  }
  return 0;
}

void TBXAgent::startClientInterface(int argc, char** argv) {
  clientRefusal.clear();
  if (config->corbaPort == 0) {
    clientInterface = nullptr;
    ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXAgent : Corba Client Interface DISABLED.\n")));
    return;
  }
  orbArgStore.clear();
  for (int i = 0; i < argc && argv && argv[i]; ++i) orbArgStore.emplace_back(argv[i]);
  orbArgStore.insert(orbArgStore.end(),
                     {"-ORBEndpoint", "iiop://" + config->corbaBind + ":" + std::to_string(config->corbaPort),
                      "-ORBDottedDecimalAddresses", "1", "-ORBGestalt", "Local"});
  // orbArgv points into orbArgStore's strings, and both are members because the task keeps argv
  // until shutdown; the trailing null is not counted in the argc passed.
  orbArgv.clear();
  for (std::string& arg : orbArgStore) orbArgv.push_back(arg.data());
  orbArgv.push_back(nullptr);

  QuillgateSettings settings;
  settings.allowRemoteBind = config->corbaAllowRemote;
  clientInterface = initQuillgate(static_cast<int>(orbArgStore.size()), orbArgv.data(), node, settings);
  if (clientInterface) {
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXAgent : Corba Client Interface started on %C:%u.\n"),
               tbxLogPrintable(config->corbaBind.c_str()).c_str(), unsigned(config->corbaPort)));
  } else {
    ACE_ERROR((LM_ERROR, ACE_TEXT("TBXAgent : Corba Client Interface cannot be started on %C:%u.\n"),
               tbxLogPrintable(config->corbaBind.c_str()).c_str(), unsigned(config->corbaPort)));
    // The ORB's own words ("INITIALIZE_TransportError") do not say that the
    // endpoint is taken: asked again, the way TCPPORT is.
    const std::string refusal = TamberixNode::listenRefusal(config->corbaBind, config->corbaPort);
    if (!refusal.empty()) {
      clientRefusal = "cannot listen on " + config->corbaBind + ":" + std::to_string(config->corbaPort) + " (" +
                      refusal + ")" + (refusal == std::strerror(EADDRINUSE) ? ": is CORBA_PORT taken?" : "");
      ACE_ERROR((LM_ERROR, ACE_TEXT("TBXAgent : %C\n"), tbxLogPrintable(clientRefusal.c_str()).c_str()));
    }
  }
}

int TBXAgent::idle() {
  try {
    // Unsigned subtraction keeps elapsed time right across a 32-bit wraparound: lastSave
    // 4294967290 and now 10 give 16 seconds.
    if (static_cast<uint32_t>(static_cast<uint32_t>(now()) - lastSave) > kSavePeriod) saveState();
    // A negative delay in the configuration is the largest unsigned one:
    // never.
    if (static_cast<uint32_t>(static_cast<uint32_t>(now()) - lastRescan) > config->rescanDelay) {
      shares->rescan();
      lastRescan = static_cast<uint32_t>(now());
    }
    // Checks wait for node initialisation, stop in every agent of the process once one update is
    // downloaded, and otherwise run when more than kUpdatePeriod seconds have passed.
    if (node.initComplete() && !updateDownloaded &&
        static_cast<int32_t>(static_cast<uint32_t>(now()) - lastUpdateCheck) > kUpdatePeriod) {
      checkForUpdate();
    }
    return 1;
  } catch (const std::exception& e) {
    ACE_ERROR((LM_CRITICAL, ACE_TEXT("TBXAgent: unable to idle (exception: %C).\n"),
               tbxLogPrintable(e.what()).c_str()));
  } catch (...) {
    ACE_ERROR((LM_CRITICAL, ACE_TEXT("TBXAgent: unable to idle (exception).\n")));
  }
  return 0;
}

// While a group is downloading, this runs at every call: the group answers
// at once then, and its end is noticed at the next call.
void TBXAgent::checkForUpdate() {
  // Downloads land in update.tmp and are renamed to update only on success; update itself is
  // emptied at each check.
  const std::wstring downloads = config->options.privateDataDir + L"/update.tmp";
  const std::wstring ready = config->options.privateDataDir + L"/update";
  TBXUtilGetCertifiedFilesGroup::clearDir(ready);
  updateGroup.get("core-update/" + TamberixNode::getVersionString(), *rootCA, downloads, kUpdateWaitSeconds,
                  nullptr);
  // An inactive group means nothing was found: the timer restarts and partial files are removed.
  // An active one leaves lastUpdateCheck alone, so the next idle() calls again.
  if (!updateGroup.isActive()) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXAgent: no update found.\n")));
    lastUpdateCheck = static_cast<uint32_t>(now());
    TBXUtilGetCertifiedFilesGroup::clearDir(downloads);
  }
  if (!updateGroup.allDone()) return;
  // updateDownloaded is process-wide, so the other agents stop checking too; a retry() of 0 resets
  // the group, and other values keep it for the next call.
  if (updateGroup.success()) {
    updateDownloaded = true;
    std::rename(tbxNarrow(downloads).c_str(), tbxNarrow(ready).c_str());
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXAgent: A new update has been downloaded.\n")));
    updateGroup.reset();
  } else if (updateGroup.retry() == 0) {
    updateGroup.reset();
  }
}

void TBXAgent::saveState() {
  if (!shares->saveState()) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXAgent : unable to save FileShare state.\n")));
  }
  node.saveState();
  lastSave = static_cast<uint32_t>(now());
}

int TBXAgent::stop() {
  // Only the first call acts; stopped is set even if nothing ran, so the destructor's call after
  // an explicit stop does nothing.
  if (!stopped) {
    if (clientInterface) {
      // The interface goes first, so no client request reaches the node during its last save and
      // shutdown.
      shutdownQuillgate(clientInterface);
      clientInterface = nullptr;
    }
    if (node.isRunning()) {
      // What changed since the last periodic save is not lost.
      saveState();
      node.shutdown();
    }
  }
  stopped = true;
  return 1;
}
