/*
 * Loads, checks, stores and uses RSA keys through Crypto++. A secret key from a file, a stream or
 * raw bytes is BER-decoded, validated at level 1 and re-encoded as canonical DER into the key's
 * fixed buffer, and is committed only when every step succeeded; a failure is logged and thrown as
 * std::invalid_argument. Each sign, verify or bit-count call decodes the stored DER afresh, so a
 * damaged held key surfaces there as a library exception. tbxSignText sits on top of
 * signWithPrivateKey and turns such exceptions into a logged false.
 */
#include "cryptokeys.h"

#include <ace/Log_Msg.h>
#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "wtext.h"

namespace {

using Signer = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer;
using Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier;

// A key file larger than this is no key of ours; refuse it before reading on.
constexpr size_t kMaxKeyInput = 0x20000;

CryptoPP::RSA::PrivateKey decodePrivate(const uint8_t* data, size_t n) {
  CryptoPP::RSA::PrivateKey key;
  // The true argument pumps all n bytes into the source at once; BERDecode below throws on
  // malformed input, and the callers either catch it or let it escape.
  CryptoPP::ArraySource src(data, n, true);
  key.BERDecode(src);
  return key;
}

CryptoPP::RSA::PublicKey decodePublic(const uint8_t* data, size_t n) {
  CryptoPP::RSA::PublicKey key;
  CryptoPP::ArraySource src(data, n, true);
  key.BERDecode(src);
  return key;
}

// DER-encodes the key into the n bytes at buf; 0 when it does not fit.
template <class Key>
uint32_t encodeInto(const Key& key, uint8_t* buf, size_t n) {
  CryptoPP::ByteQueue queue;
  key.DEREncode(queue);
  // Checked before Get so that a partial key is never copied; 0 serves as failure because no key
  // encodes to zero bytes. For example, an 8200-byte encoding with n = 8192 gives 0.
  if (queue.MaxRetrievable() > n) return 0;
  return static_cast<uint32_t>(queue.Get(buf, n));
}

// The PKCS#8 DER encoding of a new key with exponent 17; false (logged) when
// the library refuses the bit count.
bool newKeyDer(uint32_t bits, CryptoPP::SecByteBlock& der) {
  try {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction key;
    // A bit count the library refuses makes Initialize throw a CryptoPP::Exception, which the
    // catch below turns into false.
    key.Initialize(rng, bits, CryptoPP::Integer(17));
    CryptoPP::ByteQueue queue;
    key.DEREncode(queue);
    // Sized to the exact encoding so that the writer and loadFrom see no trailing bytes.
    der.resize(queue.MaxRetrievable());
    queue.Get(der, der.size());
    return true;
  } catch (const CryptoPP::Exception& e) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXRSASecretKey: cannot generate a key (%C).\n"), e.what()));
    return false;
  }
}

[[noreturn]] void refuseSecretKey(const char* why) {
  ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXRSASecretKey: error reading from sink (%C).\n"), why));
  // The message never varies; the specific reason reaches only the log line above.
  throw std::invalid_argument("RSAKey: stream not found");
}

}  // namespace

CryptoPP::RandomNumberGenerator& GlobalRNG() {
  // Each thread seeds its own pool on first use, so nothing here is shared or locked.
  thread_local CryptoPP::AutoSeededRandomPool rng;
  return rng;
}

// ---------------------------------------------------------------------------
// TBXRSASecretKey

TBXRSASecretKey::TBXRSASecretKey(const std::wstring& path) {
  // A file that fails to open yields zero bytes, which loadFrom refuses by throwing.
  std::ifstream in(tbxNarrow(path), std::ios::binary);
  loadFrom(in);
}

TBXRSASecretKey::TBXRSASecretKey(std::istream& in) { loadFrom(in); }

// The whole array is wiped, not only derSize bytes, so nothing from an earlier, longer key
// survives.
TBXRSASecretKey::~TBXRSASecretKey() { CryptoPP::SecureWipeBuffer(derKey.data(), derKey.size()); }

bool TBXRSASecretKey::generateKey(std::ostream& out, uint32_t bits) {
  CryptoPP::SecByteBlock der;
  if (!newKeyDer(bits, der)) return false;
  out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  out.flush();
  return out.good();
}

bool TBXRSASecretKey::generateNew(uint32_t bits) {
  CryptoPP::SecByteBlock der;
  // Loading runs only when generation succeeded; a key too long for the buffer throws from
  // loadFrom rather than returning false.
  return newKeyDer(bits, der) && loadFrom(der.data(), static_cast<uint32_t>(der.size()));
}

bool TBXRSASecretKey::loadFrom(std::istream& in) {
  // One byte beyond the limit lets an over-long input be detected without reading it all. A
  // 0x20001-byte file fills the buffer, so have = 0x20001 > 0x20000 and it is refused.
  CryptoPP::SecByteBlock bytes(kMaxKeyInput + 1);
  size_t have = 0;
  while (in && have < bytes.size()) {
    in.read(reinterpret_cast<char*>(bytes.data() + have),
            static_cast<std::streamsize>(bytes.size() - have));
    have += static_cast<size_t>(in.gcount());
  }
  if (have > kMaxKeyInput) refuseSecretKey("key text too long");
  return loadFrom(bytes.data(), static_cast<uint32_t>(have));
}

