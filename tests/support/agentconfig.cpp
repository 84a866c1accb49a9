/*
 * Writes a test agent's configuration to agent.ini in the setup's directory and returns its path;
 * the text has a fresh unused TCP port, the setup's directory and root CA file, and empty URL
 * keys.
 */
#include "support/agentconfig.h"

#include <fstream>

#include "support/testutil.h"
#include "tamberixnode.h"

namespace tbxtest {

std::string writeAgentConfig(const NodeSetup& setup, const std::string& extra) {
  std::string text = "[KERNEL]\nTCPPORT=" + std::to_string(unusedTcpPort()) +
                     "\nBINDIP=127.0.0.1\nUDPPORT=0\nPRIVATEDATADIR=" + setup.dir() +
                     "\nROOTCAFILE=" + setup.file("rootca.cer") + "\nENABLE_STATS=0\n";
  // All ten OOBURL and STATURL keys are written empty; the test's `extra` text follows the UTIL
  // section, so keys in it with no section header of their own fall under UTIL.
  for (int i = 0; i < 10; ++i) text += "OOBURL" + std::to_string(i) + "=\nSTATURL" + std::to_string(i) + "=\n";
  text += "[CLIENT_API]\nCORBA_PORT=0\n[UTIL]\nCRASHREPORT_URL=http://127.0.0.1:9/crash_report.php\n" + extra;
  const std::string path = setup.file("agent.ini");
  std::ofstream(path) << text;
  return path;
}

}  // namespace tbxtest
