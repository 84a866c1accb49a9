// Signing interfaces and their RSA implementations. Every signature made or
// checked through them is RSASSA-PKCS1-v1_5 with SHA-1. Keys are held as DER
// text (PKCS#8 PrivateKeyInfo, X.509 SubjectPublicKeyInfo) and decoded afresh
// for each operation, so the key objects are plain values that any thread
// may use at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace CryptoPP {
class RandomNumberGenerator;
}

// Largest DER text of a key that the key classes hold. A private key of about
// 14000 bits no longer fits and is refused.
inline constexpr uint32_t TBX_MAX_KEY_DER = 8192;

// The random source of RSA signing (blinding). Each thread has its own
// generator, seeded from the operating system, so signers never wait on each
// other; signatures do not depend on it (PKCS#1 v1.5 is deterministic).
CryptoPP::RandomNumberGenerator& GlobalRNG();

class TBXSecretKey {
 public:
  virtual ~TBXSecretKey() = default;
  virtual const uint8_t* getKey() const = 0;
  virtual uint32_t getKeySize() const = 0;
  // Appends the signature of the n bytes at data to `signature` and puts its
  // length in `signatureLength`.
  virtual bool signWithPrivateKey(const uint8_t* data, uint32_t n, std::string& signature,
                                  uint32_t& signatureLength) const = 0;
};

class TBXPublicKey {
 public:
  virtual ~TBXPublicKey() = default;
  virtual const uint8_t* getKey() const = 0;
  virtual uint32_t getKeySize() const = 0;
  virtual bool verifyWithPublicKey(const uint8_t* data, uint32_t n, const uint8_t* signature,
                                   uint32_t signatureLength) const = 0;
};

class TBXRSASecretKey : public TBXSecretKey {
 public:
  // Empty: no key until one is loaded.
  TBXRSASecretKey() = default;
  // Loads the key file at the path (narrowed through the low 8 bits of each
  // character); throws std::invalid_argument like loadFrom when it cannot.
  explicit TBXRSASecretKey(const std::wstring& path);
  explicit TBXRSASecretKey(std::istream& in);
  TBXRSASecretKey(const TBXRSASecretKey&) = default;
  TBXRSASecretKey& operator=(const TBXRSASecretKey&) = default;
  // Wipes the key bytes.
  ~TBXRSASecretKey() override;

  // Makes a new key of `bits` bits with public exponent 17 and writes its
  // PKCS#8 DER encoding; true when the stream is still good afterwards.
  static bool generateKey(std::ostream& out, uint32_t bits);
  // Makes such a key and holds it instead of the current one; false (key
  // unchanged) when `bits` is out of the library's range. A key too long for
  // the buffer is refused as loadFrom refuses it.
  bool generateNew(uint32_t bits);

  // Decodes a PKCS#8 private key (the whole stream, or the n bytes) and keeps
  // its canonical DER re-encoding. A key that does not decode, is not a
  // consistent RSA key or does not fit TBX_MAX_KEY_DER is logged and refused
  // with std::invalid_argument("RSAKey: stream not found"); the held key is
  // then unchanged.
  bool loadFrom(std::istream& in);
  bool loadFrom(const uint8_t* data, uint32_t n);
  // Whether the n bytes are, whole, a private key as the key file holds one
  // (a PKCS#8 RSA key), without logging or keeping anything.
  static bool isKeyEncoding(const uint8_t* data, size_t n);

  // Writes the PKCS#8 DER encoding; false when the stream went bad.
  bool save(std::ostream& out) const;

  const uint8_t* getKey() const override { return derKey.data(); }
  uint32_t getKeySize() const override { return derSize; }
  // True when the signature has the modulus's byte length. A held key that
  // does not decode raises the library's error.
  bool signWithPrivateKey(const uint8_t* data, uint32_t n, std::string& signature,
                          uint32_t& signatureLength) const override;

 private:
  std::array<uint8_t, TBX_MAX_KEY_DER> derKey{};
  uint32_t derSize = 0;
};

class TBXRSAPublicKey : public TBXPublicKey {
 public:
  // Peer keys beyond these bounds are refused before any verification: an
  // honest key has 4096 bits and exponent 17, while a huge exponent would
  // cost seconds of CPU per check.
  static constexpr unsigned kMaxModulusBits = 16384;
  static constexpr unsigned kMaxExponentBits = 64;

  TBXRSAPublicKey() = default;
  // The public half of the secret key.
  explicit TBXRSAPublicKey(const TBXRSASecretKey& secret);

  // Keeps the first min(n, TBX_MAX_KEY_DER) bytes as they are, unchecked.
  void setPubKey(const uint8_t* data, uint32_t n);
  // Stores the SubjectPublicKeyInfo of the PKCS#8 private key's public half;
  // a key that does not decode is logged and leaves this key empty.
  void fromSecretKey(const uint8_t* data, uint32_t n);

  const uint8_t* getKey() const override { return derKey.data(); }
  uint32_t getKeySize() const override { return derSize; }
  // False for a signature whose length is not the modulus's byte length and
  // for keys beyond the bounds above; a key that does not decode raises the
  // library's error (callers that must not fail catch it).
  bool verifyWithPublicKey(const uint8_t* data, uint32_t n, const uint8_t* signature,
                           uint32_t signatureLength) const override;
  // Bit length of the modulus; raises the library's error when the key does
  // not decode.
  uint32_t getBitCount() const;

 private:
  std::array<uint8_t, TBX_MAX_KEY_DER> derKey{};
  uint32_t derSize = 0;
};

// Signs a byte string with the key for `who` (a class name for the log line):
// the signature replaces `signature` only when signing succeeded and gave a
// signature of at most maxLength bytes. An error of the key library is
// logged and answered with false, never raised.
bool tbxSignText(const TBXSecretKey& key, const std::string& text, std::string& signature,
                 const char* who, uint32_t maxLength = 0x20000);
