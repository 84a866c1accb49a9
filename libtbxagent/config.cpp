#include "config.h"

#include <ace/Log_Msg.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "crashreport.h"
#include "inifile.h"
#include "logger.h"
#include "wtext.h"

namespace {

// The four sections, read in this order.
constexpr const char* kKernel = "KERNEL";
constexpr const char* kUtil = "UTIL";
constexpr const char* kFileShare = "FILESHARE";
constexpr const char* kClientApi = "CLIENT_API";

constexpr uint64_t kMinCacheSize = 52428800;  // 50 MiB

// A decimal number as the files have always been read: leading blanks
// skipped, an optional sign, reading stops at the first non-digit, no digits
// give 0. Values beyond 64 bits stop at the nearest bound instead of
// overflowing.
long long readInteger(const std::string& text) {
  const char* p = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  unsigned long long magnitude = 0;
  const unsigned long long limit = negative ? 0ULL - static_cast<unsigned long long>(LLONG_MIN)
                                            : static_cast<unsigned long long>(LLONG_MAX);
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = static_cast<unsigned>(*p - '0');
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  if (!negative) return static_cast<long long>(magnitude);
  return magnitude == limit ? LLONG_MIN : -static_cast<long long>(magnitude);
}

// A 32-bit field with no lower bound keeps the 32-bit pattern of the value,
// so that -1 still means "as large as it gets" (a negative RESCAN_DELAY turns
// rescans off); beyond the 32-bit range it stops at the nearest bound.
uint32_t wrapped32(long long v) {
  if (v < INT32_MIN) v = INT32_MIN;
  if (v > static_cast<long long>(UINT32_MAX)) v = UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// A 32-bit count or time with a lower bound: a negative value is below any
// bound (0, which checkParams raises), a huge one stops at the 32-bit top.
uint32_t bounded32(long long v) {
  if (v < 0) return 0;
  return v > static_cast<long long>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Each byte zero-extended: configuration texts are not UTF-8 decoded, and
// paths narrow back through the low 8 bits.
std::wstring widen(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  for (char c : s) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

// A key the configuration does not know: most likely a typing error, whose
// value would otherwise be dropped without a word.
void warnUnknown(const TBXIniFile& heap, const std::string& section, const std::string& key, bool sectionKnown) {
  const TBXIniFile::Origin* o = heap.origin(section, key);
  const std::string where = o ? tbxLogPrintable(o->file.c_str()) + " line " + std::to_string(o->line) : "";
  if (sectionKnown) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Config: unknown key %C in section %C (%C), ignored\n"),
               tbxLogPrintable(key.c_str()).c_str(), section.c_str(), where.c_str()));
  } else {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Config: unknown section %C (key %C, %C), ignored\n"),
               tbxLogPrintable(section.c_str()).c_str(), tbxLogPrintable(key.c_str()).c_str(), where.c_str()));
  }
}

// Looks keys up in one section; a missing section is logged once and its
// keys keep their defaults. The keys it was asked for are the known ones:
// warnAboutOthers names every other key the section holds.
class SectionReader {
 public:
  SectionReader(const TBXIniFile& heap, const char* section) : heap_(heap), section_(section) {
    if (!heap.hasSection(section))
      ACE_DEBUG((LM_ERROR, ACE_TEXT("Config: error reading section %C  (%d)\n"), section, -1));
  }

  const std::string* text(const std::string& key) const {
    known_.insert(key);
    return heap_.value(section_, key);
  }

  void warnAboutOthers() const {
    const auto s = heap_.sections().find(section_);
    if (s == heap_.sections().end()) return;
    for (const auto& [key, value] : s->second) {
      if (!known_.count(key)) warnUnknown(heap_, section_, key, true);
    }
  }

  void string(const std::string& key, std::string& field) const {
    if (const std::string* v = text(key)) field = *v;
  }
  void wide(const std::string& key, std::wstring& field) const {
    if (const std::string* v = text(key)) field = widen(*v);
  }
  void flag(const std::string& key, bool& field) const {
    if (const std::string* v = text(key)) field = readInteger(*v) > 0;
  }
  void count(const std::string& key, uint32_t& field) const {
    if (const std::string* v = text(key)) field = bounded32(readInteger(*v));
  }
  void word(const std::string& key, uint32_t& field) const {
    if (const std::string* v = text(key)) field = wrapped32(readInteger(*v));
  }
  void limit(const std::string& key, float& field) const {
    if (const std::string* v = text(key)) field = static_cast<float>(readInteger(*v));
  }
  // A port that does not fit 16 bits is refused: cut to its low bits it
  // would name another port, or 0, which switches a service off.
  void port(const std::string& key, uint16_t& field) const {
    const std::string* v = text(key);
    if (!v) return;
    const long long n = readInteger(*v);
    if (n < 0 || n > 65535)
      throw std::runtime_error(key + " must be a port number from 0 to 65535 (\"" + *v + "\")");
    field = static_cast<uint16_t>(n);
  }
  void kibibytes(const std::string& key, uint64_t& field) const {
    const std::string* v = text(key);
    if (!v) return;
    const long long n = readInteger(*v);
    constexpr uint64_t kMaxKiB = std::numeric_limits<uint64_t>::max() / 1024;
    field = n < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(n), kMaxKiB) * 1024;
  }
  template <size_t N>
  void numbered(const std::string& stem, std::array<std::string, N>& slots) const {
    for (size_t i = 0; i < N && i < 10; ++i) string(stem + char('0' + i), slots[i]);
  }

 private:
  const TBXIniFile& heap_;
  const char* section_;
  mutable std::set<std::string> known_;
};

