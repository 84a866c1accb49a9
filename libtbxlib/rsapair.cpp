/*
 * Sets up the node's key pair. The disk constructor goes through setUpPrivateData, which reads the
 * stored DER private key or generates a key of keyBits and writes it atomically. The bytes
 * constructor loads from memory only. Both then derive the public half with fromSecretKey and
 * cache the node id as the SHA-1 of the public key. Any failure is logged and thrown as the same
 * invalid_argument, whatever its cause.
 */
#include "rsapair.h"

#include <ace/Log_Msg.h>
#include <cryptopp/misc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "cert.h"
#include "fileutil.h"
#include "sha1id.h"
#include "wtext.h"

namespace {

// A key file larger than this holds no key of ours.
constexpr size_t kMaxKeyFile = 0x20000;

// Wipes a buffer that held key bytes, whichever way the scope is left.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::vector<uint8_t>& v) : v_(v) {}
  // Wipes the vector's current size() bytes, and does so too when failKeyFile throws out of the
  // scope.
  ~WipeOnExit() { CryptoPP::SecureWipeBuffer(v_.data(), v_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<uint8_t>& v_;
};

// The log line carries the real cause; the exception text is fixed, so callers cannot tell a read,
// write or generate failure apart.
[[noreturn]] void failKeyFile(const char* what, const std::string& path, const char* why) {
  ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXRSAPair: cannot %C %C (%C).\n"), what, path.c_str(), why));
  throw std::invalid_argument("RSAKey: stream not found");
}

}  // namespace

TBXRSAPair::TBXRSAPair(const std::wstring& keyDir, uint32_t keyBits,
                       const std::wstring& keyFileName)
    : keyDir(keyDir), keyBits(keyBits), keyFileName(keyFileName) {
  generatePrivateData();
}

TBXRSAPair::TBXRSAPair(const std::vector<uint8_t>& keyFileBytes) : keyBits(0) {
  if (keyFileBytes.empty() || keyFileBytes.size() > kMaxKeyFile) {
    throw std::invalid_argument("RSAKey: stream not found");
  }
  loadFrom(keyFileBytes.data(), static_cast<uint32_t>(keyFileBytes.size()));
  // The public half is derived from the secret key just loaded, so this must follow loadFrom.
  // keyBits is then taken from the key itself.
  fromSecretKey(secretKey().getKey(), secretKey().getKeySize());
  keyBits = getBitCount();
  cachedNodeId = tbxSha1Id(publicKey().getKey(), publicKey().getKeySize());
}

std::wstring TBXRSAPair::getDERSecretFile() const { return keyDir + L"/" + keyFileName; }

std::wstring TBXRSAPair::getCertFile() const { return keyDir + L"/self.cer"; }

bool TBXRSAPair::generateSelfSignedCert() {
  return TBXX509Cert::generateSelfSignedCert(getCertFile(), *this, "Quenbry");
}

bool TBXRSAPair::generatePrivateData() { return setUpPrivateData(false); }

bool TBXRSAPair::setUpPrivateData(bool replaceStoredKey) {
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("Setting up private data (%u).\n"), keyBits));
  const std::string dir = tbxNarrow(keyDir);
  // Failures show at the file accesses below.
  ::mkdir(dir.c_str(), 0700);
  ::chmod(dir.c_str(), 0700);

  const std::string path = tbxNarrow(getDERSecretFile());
  std::vector<uint8_t> stored;
  WipeOnExit wipeStored(stored);
  bool haveStored = false;
  // When replacing, the old file is not read at all, so a new key is always generated and
  // overwrites it.
  if (!replaceStoredKey) {
    if (tbxReadFile(path, stored, kMaxKeyFile)) {
      // An empty file reads successfully but leaves haveStored false, so it is replaced by a new
      // key.
      haveStored = !stored.empty();
    } else if (errno != ENOENT) {
      // Only a missing or empty file makes a new key: anything else may be a
      // good key we cannot reach just now, and must not be overwritten.
      failKeyFile("read", path, std::strerror(errno));
    }
  }

  if (haveStored) {
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("Using previous private data.\n")));
    loadFrom(stored.data(), static_cast<uint32_t>(stored.size()));
  } else {
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("Generating new private data.\n")));
    TBXRSASecretKey fresh;
    if (!fresh.generateNew(keyBits)) failKeyFile("generate a key for", path, "bad key length");
    if (!tbxWriteFileAtomic(path, fresh.getKey(), fresh.getKeySize(), 0600)) {
      failKeyFile("write", path, std::strerror(errno));
    }
    // Adopted only after the file was written, so a failed write leaves both memory and disk
    // unchanged.
    static_cast<TBXRSASecretKey&>(*this) = fresh;
  }

  fromSecretKey(secretKey().getKey(), secretKey().getKeySize());
  uint32_t bits = getBitCount();
  // For example, a stored 1024-bit key with keyBits 2048 recurses once with replaceStoredKey true.
  // That call skips the read, writes a 2048-bit key, and cannot recurse again.
  if (bits < keyBits && !replaceStoredKey) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Current key is too short, generating a new one (was %u bits).\n"),
               bits));
    return setUpPrivateData(true);
  }
  // Computed last, so the id always matches the key finally kept.
  cachedNodeId = tbxSha1Id(publicKey().getKey(), publicKey().getKeySize());
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("Done setting up private data.\n")));
  return true;
}
