// The agent's ini files are written by hand or by other programs: any bytes.
// A text is either refused as a whole or read into settings that keep every
// bound the node relies on.
#include <ace/Log_Msg.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "config.h"
#include "inifile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ZQSConfig defaults = [] {
    ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
    return ZQSConfig(L"/nonexistent/host.ini");
  }();
  TBXIniFile ini;
  try {
    ini.merge(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error&) {
    if (!ini.sections().empty()) std::abort();  // a refused text leaves nothing
    return 0;
  }
  ZQSConfig config = defaults;
  try {
    config.parseHeap(ini);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const TBXConfigOptions& o = config.options;
  if (o.tcpPort == 0 || o.rootCAFile.empty()) std::abort();
  if (o.connectTimeout < 600 || o.maxNbrConnect < 10 || o.compressionLevel < 1 ||
      o.compressionLevel > 9 || o.privateKeyLength < 4096 || o.nbrServiceThreads < 5 ||
      o.nbrServiceThreads > 15 || o.nbrSendThreads < 2 || o.nbrSendThreads > 15 ||
      config.cacheSize < 52428800)
    std::abort();
  if ((o.bandwidthLimitUp != 0 && o.bandwidthLimitUp < 16) ||
      (o.bandwidthLimitDn != 0 && o.bandwidthLimitDn < 16))
    std::abort();
  return 0;
}