void atLeast(uint32_t& v, uint32_t low) {
  if (v < low) v = low;
}
void atMost(uint32_t& v, uint32_t high) {
  if (v > high) v = high;
}
void bandwidthBound(float& v) {
  // Not 0 and not at least 16 (a NaN included) means a limit too small to pass a frame.
  if (!(v == 0.0f) && !(v >= 16.0f)) v = 16.0f;
}

}  // namespace

ZQSConfig::ZQSConfig(const std::wstring& path) : crashReportURL(kTBXDefaultCrashReportURL) {
  readFromFile(path);
}

std::wstring ZQSConfig::defaultSettingsPath() {
  const TBXConfigOptions builtIn;
  return builtIn.privateDataDir + L"/" + builtIn.teleconfDir + L"/default.cfg";
}

bool ZQSConfig::readFromFile(const std::wstring& path) {
  TBXIniFile heap;
  const std::wstring defaults = defaultSettingsPath();
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXAgent: Using %W\n"), defaults.c_str()));
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXAgent: Using %W\n"), path.c_str()));
  bool both = true;
  for (const std::wstring& file : {defaults, path}) {
    const std::string narrow = tbxNarrow(file);
    if (!heap.mergeFile(narrow)) {
      both = false;
      if (errno == ENOENT) {
        // "Using" a file that is not there would leave the reader guessing.
        ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXAgent: %C is absent, nothing is read from it\n"), narrow.c_str()));
      } else {
        ACE_DEBUG((LM_WARNING, ACE_TEXT("Config: cannot read %C (%C), its settings are not used\n"),
                   narrow.c_str(), std::strerror(errno)));
      }
    }
  }
  parseHeap(heap);
  return both;
}

void ZQSConfig::parseHeap(const TBXIniFile& heap) {
  {
    const SectionReader k(heap, kKernel);
    k.port("TCPPORT", options.tcpPort);
    k.port("UDPPORT", options.udpPort);
    k.count("CONNECTTIMEOUT", options.connectTimeout);
    k.string("BINDIP", options.bindIP);
    k.count("MAXNBRCONNECT", options.maxNbrConnect);
    k.count("COMPRESSIONLEVEL", options.compressionLevel);
    k.wide("PRIVATEDATADIR", options.privateDataDir);
    k.count("PRIVATEKEYLENGTH", options.privateKeyLength);
    k.limit("BANDWIDTH_LIMIT_UP", options.bandwidthLimitUp);
    k.limit("BANDWIDTH_LIMIT_DN", options.bandwidthLimitDn);
    k.wide("ROOTCAFILE", options.rootCAFile);
    k.count("NBRSERVICETHREADS", options.nbrServiceThreads);
    k.count("NBRSENDTHREADS", options.nbrSendThreads);
    k.numbered("OOBURL", options.oobURL);
    k.numbered("STATURL", options.statURL);
    k.numbered("OOBID", oobID);
    k.flag("ENABLE_STATS", options.enableStats);
    k.wide("TELECONF_DIR", options.teleconfDir);
    k.word("MAXRELAYSOCKET", options.maxRelaySocket);
    // What objects from other nodes may take of the store: KiB and objects,
    // per signer and in all; 0 or a negative value sets no bound.
    k.kibibytes("STORE_SIGNER_MAX_KB", options.storeLimits.signerBytes);
    k.count("STORE_SIGNER_MAX_OBJECTS", options.storeLimits.signerObjects);
    k.kibibytes("STORE_MAX_KB", options.storeLimits.totalBytes);
    k.count("STORE_MAX_OBJECTS", options.storeLimits.totalObjects);
    k.warnAboutOthers();
  }
  {
    const SectionReader u(heap, kUtil);
    u.word("LOGLEVEL", logLevel);
    u.flag("VERBOSE", verbose);
    u.wide("LOGFILE", logFile);
    u.wide("PLUGINSDIR", pluginsDir);
    u.string("CRASHREPORT_URL", crashReportURL);
    u.warnAboutOthers();
  }
  {
    const SectionReader f(heap, kFileShare);
    f.kibibytes("CACHESIZE", cacheSize);
    f.word("RESCAN_DELAY", rescanDelay);
    f.warnAboutOthers();
  }
  {
    const SectionReader c(heap, kClientApi);
    c.string("CORBA_BIND", corbaBind);
    c.port("CORBA_PORT", corbaPort);
    c.flag("CORBA_ALLOW_REMOTE", corbaAllowRemote);
    c.warnAboutOthers();
  }
  for (const auto& [section, keys] : heap.sections()) {
    if (section == kKernel || section == kUtil || section == kFileShare || section == kClientApi) continue;
    for (const auto& [key, value] : keys) warnUnknown(heap, section, key, false);
  }
  checkParams();
}

void ZQSConfig::checkParams() {
  if (options.tcpPort == 0) throw std::runtime_error("tcpPort must be != 0");
  if (options.rootCAFile.empty()) throw std::runtime_error("rootCAFile must be filled");
  atLeast(options.connectTimeout, 600);
  atLeast(options.maxNbrConnect, 10);
  atMost(options.compressionLevel, TBXConfigOptions::kMaxCompressionLevel);
  atLeast(options.compressionLevel, TBXConfigOptions::kMinCompressionLevel);
  bandwidthBound(options.bandwidthLimitUp);
  bandwidthBound(options.bandwidthLimitDn);
  atLeast(options.privateKeyLength, 4096);
  atLeast(options.nbrServiceThreads, 5);
  atMost(options.nbrServiceThreads, 15);
  atLeast(options.nbrSendThreads, 2);
  atMost(options.nbrSendThreads, 15);
  if (cacheSize < kMinCacheSize) cacheSize = kMinCacheSize;
}
