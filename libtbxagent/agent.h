// The agent: what a host process loads to run one node. It builds the node
// and its file-sharing, search and shared-document services from a
// configuration, loads plug-ins, starts the node and the client interface,
// does the periodic work the host asks for, and stops everything again. It
// starts no thread of its own: every call runs on the host's thread.
//
// The host's order: getTBXAgentInstance, start, idle as often as it likes,
// stop, shutTBXAgentInstance. The agent shares its working directory, so the
// host gives it a directory of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileShare/fileshare.h"
#include "agentshares.h"
#include "MetaSearch/metasearch.h"
#include "SharedDoc/shareddoc.h"
#include "clock.h"
#include "config.h"
#include "fileutil.h"
#include "plugins.h"
#include "sourcebuilder.h"
#include "tbxutilfs.h"
#include "tamberixnode.h"

class TBXX509Cert;

// What a host may set besides the configuration (tests and the local demo).
struct TBXAgentEnvironment {
  // The node's clock, also what `idle` measures its periods with.
  const TBXClock* clock = &TBXClock::real();
  // Where "crash_dumps" and "plugins" are and what is shared at start; empty:
  // the process's working directory.
  std::string workingDir;
  // Replaces the file-sharing work of the agent (none: the service itself).
  std::unique_ptr<TBXAgentShares> shares;
  // The hold on the data folder (PRIVATEDATADIR), when the host took it
  // before touching anything in the folder; none: the node takes it.
  std::optional<TBXFolderLock> dataFolder;
};

class TBXAgent {
 public:
  // Owns the configuration from now on. Loads the root CA certificate, then
  // builds the node and the services; their exceptions (an unreadable root CA
  // file, a data folder in use) pass on, the root CA's before anything is
  // made in the data folder.
  explicit TBXAgent(std::unique_ptr<ZQSConfig> config, TBXAgentEnvironment environment = {});
  // stop, then the plug-ins are unloaded and everything freed.
  virtual ~TBXAgent();
  TBXAgent(const TBXAgent&) = delete;
  TBXAgent& operator=(const TBXAgent&) = delete;

  // Starts the node and everything around it; argv as a program's entry
  // point gets it ("-d" silences the standard-error echo; "-A TEXT" adds
  // bootstrap nodes; every argument also goes to the client interface, whose
  // option parser may reorder argv). 1 on success, 0 after a failure, which is
  // logged; nothing done before it is undone.
  virtual int start(int argc, char** argv);
  // Stops the client interface, saves the state of a running node, then
  // stops it. Only the first call acts; always 1.
  virtual int stop();
  // Periodic work: state saved every 360 s, shared directories rescanned
  // every RESCAN_DELAY seconds (from the first call on), and, once the node
  // has joined, a certified update looked for every 3600 s until one has
  // been downloaded into the data directory's "update" (by any agent of the
  // process; applying it is the host's business). 1, or 0 after an
  // exception, which is logged.
  virtual int idle();

  TamberixNode& getNode() { return node; }
  TBXFileShareService& getFileShare() { return fileShare; }
  TBXMetaSearchService& getMetaSearch() { return metaSearch; }
  TBXSharedDocumentService& getSharedDoc() { return sharedDoc; }
  const ZQSConfig& getConfig() const { return *config; }
  // The node's protocol periods and time-outs, which a host may shorten
  // between getTBXAgentInstance and start (a test that cannot wait for the
  // real ones); a node among others keeps the defaults.
  TBXTimings& timings() { return config->options.timings; }
  // Whether the client interface runs.
  bool clientInterfaceRunning() const { return clientInterface != nullptr; }
  // Why the client interface did not start, when its endpoint could not be
  // listened on ("cannot listen on HOST:PORT (REASON)..."); empty otherwise.
  const std::string& clientInterfaceRefusal() const { return clientRefusal; }
  // The arguments handed to the client interface (empty when it was not
  // started).
  const std::vector<std::string>& clientInterfaceArgs() const { return orbArgStore; }
  size_t pluginCount() const { return plugins.size(); }

 private:
  void startClientInterface(int argc, char** argv);
  // The file-sharing and node state, written now.
  void saveState();
  void checkForUpdate();
  // dir, or dir below the working directory when it is relative.
  std::string underWorkingDir(const std::string& dir) const;
  std::string workingDir() const;
  int64_t now() const { return clock.now(); }

  std::unique_ptr<ZQSConfig> config;
  const TBXClock& clock;
  const std::string workingDirOverride;
  // Must load: certified updates are checked against it.
  std::unique_ptr<TBXX509Cert> rootCA;
  TamberixNode node;
  TBXStandardSourceBuilder sourceBuilder;
  TBXFileShareService fileShare;
  TBXMetaSearchService metaSearch;
  TBXSharedDocumentService sharedDoc;
  std::unique_ptr<TBXAgentShares> shares;
  TBXUtilGetCertifiedFilesGroup updateGroup;
  uint32_t lastRescan = 0;
  uint32_t lastUpdateCheck = 0;
  uint32_t lastSave = 0;
  void* clientInterface = nullptr;
  std::string clientRefusal;
  // The client interface's arguments; they outlive it.
  std::vector<std::string> orbArgStore;
  std::vector<char*> orbArgv;
  TBXPluginSet plugins;
  bool stopped = false;
};

extern "C" {
// Builds the agent from the configuration file at configPath (4-byte wide
// characters). Also sets up what the whole process shares: ACE, the log
// routing to the node's logger, the log file and the crash handler. Null when
// the configuration is refused or the agent cannot be built (logged).
TBXAgent* getTBXAgentInstance(const wchar_t* configPath);
// Deletes the agent (null allowed) and releases what getTBXAgentInstance set
// up.
void shutTBXAgentInstance(TBXAgent* agent);
}
