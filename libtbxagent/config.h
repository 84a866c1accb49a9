// The agent's configuration: the default-settings file "default.cfg" in the
// teleconf directory of the built-in data directory, then the host's ini
// file, whose values replace those of the first. It fills the node's options
// and the agent's own settings, bounds what the node needs bounded and
// refuses what cannot run.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "options.h"

class TBXIniFile;

class ZQSConfig {
 public:
  // Sets every default, then reads both files. A missing or unreadable file
  // leaves the defaults (and the other file's values) in place; a file that
  // is there but damaged, a port outside 0..65535, a TCP port of 0 or an
  // empty root CA file throw std::runtime_error with the reason.
  explicit ZQSConfig(const std::wstring& path);

  // Reads both files into one set of values, then parseHeap. True when both
  // files were read.
  bool readFromFile(const std::wstring& path);
  // Copies every key found into the fields, then checkParams.
  void parseHeap(const TBXIniFile& heap);
  // Refuses a TCP port of 0 and an empty root CA file; raises or lowers the
  // bounded values into their range.
  void checkParams();

  // The default-settings file's path: always below the built-in data
  // directory, whatever the files say about PRIVATEDATADIR.
  static std::wstring defaultSettingsPath();

  TBXConfigOptions options;                 // section KERNEL
  uint32_t logLevel = 400;                  // ACE priority mask (notice, error, critical)
  bool verbose = false;                     // long log records
  std::wstring logFile = L"master.log";     // inside the data directory; empty = none
  std::wstring pluginsDir;                  // second plug-in directory
  uint64_t cacheSize = 209715200;           // bytes of the file-share block cache
  uint32_t rescanDelay = 7200;              // seconds between rescans
  uint16_t corbaPort = 2525;                // client interface; 0 = not started
  std::string corbaBind = "localhost";
  // The client interface has no authentication: a CORBA_BIND outside the
  // loopback network is refused unless this is set.
  bool corbaAllowRemote = false;
  std::array<std::string, TBXConfigOptions::kUrlSlots> oobID;  // bootstrap node texts
  std::string crashReportURL;               // where pending crash dumps are sent
};