bool TBXRSASecretKey::isKeyEncoding(const uint8_t* data, size_t n) {
  // A key is a DER sequence: anything else is turned away before the decoder.
  if (n == 0 || n > kMaxKeyInput || data[0] != 0x30) return false;
  try {
    CryptoPP::RSA::PrivateKey key;
    CryptoPP::ArraySource src(data, n, true);
    key.BERDecode(src);
    // Trailing bytes after a valid key leave data in the source, and the answer is false.
    return src.MaxRetrievable() == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool TBXRSASecretKey::loadFrom(const uint8_t* data, uint32_t n) {
  // The key is decoded into a scratch buffer so that derKey and derSize change only after every
  // check has passed.
  CryptoPP::SecByteBlock der(TBX_MAX_KEY_DER);
  uint32_t size = 0;
  std::string why;
  try {
    CryptoPP::RSA::PrivateKey key = decodePrivate(data, n);
    // A key file damaged inside a number still decodes, and signing with it
    // would give signatures nobody accepts. Level 1 only multiplies and
    // divides, which costs next to nothing beside one signature.
    if (!key.Validate(GlobalRNG(), 1)) {
      why = "not a consistent RSA key";
    } else if ((size = encodeInto(key, der.data(), der.size())) == 0) {
      why = "key longer than the key buffer";
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) refuseSecretKey(why.c_str());
  std::memcpy(derKey.data(), der.data(), size);
  derSize = size;
  return true;
}

bool TBXRSASecretKey::save(std::ostream& out) const {
  try {
    // Decoding and re-encoding, rather than copying derKey, means an empty or undecodable held key
    // returns false instead of writing bytes.
    CryptoPP::RSA::PrivateKey key = decodePrivate(derKey.data(), derSize);
    CryptoPP::SecByteBlock der(TBX_MAX_KEY_DER);
    uint32_t size = encodeInto(key, der.data(), der.size());
    if (size == 0) return false;
    out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(size));
    out.flush();
    return out.good();
  } catch (const std::exception&) {
    return false;
  }
}

bool TBXRSASecretKey::signWithPrivateKey(const uint8_t* data, uint32_t n, std::string& signature,
                                         uint32_t& signatureLength) const {
  // A held key with derSize 0 or damaged bytes throws here, out of this method.
  Signer signer(decodePrivate(derKey.data(), derSize));
  std::vector<uint8_t> sig(signer.MaxSignatureLength());
  size_t made = signer.SignMessage(GlobalRNG(), data, n, sig.data());
  signature.append(reinterpret_cast<const char*>(sig.data()), made);
  signatureLength = static_cast<uint32_t>(made);
  // A shorter result is still appended above, but it is reported as false.
  return made == signer.SignatureLength();
}

// ---------------------------------------------------------------------------
// TBXRSAPublicKey

TBXRSAPublicKey::TBXRSAPublicKey(const TBXRSASecretKey& secret) {
  const TBXSecretKey& key = secret;
  fromSecretKey(key.getKey(), key.getKeySize());
}

void TBXRSAPublicKey::setPubKey(const uint8_t* data, uint32_t n) {
  // Longer input is truncated without notice; n = 9000 keeps the first 8192 bytes.
  derSize = std::min<uint32_t>(n, TBX_MAX_KEY_DER);
  std::memcpy(derKey.data(), data, derSize);
}

void TBXRSAPublicKey::fromSecretKey(const uint8_t* data, uint32_t n) {
  // Cleared first so that any failure below leaves the key empty.
  derSize = 0;
  try {
    CryptoPP::RSA::PrivateKey secret = decodePrivate(data, n);
    CryptoPP::RSA::PublicKey pub;
    // Only the modulus and the public exponent are carried over into the public key.
    pub.Initialize(secret.GetModulus(), secret.GetPublicExponent());
    derSize = encodeInto(pub, derKey.data(), derKey.size());
    if (derSize == 0) throw std::length_error("public key longer than the key buffer");
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXRSAPublicKey: error reading from sink (%C).\n"), e.what()));
  }
}

bool TBXRSAPublicKey::verifyWithPublicKey(const uint8_t* data, uint32_t n, const uint8_t* signature,
                                          uint32_t signatureLength) const {
  CryptoPP::RSA::PublicKey key = decodePublic(derKey.data(), derSize);
  unsigned modulusBits = key.GetModulus().BitCount();
  unsigned exponentBits = key.GetPublicExponent().BitCount();
  // The bounds are checked before a verifier exists. A 4096-bit modulus with exponent 17 (5 bits)
  // passes.
  if (modulusBits > kMaxModulusBits || exponentBits > kMaxExponentBits) {
    ACE_DEBUG((LM_DEBUG,
               ACE_TEXT("TBXRSAPublicKey: key refused (%u-bit modulus, %u-bit exponent).\n"),
               modulusBits, exponentBits));
    return false;
  }
  Verifier verifier(key);
  if (signatureLength != verifier.SignatureLength()) return false;
  return verifier.VerifyMessage(data, n, signature, signatureLength);
}

uint32_t TBXRSAPublicKey::getBitCount() const {
  return static_cast<uint32_t>(decodePublic(derKey.data(), derSize).GetModulus().BitCount());
}

bool tbxSignText(const TBXSecretKey& key, const std::string& text, std::string& signature,
                 const char* who, uint32_t maxLength) {
  std::string sig;
  uint32_t sigLength = 0;
  bool ok = false;
  try {
    ok = key.signWithPrivateKey(reinterpret_cast<const uint8_t*>(text.data()),
                                static_cast<uint32_t>(text.size()), sig, sigLength);
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("%C: signing failed: %C\n"), who, e.what()));
  }
  // sig started empty, so the reported length must equal the bytes actually appended; on any
  // failure `signature` keeps its old contents.
  if (!ok || sigLength == 0 || sigLength != sig.size() || sigLength > maxLength) return false;
  signature = std::move(sig);
  return true;
}
