/*
 * Checks how ZQSConfig builds its settings: built-in values first, then the defaults file at
 * "tbx_data/teleconf/default.cfg", then the host file named to the constructor, with a key from
 * the host file winning over the same key from the defaults file. Each test runs in its own
 * temporary working directory, since the defaults file is found by a relative path. Most tests are
 * tables of rows, each naming a section, a key line written into a one-section host file, and a
 * function that reads the field back as text, so that numbers of any type and wide strings compare
 * in one form. Refusals are read from the runtime_error the constructor throws, and warnings from
 * captured log lines.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <random>

#include "crashreport.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "wtext.h"

namespace {

using tbxtest::LogCapture;
using tbxtest::TempDir;

// Runs the test inside a fresh working directory, where the configuration
// looks for "tbx_data/teleconf/default.cfg".
class ConfigTest : public ::testing::Test {
 protected:
  // Saves the working directory and enters the temporary one; a failure here stops the test before
  // any relative path is used.
  void SetUp() override {
    ASSERT_NE(nullptr, ::getcwd(oldDir_, sizeof oldDir_));
    ASSERT_EQ(0, ::chdir(dir_.path().c_str()));
  }
  // This runs before the fixture's members are destroyed, so dir_ is no longer the current
  // directory when it goes.
  void TearDown() override { ASSERT_EQ(0, ::chdir(oldDir_)); }

  // mkdir fails on an existing directory, so a test can call this only once.
  void writeDefaults(const std::string& text) {
    ASSERT_EQ(0, ::mkdir("tbx_data", 0755));
    ASSERT_EQ(0, ::mkdir("tbx_data/teleconf", 0755));
    write("tbx_data/teleconf/default.cfg", text);
  }
  static void write(const std::string& name, const std::string& text) {
    tbxtest::writeFile(name, std::vector<uint8_t>(text.begin(), text.end()));
  }
  // The host's file with one section.
  static std::wstring host(const std::string& section, const std::string& lines) {
    // Every call rewrites the same host.ini, so the host file holds one section and only the lines
    // of the latest call.
    write("host.ini", "[" + section + "]\n" + lines + "\n");
    return L"host.ini";
  }
  // Returns the text the constructor throws, or a marker that matches no expected reason when the
  // file is accepted.
  std::string refusal(const std::wstring& path) {
    try {
      ZQSConfig config(path);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(accepted)";
  }

  TempDir dir_;
  char oldDir_[PATH_MAX];
};

using Field = std::function<std::string(const ZQSConfig&)>;

// Wide fields are narrowed with tbxNarrow so that every field compares as a std::string.
std::string text(const std::wstring& w) { return tbxNarrow(w); }
// std::to_string prints floats with six decimals, so float rows compare against num of a float
// rather than against a literal such as "512".
template <class T>
std::string num(T v) {
  return std::to_string(v);
}

// byDefault is checked with no file at all; given and read differ only where the stored value is
// scaled.
struct KeyRow {
  const char* section;
  std::string key;
  Field field;
  std::string byDefault;  // the field when no file names the key
  std::string given;      // the value written into the host's file
  std::string read;       // the field after reading it
};

std::vector<KeyRow> keyTable() {
  // Sizes given in KB are stored in bytes: STORE_SIGNER_MAX_KB=1024 reads back as 1048576, and
  // CACHESIZE=102400 as 104857600, both times 1024. UDPPORT=0, CORBA_PORT=0 and an empty LOGFILE
  // are kept as given.
  std::vector<KeyRow> rows = {
      {"KERNEL", "TCPPORT", [](auto& c) { return num(c.options.tcpPort); }, "4242", "5001", "5001"},
      {"KERNEL", "UDPPORT", [](auto& c) { return num(c.options.udpPort); }, "4242", "0", "0"},
      {"KERNEL", "CONNECTTIMEOUT", [](auto& c) { return num(c.options.connectTimeout); }, "600",
       "900", "900"},
      {"KERNEL", "BINDIP", [](auto& c) { return c.options.bindIP; }, "*", "127.0.0.1",
       "127.0.0.1"},
      {"KERNEL", "MAXNBRCONNECT", [](auto& c) { return num(c.options.maxNbrConnect); }, "100",
       "20", "20"},
      {"KERNEL", "COMPRESSIONLEVEL", [](auto& c) { return num(c.options.compressionLevel); }, "3",
       "7", "7"},
      {"KERNEL", "PRIVATEDATADIR", [](auto& c) { return text(c.options.privateDataDir); },
       "tbx_data", "/srv/node \xE9", "/srv/node \xE9"},
      {"KERNEL", "PRIVATEKEYLENGTH", [](auto& c) { return num(c.options.privateKeyLength); },
       "4096", "8192", "8192"},
      {"KERNEL", "BANDWIDTH_LIMIT_UP", [](auto& c) { return num(c.options.bandwidthLimitUp); },
       num(0.0f), "512", num(512.0f)},
      {"KERNEL", "BANDWIDTH_LIMIT_DN", [](auto& c) { return num(c.options.bandwidthLimitDn); },
       num(0.0f), "1024", num(1024.0f)},
      {"KERNEL", "ROOTCAFILE", [](auto& c) { return text(c.options.rootCAFile); },
       "TBXRootCA.cer", "ca/root.pem", "ca/root.pem"},
      {"KERNEL", "NBRSERVICETHREADS", [](auto& c) { return num(c.options.nbrServiceThreads); },
       "5", "8", "8"},
      {"KERNEL", "NBRSENDTHREADS", [](auto& c) { return num(c.options.nbrSendThreads); }, "4",
       "6", "6"},
      {"KERNEL", "ENABLE_STATS", [](auto& c) { return num(c.options.enableStats); }, "0", "1",
       "1"},
      {"KERNEL", "TELECONF_DIR", [](auto& c) { return text(c.options.teleconfDir); }, "teleconf",
       "tc", "tc"},
      {"KERNEL", "MAXRELAYSOCKET", [](auto& c) { return num(c.options.maxRelaySocket); }, "100",
       "3", "3"},
      {"KERNEL", "STORE_SIGNER_MAX_KB", [](auto& c) { return num(c.options.storeLimits.signerBytes); },
       "67108864", "1024", "1048576"},
      {"KERNEL", "STORE_SIGNER_MAX_OBJECTS",
       [](auto& c) { return num(c.options.storeLimits.signerObjects); }, "16384", "50", "50"},
      {"KERNEL", "STORE_MAX_KB", [](auto& c) { return num(c.options.storeLimits.totalBytes); },
       "268435456", "4096", "4194304"},
      {"KERNEL", "STORE_MAX_OBJECTS", [](auto& c) { return num(c.options.storeLimits.totalObjects); },
       "262144", "1000", "1000"},
      {"UTIL", "LOGLEVEL", [](auto& c) { return num(c.logLevel); }, "400", "1023", "1023"},
      {"UTIL", "VERBOSE", [](auto& c) { return num(c.verbose); }, "0", "1", "1"},
      {"UTIL", "LOGFILE", [](auto& c) { return text(c.logFile); }, "master.log", "", ""},
      {"UTIL", "PLUGINSDIR", [](auto& c) { return text(c.pluginsDir); }, "", "/opt/plugins",
       "/opt/plugins"},
      {"UTIL", "CRASHREPORT_URL", [](auto& c) { return c.crashReportURL; },
       kTBXDefaultCrashReportURL, "http://127.0.0.1:9/crash_report.php",
       "http://127.0.0.1:9/crash_report.php"},
      {"FILESHARE", "CACHESIZE", [](auto& c) { return num(c.cacheSize); }, "209715200", "102400",
       "104857600"},
      {"FILESHARE", "RESCAN_DELAY", [](auto& c) { return num(c.rescanDelay); }, "7200", "60",
       "60"},
      {"CLIENT_API", "CORBA_BIND", [](auto& c) { return c.corbaBind; }, "localhost", "127.0.0.1",
       "127.0.0.1"},
      {"CLIENT_API", "CORBA_PORT", [](auto& c) { return num(c.corbaPort); }, "2525", "0", "0"},
      {"CLIENT_API", "CORBA_ALLOW_REMOTE", [](auto& c) { return num(c.corbaAllowRemote); }, "0", "1",
       "1"},
  };
  // Only the first two OOB URLs have built-in defaults; indices 2 to 9 default to empty.
  const char* defaultOob[] = {"http://oob1.tamberix.invalid/kvprod/oob/tbxoob.php",
                              "http://oob2.tamberix.invalid/oob/tbxoob.php"};
  // Ten indices each for OOBURL, STATURL and OOBID; the index digit is part of every given value,
  // so a key read into the wrong slot shows as a mismatch.
  for (size_t i = 0; i < 10; ++i) {
    const std::string d = std::to_string(i);
    rows.push_back({"KERNEL", "OOBURL" + d, [i](auto& c) { return c.options.oobURL[i]; },
                    i < 2 ? defaultOob[i] : "", "http://127.0.0.1:80" + d + "/oob",
                    "http://127.0.0.1:80" + d + "/oob"});
    rows.push_back({"KERNEL", "STATURL" + d, [i](auto& c) { return c.options.statURL[i]; }, "",
                    "http://127.0.0.1/s" + d, "http://127.0.0.1/s" + d});
    rows.push_back({"KERNEL", "OOBID" + d, [i](auto& c) { return c.oobID[i]; }, "",
                    std::string(40, 'A') + ":127.0.0.1:420" + d,
                    std::string(40, 'A') + ":127.0.0.1:420" + d});
  }
  return rows;
}

TEST_F(ConfigTest, EveryKeyHasItsDefaultAndIsReadFromTheHostFile) {
  // The name does not exist and no defaults file is written, so this object holds only built-in
  // values.
  const ZQSConfig defaults(L"missing.ini");
  for (const KeyRow& row : keyTable()) {
    SCOPED_TRACE(std::string(row.section) + "/" + row.key);
    EXPECT_EQ(row.field(defaults), row.byDefault);
    // A fresh object for each row, from a host file that holds that single key.
    const ZQSConfig read(host(row.section, row.key + "=" + row.given));
    EXPECT_EQ(row.field(read), row.read);
  }
  // Keys without a setting keep the record's defaults.
  EXPECT_EQ(defaults.options.proxyPort, 8080);
  EXPECT_EQ(defaults.options.proxyHost, "");
}

TEST_F(ConfigTest, HostFileOverridesTheDefaultSettingsFile) {
  // The defaults file sets three keys, and the host file overrides only TCPPORT.
  writeDefaults("[KERNEL]\nTCPPORT=5000\nBINDIP=10.0.0.1\n[CLIENT_API]\nCORBA_PORT=3000\n");
  const ZQSConfig config(host("KERNEL", "TCPPORT=6000\nPRIVATEDATADIR=elsewhere"));
  EXPECT_EQ(config.options.tcpPort, 6000);
  // Keys the host file leaves out keep the defaults file's values: BINDIP here and CORBA_PORT
  // below.
  EXPECT_EQ(config.options.bindIP, "10.0.0.1");
  EXPECT_EQ(config.corbaPort, 3000);
  EXPECT_EQ(config.options.privateDataDir, L"elsewhere");
  // PRIVATEDATADIR never moves the default-settings file.
  EXPECT_EQ(ZQSConfig::defaultSettingsPath(), L"tbx_data/teleconf/default.cfg");
}

TEST_F(ConfigTest, BothFilesAreNamedAndEachMissingSectionIsLogged) {
  LogCapture log;
  // No defaults file exists, and the host file holds only KERNEL, so each of the other three
  // sections logs an error.
  const ZQSConfig config(host("KERNEL", "TCPPORT=4343"));
  EXPECT_TRUE(log.has(LM_NOTICE, "TBXAgent: Using tbx_data/teleconf/default.cfg"));
  EXPECT_TRUE(log.has(LM_NOTICE, "TBXAgent: Using host.ini"));
  // The default-settings file is not there: said so, not taken for used.
  EXPECT_TRUE(log.has(LM_NOTICE, "TBXAgent: tbx_data/teleconf/default.cfg is absent, nothing is read from it"));
  // The host file exists, so only the defaults file gets the absence notice.
  EXPECT_FALSE(log.contains("host.ini is absent"));
  EXPECT_FALSE(log.contains("error reading section KERNEL"));
  for (const char* section : {"UTIL", "FILESHARE", "CLIENT_API"})
    EXPECT_TRUE(log.has(LM_ERROR, std::string("Config: error reading section ") + section +
                                      "  (-1)"))
        << section;
  // The missing sections change nothing else: tcpPort comes from the host file, and corbaPort
  // keeps its built-in 2525.
  EXPECT_EQ(config.options.tcpPort, 4343);
  EXPECT_EQ(config.corbaPort, 2525);
}

TEST_F(ConfigTest, UnknownKeysAndSectionsAreNamedWithTheirLine) {
  // The defaults file misspells LOGLEVEL, and the host file below misspells both a key and a
  // section name.
  writeDefaults("[UTIL]\nLOGLEVL=400\n");
  write("host.ini", "; a comment\n[KERNEL]\nTCPPORT=4343\nTCPPORTT=4444\n[KERNAL]\nBINDIP=127.0.0.1\n");
  LogCapture log;
  const ZQSConfig config(L"host.ini");
  EXPECT_EQ(config.options.tcpPort, 4343);
  EXPECT_TRUE(log.has(LM_WARNING, "Config: unknown key TCPPORTT in section KERNEL (host.ini line 4), ignored"));
  EXPECT_TRUE(log.has(LM_WARNING,
                      "Config: unknown key LOGLEVL in section UTIL (tbx_data/teleconf/default.cfg line 2), ignored"));
  EXPECT_TRUE(log.has(LM_WARNING, "Config: unknown section KERNAL (key BINDIP, host.ini line 6), ignored"));
  // The trailing space keeps this from matching the TCPPORTT warning, so it shows that the correct
  // key gave no warning.
  EXPECT_FALSE(log.contains("unknown key TCPPORT "));
  // The sections still missing keep their line.
  EXPECT_TRUE(log.has(LM_ERROR, "Config: error reading section FILESHARE  (-1)"));
}

TEST_F(ConfigTest, TheSampleConfigurationIsReadWithoutAComplaint) {
  // The sample file that ships with the host program, found relative to the tests directory.
  const std::string sample = std::string(TBX_TESTS_DIR) + "/../platform/tbxhost/tbxhost.sample.ini";
  LogCapture log;
  const ZQSConfig config(std::wstring(sample.begin(), sample.end()));
  EXPECT_FALSE(log.contains("unknown")) << "every key of the sample is one the agent reads";
  EXPECT_FALSE(log.contains("error reading section"));
  EXPECT_FALSE(log.contains("cannot read"));
  // What the sample sets to keep the agent on this machine.
  EXPECT_EQ(config.options.bindIP, "127.0.0.1");
  EXPECT_EQ(config.options.udpPort, 0);
  // The sample clears both OOB URLs that have built-in defaults.
  EXPECT_EQ(config.options.oobURL[0], "");
  EXPECT_EQ(config.options.oobURL[1], "");
  EXPECT_EQ(config.crashReportURL, "http://127.0.0.1:9/crash_report.php");
  // The rest keeps the defaults the comments name.
  EXPECT_EQ(config.options.tcpPort, 4242);
  EXPECT_EQ(config.corbaPort, 2525);
  EXPECT_EQ(config.options.rootCAFile, L"TBXRootCA.cer");
}

struct BoundRow {
  const char* section;
  const char* line;
  Field field;
  std::string expected;
};

TEST_F(ConfigTest, ValuesAreBoundedAndReadWithoutOverflow) {
  // Out-of-range values are moved to a bound, not refused: CONNECTTIMEOUT=30 gives 600,
  // COMPRESSIONLEVEL=12 gives 9, and BANDWIDTH_LIMIT_UP=5 gives 16, while 0 stays 0. CACHESIZE
  // counts KB, so 4194304 times 1024 is 4294967296. RESCAN_DELAY=-99999999999999999999 gives
  // 2147483648, the bit pattern of the smallest 32-bit signed value read as unsigned. The
  // oversized CACHESIZE stops at the largest KB count whose product with 1024 still fits in 64
  // bits.
  const BoundRow rows[] = {
      // The bounds.
      {"KERNEL", "CONNECTTIMEOUT=30", [](auto& c) { return num(c.options.connectTimeout); }, "600"},
      {"KERNEL", "MAXNBRCONNECT=9", [](auto& c) { return num(c.options.maxNbrConnect); }, "10"},
      {"KERNEL", "COMPRESSIONLEVEL=0", [](auto& c) { return num(c.options.compressionLevel); }, "1"},
      {"KERNEL", "COMPRESSIONLEVEL=12", [](auto& c) { return num(c.options.compressionLevel); }, "9"},
      {"KERNEL", "BANDWIDTH_LIMIT_UP=0", [](auto& c) { return num(c.options.bandwidthLimitUp); }, num(0.0f)},
      {"KERNEL", "BANDWIDTH_LIMIT_UP=5", [](auto& c) { return num(c.options.bandwidthLimitUp); }, num(16.0f)},
      {"KERNEL", "BANDWIDTH_LIMIT_DN=-3", [](auto& c) { return num(c.options.bandwidthLimitDn); }, num(16.0f)},
      {"KERNEL", "PRIVATEKEYLENGTH=1024", [](auto& c) { return num(c.options.privateKeyLength); }, "4096"},
      {"KERNEL", "NBRSERVICETHREADS=1", [](auto& c) { return num(c.options.nbrServiceThreads); }, "5"},
      {"KERNEL", "NBRSERVICETHREADS=16", [](auto& c) { return num(c.options.nbrServiceThreads); }, "15"},
      {"KERNEL", "NBRSENDTHREADS=1", [](auto& c) { return num(c.options.nbrSendThreads); }, "2"},
      {"KERNEL", "NBRSENDTHREADS=40", [](auto& c) { return num(c.options.nbrSendThreads); }, "15"},
      {"FILESHARE", "CACHESIZE=1024", [](auto& c) { return num(c.cacheSize); }, "52428800"},
      {"KERNEL", "ENABLE_STATS=-1", [](auto& c) { return num(c.options.enableStats); }, "0"},
      {"KERNEL", "ENABLE_STATS=0", [](auto& c) { return num(c.options.enableStats); }, "0"},
      // Sizes are computed in 64 bits: 4 GiB and more no longer wrap.
      {"FILESHARE", "CACHESIZE=4194304", [](auto& c) { return num(c.cacheSize); }, "4294967296"},
      {"FILESHARE", "CACHESIZE=16777216", [](auto& c) { return num(c.cacheSize); }, "17179869184"},
      {"FILESHARE", "CACHESIZE=-1", [](auto& c) { return num(c.cacheSize); }, "52428800"},
      // A negative count or time-out is below its bound, not a huge number.
      {"KERNEL", "CONNECTTIMEOUT=-5", [](auto& c) { return num(c.options.connectTimeout); }, "600"},
      {"KERNEL", "PRIVATEKEYLENGTH=-1", [](auto& c) { return num(c.options.privateKeyLength); }, "4096"},
      {"KERNEL", "MAXNBRCONNECT=-1", [](auto& c) { return num(c.options.maxNbrConnect); }, "10"},
      // Without a lower bound the 32-bit pattern stays: -1 means never.
      {"FILESHARE", "RESCAN_DELAY=-1", [](auto& c) { return num(c.rescanDelay); }, "4294967295"},
      {"UTIL", "LOGLEVEL=-1", [](auto& c) { return num(c.logLevel); }, "4294967295"},
      // A negative store bound is no bound (0), never a huge one by wrapping.
      {"KERNEL", "STORE_SIGNER_MAX_KB=-1", [](auto& c) { return num(c.options.storeLimits.signerBytes); }, "0"},
      {"KERNEL", "STORE_MAX_OBJECTS=-7", [](auto& c) { return num(c.options.storeLimits.totalObjects); }, "0"},
      // Numbers too large for any type stop at the top instead of overflowing.
      {"KERNEL", "CONNECTTIMEOUT=99999999999999999999999",
       [](auto& c) { return num(c.options.connectTimeout); }, "4294967295"},
      {"KERNEL", "NBRSERVICETHREADS=18446744073709551617",
       [](auto& c) { return num(c.options.nbrServiceThreads); }, "15"},
      {"FILESHARE", "CACHESIZE=99999999999999999999",
       [](auto& c) { return num(c.cacheSize); }, num(UINT64_MAX / 1024 * 1024)},
      {"FILESHARE", "RESCAN_DELAY=-99999999999999999999", [](auto& c) { return num(c.rescanDelay); },
       "2147483648"},
      // Text as it always was read: blanks skipped, digits up to the first other character.
      {"KERNEL", "MAXRELAYSOCKET=  12abc", [](auto& c) { return num(c.options.maxRelaySocket); }, "12"},
      {"KERNEL", "MAXRELAYSOCKET=abc", [](auto& c) { return num(c.options.maxRelaySocket); }, "0"},
      {"KERNEL", "TCPPORT=+4343", [](auto& c) { return num(c.options.tcpPort); }, "4343"},
      {"CLIENT_API", "CORBA_PORT=65535", [](auto& c) { return num(c.corbaPort); }, "65535"},
  };
  // Each row writes a one-key host file; the missing defaults file leaves every other key at its
  // built-in value.
  for (const BoundRow& row : rows) {
    SCOPED_TRACE(row.line);
    const ZQSConfig config(host(row.section, row.line));
    EXPECT_EQ(row.field(config), row.expected);
  }
}

TEST_F(ConfigTest, RefusesWhatCannotRun) {
  const struct {
    const char* section;
    const char* line;
    std::string why;
  } cases[] = {
      {"KERNEL", "TCPPORT=0", "tcpPort must be != 0"},
      {"KERNEL", "TCPPORT=nothing", "tcpPort must be != 0"},
      {"KERNEL", "ROOTCAFILE=", "rootCAFile must be filled"},
      {"KERNEL", "ROOTCAFILE=\"\"", "rootCAFile must be filled"},
      // Ports that do not fit 16 bits are refused rather than cut to another
      // port (65536 would silently switch the client interface off).
      {"KERNEL", "TCPPORT=65536", "TCPPORT must be a port number from 0 to 65535 (\"65536\")"},
      {"KERNEL", "UDPPORT=-1", "UDPPORT must be a port number from 0 to 65535 (\"-1\")"},
      {"CLIENT_API", "CORBA_PORT=65536",
       "CORBA_PORT must be a port number from 0 to 65535 (\"65536\")"},
      {"CLIENT_API", "CORBA_PORT=99999999999999999999999",
       "CORBA_PORT must be a port number from 0 to 65535 (\"99999999999999999999999\")"},
  };
  // The expected reason is the exception's whole text, and the offending line is printed when a
  // case fails.
  for (const auto& c : cases) EXPECT_EQ(refusal(host(c.section, c.line)), c.why) << c.line;
  // The default-settings file is checked the same way.
  writeDefaults("[KERNEL]\nTCPPORT=0\n");
  // The host file is absent here, so the refusal comes from the defaults file alone.
  EXPECT_EQ(refusal(L"missing.ini"), "tcpPort must be != 0");
}

TEST_F(ConfigTest, DamagedFilesAreRefusedWhole) {
  // 10 MiB of comments: well-formed, but no configuration is that large.
  std::string huge;
  while (huge.size() < (10u << 20)) huge += "; padding padding padding padding padding\n";
  // The valid lines come first, so the size check, not any parsing, has to refuse the file.
  write("huge.ini", "[KERNEL]\nTCPPORT=4343\n" + huge);
  EXPECT_EQ(refusal(L"huge.ini"), "huge.ini: larger than 1048576 bytes");

  // A fixed seed makes the random bytes, and so the reported line, the same on every run.
  std::mt19937 random(29);
  std::string garbage = "[KERNEL]\nTCPPORT=4343\n";
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>(random()));
  write("garbage.ini", garbage);
  const std::string why = refusal(L"garbage.ini");
  // Only the prefix is checked, because the line the bytes first break depends on the bytes
  // themselves.
  EXPECT_EQ(why.rfind("garbage.ini: line ", 0), 0u) << why;

  // The explicit length of 21 keeps the NUL after "43"; built from the plain literal, the string
  // would end there.
  write("nul.ini", std::string("[KERNEL]\nTCPPORT=43\0\n", 21));
  EXPECT_EQ(refusal(L"nul.ini"), "nul.ini: line 2: holds a control byte");

  // A FIFO in place of the file neither blocks nor passes.
  ASSERT_EQ(0, ::mkfifo("fifo.ini", 0600));
  // Opening a FIFO for reading without O_NONBLOCK waits for a writer, and none exists here.
  EXPECT_EQ(refusal(L"fifo.ini"), "fifo.ini: not a regular file");

  // The defaults file is damaged too: refused with its own name.
  writeDefaults("[KERNEL\n");
  // The host file is absent, and the error names the defaults file and the line of the unclosed
  // header.
  EXPECT_EQ(refusal(L"missing.ini"), "tbx_data/teleconf/default.cfg: line 1: section name without ']'");

}

TEST_F(ConfigTest, MissingFilesLeaveTheDefaults) {
  LogCapture log;
  ZQSConfig config(L"missing.ini");
  // readFromFile reports whether the file was read; a missing file gives false and leaves the
  // values as they were.
  EXPECT_FALSE(config.readFromFile(L"missing.ini"));
  EXPECT_EQ(config.options.tcpPort, 4242);
  EXPECT_EQ(config.options.privateDataDir, L"tbx_data");
  EXPECT_EQ(config.options.rootCAFile, L"TBXRootCA.cer");
  EXPECT_EQ(config.corbaBind, "localhost");
  EXPECT_EQ(config.corbaPort, 2525);
  EXPECT_FALSE(log.contains("cannot read"));  // absent files are normal

  writeDefaults("[KERNEL]\nTCPPORT=4343\n");
  // With both files present, TCPPORT comes from the defaults file and VERBOSE from the host file.
  ZQSConfig both(host("UTIL", "VERBOSE=1"));
  EXPECT_TRUE(both.readFromFile(L"host.ini"));
  EXPECT_EQ(both.options.tcpPort, 4343);
  EXPECT_TRUE(both.verbose);
}

}  // namespace
