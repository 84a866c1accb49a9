// The two entry points a host looks up, and what they set up for the whole
// process.
#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "agent.h"
#include "cert.h"
#include "crashhandler.h"
#include "logger.h"
#include "wtext.h"

namespace {

std::unique_ptr<TBXCrashHandler> crashHandler;

// Moves the last log to ".old" and opens a fresh one; nothing when no log
// file is configured.
void openLogFile(const ZQSConfig& config) {
  if (config.logFile.empty()) return;
  const std::string dir = tbxNarrow(config.options.privateDataDir);
  const std::string path = dir + "/" + tbxNarrow(config.logFile);
  const std::string old = path + ".old";
  ::mkdir(dir.c_str(), 0700);
  std::remove(old.c_str());
  std::rename(path.c_str(), old.c_str());
  auto stream = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc);
  if (!*stream) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("TBXAgent: cannot open the log file %C.\n"), tbxLogPrintable(path.c_str()).c_str()));
    return;
  }
  TamberixNode::getLogger()->setlogstream(std::move(stream));
}

// Once per process; a handler that cannot be installed only costs the
// reports.
void installCrashHandler() {
  if (crashHandler) return;
  try {
    crashHandler = std::make_unique<TBXCrashHandler>("./crash_dumps", TamberixNode::getVersionString());
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("TBXAgent: crash reports disabled (%C).\n"), tbxLogPrintable(e.what()).c_str()));
  }
}

}  // namespace

extern "C" TBXAgent* getTBXAgentInstance(const wchar_t* configPath) {
  ACE::init();
  ACE_Log_Msg::instance()->clr_flags(ACE_Log_Msg::STDERR);
  TBXLogger::routeThread(TamberixNode::getLogger());

  std::unique_ptr<ZQSConfig> config;
  try {
    if (!configPath) throw std::invalid_argument("no configuration file named");
    config = std::make_unique<ZQSConfig>(configPath);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_CRITICAL, ACE_TEXT("TBXAgent: Invalid config parameters (error: %C).\n"),
               tbxLogPrintable(e.what()).c_str()));
    return nullptr;
  }
  config->logLevel &= ~static_cast<uint32_t>(LM_DEBUG);
  ACE_Log_Msg::instance()->priority_mask(config->logLevel, ACE_Log_Msg::PROCESS);
  TBXLogger* logger = TamberixNode::getLogger();
  logger->longFormat = config->verbose;
  logger->echoToStderr = true;

  // A host cannot be expected to survive an exception thrown through a C
  // entry point: an agent that cannot be built is a null one.
  try {
    // A start that is refused leaves the folders as it found them: the root
    // CA and the listening address are checked before anything is made, and
    // the data folder is held before its log is rotated, which would take
    // the log of an agent that runs there from under it. A folder in use is
    // named before the port its node holds too.
    const TBXX509Cert rootCA(config->options.rootCAFile);
    const TBXConfigOptions& options = config->options;
    const std::string dataDir = tbxNarrow(options.privateDataDir);
    TBXAgentEnvironment environment;
    if (::access(dataDir.c_str(), F_OK) == 0) environment.dataFolder.emplace(dataDir);
    const std::string refusal = TamberixNode::listenRefusal(options);
    if (!refusal.empty()) {
      throw std::runtime_error("cannot listen on " + options.bindIP + ":" + std::to_string(options.tcpPort) +
                               " (" + refusal + "): is TCPPORT taken?");
    }
    if (!environment.dataFolder) environment.dataFolder.emplace(dataDir);
    installCrashHandler();
    openLogFile(*config);
    return new TBXAgent(std::move(config), std::move(environment));
  } catch (const std::exception& e) {
    ACE_ERROR((LM_CRITICAL, ACE_TEXT("TBXAgent: unable to build the agent (exception: %C).\n"),
               tbxLogPrintable(e.what()).c_str()));
  } catch (...) {
    ACE_ERROR((LM_CRITICAL, ACE_TEXT("TBXAgent: unable to build the agent (exception).\n")));
  }
  return nullptr;
}

extern "C" void shutTBXAgentInstance(TBXAgent* agent) {
  delete agent;
  ACE_Log_Msg* log = ACE_Log_Msg::instance();
  log->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
  log->set_flags(ACE_Log_Msg::STDERR);
  log->msg_callback(nullptr);
  ACE::fini();
  crashHandler.reset();
}
