/*
 * Tests the key pair that loads a DER secret key from a directory, or generates and saves one when
 * there is none. It checks the saved file's bytes and modes, and checks that the pair's id equals
 * openssl's SHA-1 of the public key. It also covers reuse of the key on the next start,
 * replacement of a key that is too short and refusal of damaged or unreadable files. The helpers
 * run openssl and sha1sum through runCommand, so both commands must be on the path. Each test
 * works in a fresh TempDir, and a LogCapture made before the pair is built counts the lines the
 * constructor logs.
 */
#include "rsapair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/logcapture.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using tbxtest::LogCapture;
using tbxtest::runCommand;
using tbxtest::shellQuote;
using tbxtest::TempDir;

namespace {

// Widens byte by byte, so only ASCII paths keep their meaning; TempDir paths go to the wide-string
// constructor this way.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Reads a ready-made DER secret key of the given size from the fixtures, e.g. 2048 reads
// rsa/secret2048.key.
std::vector<uint8_t> keyFixture(unsigned bits) {
  return tbxtest::readFile(tbxtest::fixture("rsa/secret" + std::to_string(bits) + ".key"));
}

// The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so the result compares directly to 0700 or 0600; a failed stat is reported and the zeroed
// struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// The node id as the openssl command sees it: SHA-1 of the public key's DER.
std::string opensslNodeId(const std::string& keyFile) {
  // sha1sum prints the 40 lower-case hex digits of the digest before anything else, so the first
  // 40 characters are the id.
  auto r = runCommand("openssl pkey -inform DER -in " + shellQuote(keyFile) +
                      " -pubout -outform DER | sha1sum");
  EXPECT_EQ(r.status, 0);
  return r.out.substr(0, 40);
}

// The id's text form is lowered so it compares with sha1sum's lower-case hex whatever case
// toString uses.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The -text dump states the key size and public exponent, which the tests search for as
// substrings.
std::string opensslKeyText(const std::string& keyFile) {
  auto r = runCommand("openssl pkey -inform DER -in " + shellQuote(keyFile) + " -noout -text");
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// A saved key must have directory mode 0700, file mode 0600, no leftover ".tmp" sibling, bytes
// equal to the in-memory secret key, and an id equal to openssl's SHA-1 of the public key DER.
void expectKeyFileOf(const TBXRSAPair& pair, const std::string& dir, const std::string& file) {
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  const TBXSecretKey& secret = pair.secretKey();
  EXPECT_EQ(tbxtest::readFile(file),
            std::vector<uint8_t>(secret.getKey(), secret.getKey() + secret.getKeySize()));
  EXPECT_EQ(lower(pair.getObjId().toString()), opensslNodeId(file));
}

}  // namespace

// Runs twice, with no directory at all and with an existing zero-byte key file; both must end with
// a new 1024-bit key with exponent 17 and the three setup notices.
TEST(RSAPair, MakesNewKeyWhenNoneOrEmpty) {
  for (bool emptyFile : {false, true}) {
    SCOPED_TRACE(emptyFile ? "empty file" : "no file");
    TempDir tmp;
    const std::string dir = tmp.file("tbx_data");
    const std::string file = dir + "/secret.key";
    if (emptyFile) {
      // Only the empty-file case creates the directory; in the other case the constructor creates
      // it, and expectKeyFileOf checks that it got mode 0700.
      ASSERT_TRUE(fs::create_directory(dir));
      tbxtest::writeFile(file, {});
    }
    // The capture must exist before the pair, since the notices are logged during construction.
    LogCapture log;
    TBXRSAPair pair(wide(dir), 1024, L"secret.key");

    expectKeyFileOf(pair, dir, file);
    EXPECT_EQ(pair.publicKey().getBitCount(), 1024u);
    std::string text = opensslKeyText(file);
    EXPECT_NE(text.find("Private-Key: (1024 bit"), std::string::npos) << text;
    EXPECT_NE(text.find("publicExponent: 17 (0x11)"), std::string::npos) << text;
    EXPECT_GT(log.count(LM_NOTICE, "Setting up private data (1024)."), 0u);
    EXPECT_GT(log.count(LM_NOTICE, "Generating new private data."), 0u);
    EXPECT_GT(log.count(LM_NOTICE, "Done setting up private data."), 0u);
  }
}

// The first pair lives in its own block, so it is gone before the second opens the same file; the
// bytes saved in between prove the second start does not rewrite the key.
TEST(RSAPair, NextStartReusesTheKeyAndTheId) {
  TempDir tmp;
  const std::string dir = tmp.file("tbx_data");
  const std::string file = dir + "/secret.key";
  TBXOBJID first;
  {
    TBXRSAPair pair(wide(dir), 1024, L"secret.key");
    first = pair.getObjId();
  }
  std::vector<uint8_t> saved = tbxtest::readFile(file);

  LogCapture log;
  TBXRSAPair again(wide(dir), 1024, L"secret.key");
  EXPECT_EQ(again.getObjId(), first);
  EXPECT_FALSE(first.isNull());
  EXPECT_EQ(tbxtest::readFile(file), saved);
  EXPECT_GT(log.count(LM_NOTICE, "Using previous private data."), 0u);
  EXPECT_EQ(log.count(LM_NOTICE, "Generating new private data."), 0u);
}

TEST(RSAPair, NodeIdOfA4096BitKeyMatchesOpenssl) {
  TempDir tmp;
  const std::string file = tmp.file("secret.key");
  tbxtest::writeFile(file, keyFixture(4096));
  // Set to 0600 by hand because the pair only reads this key, and expectKeyFileOf still checks the
  // file's mode.
  ASSERT_EQ(0, ::chmod(file.c_str(), 0600));
  TBXRSAPair pair(wide(tmp.path()), 4096, L"secret.key");
  expectKeyFileOf(pair, tmp.path(), file);
  EXPECT_EQ(tbxtest::readFile(file), keyFixture(4096));
}

// A key below the requested size is replaced: 2048 read with 4096 asked gives a new 4096-bit key
// and a warning. A larger key is kept as it is: 8192 with 4096 asked is used unchanged and no
// warning at all is logged.
TEST(RSAPair, ShorterKeyIsReplacedLongerKeyKept) {
  TempDir tmp;
  const std::string file = tmp.file("secret.key");
  tbxtest::writeFile(file, keyFixture(2048));
  {
    LogCapture log;
    TBXRSAPair pair(wide(tmp.path()), 4096, L"secret.key");
    EXPECT_GT(log.count(LM_WARNING, "Current key is too short, generating a new one (was 2048 bits)."), 0u);
    EXPECT_EQ(pair.publicKey().getBitCount(), 4096u);
    EXPECT_NE(tbxtest::readFile(file), keyFixture(2048));
    expectKeyFileOf(pair, tmp.path(), file);
    EXPECT_NE(opensslKeyText(file).find("Private-Key: (4096 bit"), std::string::npos);
  }

  tbxtest::writeFile(file, keyFixture(8192));
  LogCapture log;
  TBXRSAPair pair(wide(tmp.path()), 4096, L"secret.key");
  EXPECT_EQ(pair.publicKey().getBitCount(), 8192u);
  EXPECT_EQ(tbxtest::readFile(file), keyFixture(8192));
  // Any record at warning level fails the test, whatever its text.
  for (const auto& line : log.records()) EXPECT_NE(line.priority, LM_WARNING) << line.text;
}

// Four contents must each be refused with the same invalid_argument text while the file stays byte
// for byte as it was and no temp file appears: six ASCII bytes, a valid key less its last 10
// bytes, a valid key with bit 4 of byte 60 flipped, and 0x20001 bytes of '0'.
TEST(RSAPair, KeyFileThatIsNoKeyIsRefusedAndLeftAlone) {
  std::vector<uint8_t> damaged = keyFixture(1024);
  damaged[60] ^= 0x10;
  std::vector<uint8_t> truncated = keyFixture(1024);
  truncated.resize(truncated.size() - 10);
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
  };
  const Case cases[] = {
      {"garbage", {'n', 'o', ' ', 'k', 'e', 'y'}},
      {"truncated", truncated},
      {"inconsistent numbers", damaged},
      {"oversized", std::vector<uint8_t>(0x20001, 0x30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string file = tmp.file("secret.key");
    tbxtest::writeFile(file, c.content);
    // If the constructor returns, the bad file was accepted; only invalid_argument counts as a
    // refusal, and any other exception escapes the test.
    try {
      TBXRSAPair pair(wide(tmp.path()), 1024, L"secret.key");
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "RSAKey: stream not found");
    }
    EXPECT_EQ(tbxtest::readFile(file), c.content);
    EXPECT_FALSE(fs::exists(file + ".tmp"));
  }
}

TEST(RSAPair, UnreadableKeyFileIsNotReplaced) {
  // A key file we cannot read may still be a good key: never overwrite it.
  TempDir tmp;
  const std::string file = tmp.file("secret.key");
  // A directory takes the key file's name, so reading it as a key fails; the file inside must
  // still hold its one byte, showing nothing was removed or replaced.
  ASSERT_TRUE(fs::create_directory(file));
  tbxtest::writeFile(file + "/inside", {1});
  EXPECT_THROW(TBXRSAPair(wide(tmp.path()), 1024, L"secret.key"), std::invalid_argument);
  EXPECT_EQ(tbxtest::readFile(file + "/inside"), std::vector<uint8_t>{1});
}

TEST(RSAPair, KeyThatCannotBeSavedIsAnError) {
  TempDir tmp;
  const std::string dir = tmp.file("missing/tbx_data");  // parent absent: mkdir fails
  EXPECT_THROW(TBXRSAPair(wide(dir), 1024, L"secret.key"), std::invalid_argument);
  // The constructor must not create missing parents: after the throw, "missing" still does not
  // exist.
  EXPECT_FALSE(fs::exists(tmp.file("missing")));
}

// After changing into the temp directory, a relative key directory is joined to each file name
// with "/", giving "tbx_data/secret.key" and "tbx_data/self.cer"; the pair is destroyed inside the
// block before the old working directory is restored.
TEST(RSAPair, FileNamesAreJoinedToTheKeyDirectory) {
  TempDir tmp;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(0, ::chdir(tmp.path().c_str()));
  {
    TBXRSAPair pair(L"tbx_data", 1024, L"secret.key");
    EXPECT_EQ(pair.getDERSecretFile(), L"tbx_data/secret.key");
    EXPECT_EQ(pair.getCertFile(), L"tbx_data/self.cer");
    EXPECT_TRUE(fs::exists("tbx_data/secret.key"));
  }
  ASSERT_EQ(0, ::chdir(old));
}

// One object is used through both its secret-key and public-key bases: a 2048-bit key gives a
// 2048/8 = 256-byte signature, which the public side accepts for the same two bytes.
TEST(RSAPair, OnePairSignsAndVerifies) {
  TempDir tmp;
  tbxtest::writeFile(tmp.file("secret.key"), keyFixture(2048));
  TBXRSAPair pair(wide(tmp.path()), 2048, L"secret.key");
  const TBXSecretKey& signer = pair;
  const TBXPublicKey& checker = pair;
  const uint8_t data[] = {'h', 'i'};
  std::string sig;
  uint32_t len = 0;
  ASSERT_TRUE(signer.signWithPrivateKey(data, sizeof data, sig, len));
  EXPECT_EQ(len, 256u);
  EXPECT_TRUE(checker.verifyWithPublicKey(data, sizeof data,
                                          reinterpret_cast<const uint8_t*>(sig.data()), len));
}
