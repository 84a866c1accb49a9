/*
 * Tests the RSA secret and public key classes against openssl and Crypto++. Keys are loaded from
 * DER fixture files, re-encoded, turned into public keys, generated, saved, and used to sign and
 * verify. Small helpers wrap the key API's pointer-and-length calls in strings and vectors so
 * results can be compared directly. The rejection cases check three things for every bad input:
 * the load throws, an error is logged, and the key held before is left unchanged. The last group
 * builds synthetic peer public keys with Crypto++ to probe the modulus and exponent size bounds
 * that verification enforces.
 */
#include "cryptokeys.h"

#include <cryptopp/nbtheory.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/logcapture.h"
#include "support/testutil.h"

using CryptoPP::Integer;
using tbxtest::runCommand;
using tbxtest::shellQuote;
using tbxtest::TempDir;

namespace {

// Builds the fixture path from the size, so 2048 gives "rsa/secret2048.key".
std::string keyFixture(unsigned bits) {
  return tbxtest::fixture("rsa/secret" + std::to_string(bits) + ".key");
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
std::string textOf(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }
// Copies the key's DER encoding out of its raw pointer and size, so keys compare with EXPECT_EQ
// against each other and against file contents.
std::vector<uint8_t> keyBytes(const TBXSecretKey& k) {
  return {k.getKey(), k.getKey() + k.getKeySize()};
}
std::vector<uint8_t> keyBytes(const TBXPublicKey& k) {
  return {k.getKey(), k.getKey() + k.getKeySize()};
}

// The SubjectPublicKeyInfo of a private key file, as the openssl command writes it.
std::vector<uint8_t> opensslPublicDer(const std::string& keyFile) {
  // A non-zero exit status records a failure, but the function still returns whatever openssl
  // wrote to stdout.
  auto r = runCommand("openssl pkey -inform DER -in " + shellQuote(keyFile) + " -pubout -outform DER");
  EXPECT_EQ(r.status, 0);
  return bytesOf(r.out);
}

// Failures here are recorded, not fatal, so the caller still gets the signature string, possibly
// empty, and its own checks run. The reported length must equal the string's size.
std::string sign(const TBXSecretKey& key, const std::string& data) {
  std::string sig;
  uint32_t len = 0;
  EXPECT_TRUE(key.signWithPrivateKey(reinterpret_cast<const uint8_t*>(data.data()),
                                     static_cast<uint32_t>(data.size()), sig, len));
  EXPECT_EQ(len, sig.size());
  return sig;
}

// The sizes are narrowed to uint32_t because the key API takes them that way.
bool verify(const TBXPublicKey& key, const std::string& data, const std::string& sig) {
  return key.verifyWithPublicKey(reinterpret_cast<const uint8_t*>(data.data()),
                                 static_cast<uint32_t>(data.size()),
                                 reinterpret_cast<const uint8_t*>(sig.data()),
                                 static_cast<uint32_t>(sig.size()));
}

// Byte i is the low 8 bits of i * 31 + 7, so bytes 0, 1, 2 are 7, 38, 69. This gives varied but
// reproducible data.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

}  // namespace

TEST(RSASecretKey, LoadsKeyFilesAndDerivesThePublicKeyAsOpensslDoes) {
  for (unsigned bits : {1024u, 2048u, 4096u}) {
    SCOPED_TRACE(bits);
    std::string file = keyFixture(bits);
    std::wstring wide(file.begin(), file.end());
    TBXRSASecretKey key(wide);
    // DER is canonical, so the re-encoding of a well-formed key is the file.
    EXPECT_EQ(keyBytes(key), tbxtest::readFile(file));

    TBXRSAPublicKey pub(key);
    // The public key must match openssl's SubjectPublicKeyInfo byte for byte, and its bit count
    // must equal the nominal size.
    EXPECT_EQ(keyBytes(pub), opensslPublicDer(file));
    EXPECT_EQ(pub.getBitCount(), bits);

    std::ostringstream saved;
    // save must write exactly the DER bytes that getKey exposes.
    ASSERT_TRUE(key.save(saved));
    EXPECT_EQ(bytesOf(saved.str()), keyBytes(key));
  }
}

TEST(RSASecretKey, GeneratesKeysWithExponent17) {
  TempDir dir;
  std::ostringstream out;
  // generateKey writes a fresh DER key to the stream. openssl then reads that file back to confirm
  // the size and the exponent.
  ASSERT_TRUE(TBXRSASecretKey::generateKey(out, 1024));
  tbxtest::writeFile(dir.file("k"), bytesOf(out.str()));
  auto text = runCommand("openssl pkey -inform DER -in " + shellQuote(dir.file("k")) + " -noout -text");
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("Private-Key: (1024 bit"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("publicExponent: 17 (0x11)"), std::string::npos) << text.out;

  // Loading from a stream must round-trip: the key held afterwards equals what generateKey wrote.
  std::istringstream in(out.str());
  TBXRSASecretKey loaded(in);
  EXPECT_EQ(textOf(keyBytes(loaded)), out.str());

  std::ostringstream broken;
  // A stream that is already in a bad state makes generateKey report false.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(TBXRSASecretKey::generateKey(broken, 1024));

  TBXRSASecretKey fresh;
  ASSERT_TRUE(fresh.generateNew(1024));
  EXPECT_EQ(TBXRSAPublicKey(fresh).getBitCount(), 1024u);
  // A failed generateNew keeps the previously generated key, so the bit count stays 1024.
  EXPECT_FALSE(fresh.generateNew(0));
  EXPECT_EQ(TBXRSAPublicKey(fresh).getBitCount(), 1024u);
}

TEST(RSASecretKey, RefusesWhatIsNoUsableKeyAndKeepsTheHeldOne) {
  std::vector<uint8_t> good = tbxtest::readFile(keyFixture(1024));
  std::vector<uint8_t> damaged = good;
  damaged[60] ^= 0x10;  // inside the modulus: still decodes, no longer consistent
  // The first half of a valid file: its DER length fields promise more bytes than are present.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"garbage", bytesOf("this is no key at all")},
      {"truncated", truncated},
      {"public key instead", opensslPublicDer(keyFixture(1024))},
      {"inconsistent numbers", damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBXRSASecretKey key;
    // Each case first loads a valid 2048-bit key, so the test can tell whether a refused load
    // disturbed what was held.
    key.loadFrom(tbxtest::readFile(keyFixture(2048)).data(),
                 static_cast<uint32_t>(tbxtest::readFile(keyFixture(2048)).size()));
    std::vector<uint8_t> before = keyBytes(key);
    tbxtest::LogCapture log;
    try {
      key.loadFrom(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The message is checked only when the failure takes the form of std::invalid_argument. The
      // same text is expected for every case.
      EXPECT_STREQ(e.what(), "RSAKey: stream not found");
    }
    EXPECT_EQ(keyBytes(key), before);
    // Each refused load must leave an LM_ERROR record as its last entry. rfind(prefix, 0) == 0 is
    // a starts-with test.
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records().back().priority, LM_ERROR);
    EXPECT_EQ(log.records().back().text.rfind("TBXRSASecretKey: error reading from sink (", 0), 0u)
        << log.records().back().text;
  }

  // A stream of 0x20001 (131073) bytes makes the stream constructor throw. An unreadable path
  // throws the same exception type.
  std::istringstream huge(std::string(0x20001, '\x30'));
  EXPECT_THROW(TBXRSASecretKey{huge}, std::invalid_argument);
  EXPECT_THROW(TBXRSASecretKey{std::wstring(L"/nonexistent/secret.key")}, std::invalid_argument);
}

TEST(RSAKeys, SignaturesInteroperateWithOpenssl) {
  TempDir dir;
  const std::string keyFile = keyFixture(4096);
  TBXRSASecretKey key(std::wstring(keyFile.begin(), keyFile.end()));
  TBXRSAPublicKey pub(key);
  tbxtest::writeFile(dir.file("pub.der"), keyBytes(pub));

  // Three inputs are checked: empty, three bytes, and 100000 bytes. Each is signed by both sides
  // and verified by the other.
  for (const std::string& data : {std::string(), std::string("abc"), patterned(100000)}) {
    SCOPED_TRACE(data.size());
    tbxtest::writeFile(dir.file("data"), bytesOf(data));
    std::string ours = sign(key, data);
    // A 4096-bit modulus gives 512-byte signatures.
    EXPECT_EQ(ours.size(), 512u);
    tbxtest::writeFile(dir.file("ours.sig"), bytesOf(ours));
    // openssl checks our SHA-1 signature against our DER public key. Both the exit status and the
    // exact output line must match.
    auto checked = runCommand("openssl dgst -sha1 -verify " + shellQuote(dir.file("pub.der")) +
                              " -keyform DER -signature " + shellQuote(dir.file("ours.sig")) + " " +
                              shellQuote(dir.file("data")));
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out, "Verified OK\n");

    // openssl signs with the same key file. Our public key must accept that signature, and it must
    // equal ours byte for byte.
    auto theirs = runCommand("openssl dgst -sha1 -sign " + shellQuote(keyFile) + " -keyform DER " +
                             shellQuote(dir.file("data")));
    ASSERT_EQ(theirs.status, 0);
    EXPECT_TRUE(verify(pub, data, theirs.out));
    // PKCS#1 v1.5 is deterministic: whatever the random source gave.
    EXPECT_EQ(theirs.out, ours);
  }
}

TEST(RSAPublicKey, RefusesSignaturesThatDoNotMatch) {
  const std::string keyFile = keyFixture(2048);
  TBXRSASecretKey key(std::wstring(keyFile.begin(), keyFile.end()));
  TBXRSAPublicKey pub(key);
  const std::string data = "signed text";
  const std::string sig = sign(key, data);
  ASSERT_TRUE(verify(pub, data, sig));

  std::string flipped = sig;
  // Flips the lowest bit of byte 100 of the 256-byte signature.
  flipped[100] ^= 1;
  struct Case {
    const char* name;
    std::string data, sig;
  };
  const Case cases[] = {
      {"one byte short", data, sig.substr(1)},
      {"one byte long", data, sig + '\0'},
      {"leading zero dropped", data, sig.substr(0, sig.size() - 1)},
      {"empty signature", data, ""},
      {"flipped bit", data, flipped},
      {"other data", data + ".", sig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify(pub, c.data, c.sig));
  }

  // A default-constructed public key holds no bytes. Both verifying with it and asking for its bit
  // count throw.
  TBXRSAPublicKey empty;
  EXPECT_EQ(empty.getKeySize(), 0u);
  EXPECT_ANY_THROW(verify(empty, data, sig));
  EXPECT_ANY_THROW(empty.getBitCount());
}

TEST(RSAPublicKey, SetPubKeyKeepsAtMostTheBuffer) {
  // Byte i is i mod 256, so any truncation point shows in the content.
  std::vector<uint8_t> big(9000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  TBXRSAPublicKey pub;
  // setPubKey keeps at most 8192 bytes of the 9000 given.
  pub.setPubKey(big.data(), static_cast<uint32_t>(big.size()));
  EXPECT_EQ(pub.getKeySize(), 8192u);
  EXPECT_EQ(keyBytes(pub), std::vector<uint8_t>(big.begin(), big.begin() + 8192));
  // A second, shorter call replaces the buffer completely, leaving exactly 100 bytes.
  pub.setPubKey(big.data(), 100);
  EXPECT_EQ(keyBytes(pub), std::vector<uint8_t>(big.begin(), big.begin() + 100));
}

TEST(RSAPublicKey, FromSecretKeyOfGarbageLeavesTheKeyEmpty) {
  const std::string keyFile = keyFixture(1024);
  // Built from a valid secret key, so clearing it afterwards is observable.
  TBXRSAPublicKey pub(TBXRSASecretKey(std::wstring(keyFile.begin(), keyFile.end())));
  ASSERT_GT(pub.getKeySize(), 0u);
  tbxtest::LogCapture log;
  const uint8_t garbage[] = {1, 2, 3};
  // Three bytes that are no key clear the held public key and produce exactly one LM_ERROR record.
  pub.fromSecretKey(garbage, sizeof garbage);
  EXPECT_EQ(pub.getKeySize(), 0u);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].priority, LM_ERROR);
  EXPECT_EQ(log.records()[0].text.rfind("TBXRSAPublicKey: error reading from sink (", 0), 0u);
}

TEST(RSAKeys, SigningIsSafeFromSeveralThreads) {
  const std::string keyFile = keyFixture(4096);
  // Both keys are const, so every thread shares the same objects through const methods.
  const TBXRSASecretKey key(std::wstring(keyFile.begin(), keyFile.end()));
  const TBXRSAPublicKey pub(key);
  const std::string shared = "the same text from every thread";
  // PKCS#1 v1.5 signing is deterministic, so every thread must reproduce this exact signature for
  // the shared text.
  const std::string reference = sign(key, shared);

  constexpr int kThreads = 8, kRounds = 4;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread counts its failures in its own slot of the vector, so no locking is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string own = "thread " + std::to_string(t) + " round " + std::to_string(i);
        std::string sig, ownSig;
        uint32_t len = 0;
        bool ok = key.signWithPrivateKey(reinterpret_cast<const uint8_t*>(shared.data()),
                                         static_cast<uint32_t>(shared.size()), sig, len) &&
                  key.signWithPrivateKey(reinterpret_cast<const uint8_t*>(own.data()),
                                         static_cast<uint32_t>(own.size()), ownSig, len);
        // A round fails if either signing fails, if the shared signature differs from the
        // reference, if the thread's own signature does not verify, or if the shared text's
        // signature verifies for the thread's own text.
        if (!ok || sig != reference || !verify(pub, own, ownSig) || verify(pub, own, sig)) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Peer keys beyond 16384 bits or with exponents above 64 bits are refused
// even when the signature is right, so that verifying stays cheap.
namespace {

// The PKCS#1 v1.5 SHA-1 representative for a modulus of `bits` bits.
Integer representative(unsigned bits, const std::string& msg) {
  static const uint8_t kDigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                        0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  // len is (bits - 1) / 8 bytes, so the value stays below 2^(bits-1) and thus below any modulus of
  // that size. For example, 16385 bits gives 2048 bytes.
  const size_t len = (bits - 1) / 8;
  // tail covers the 0x00 separator, the prefix and the 20-byte SHA-1 digest, which is 1 + 15 + 20
  // = 36 bytes.
  const size_t tail = 1 + sizeof kDigestInfo + CryptoPP::SHA1::DIGESTSIZE;
  // The layout is 0x01, then 0xFF filler, then 0x00, the prefix and the digest. The leading zero
  // byte of the PKCS#1 block is omitted because the Integer would drop it anyway.
  std::vector<uint8_t> em(len, 0xFF);
  em[0] = 0x01;
  em[len - tail] = 0x00;
  std::memcpy(&em[len - tail + 1], kDigestInfo, sizeof kDigestInfo);
  CryptoPP::SHA1().CalculateDigest(&em[len - CryptoPP::SHA1::DIGESTSIZE],
                                   reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  // The bytes are read as a big-endian integer.
  return Integer(em.data(), em.size());
}

struct KeyAndSig {
  std::vector<uint8_t> spki;
  std::string sig;
};

// DER-encodes the public key (n, e) through Crypto++. It also encodes s big-endian, zero-padded to
// the modulus length in bytes, as a signature must be.
KeyAndSig make(const Integer& n, const Integer& e, const Integer& s) {
  CryptoPP::RSA::PublicKey key;
  key.Initialize(n, e);
  CryptoPP::ByteQueue q;
  key.DEREncode(q);
  KeyAndSig out;
  out.spki.resize(q.MaxRetrievable());
  q.Get(out.spki.data(), out.spki.size());
  out.sig.resize(n.ByteCount());
  s.Encode(reinterpret_cast<uint8_t*>(out.sig.data()), out.sig.size());
  return out;
}

// Binary search for the largest m with m^17 <= x. The upper bound 2^(bitcount/17 + 1) already
// exceeds the root.
Integer floorRoot17(const Integer& x) {
  Integer lo = 0, hi = Integer::Power2(x.BitCount() / 17 + 1);
  while (lo < hi) {
    // Rounding mid up guarantees that lo = mid always makes progress, so the loop ends.
    Integer mid = (lo + hi + 1) >> 1;
    // Four squarings give mid^16; one more multiplication by mid gives mid^17.
    Integer p = mid.Squared().Squared().Squared().Squared() * mid;
    if (p <= x) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// A modulus of exactly `bits` bits with exponent 17 under which s is a valid
// signature of msg: n = s^17 - EM, so s^17 mod n = EM. Nobody knows its
// factors, which does not matter for verifying.
KeyAndSig hugeModulus(unsigned bits, const std::string& msg) {
  Integer em = representative(bits, msg);
  // s^17 is at least 2^(bits-1) + em, so n = s^17 - em has at least the requested number of bits.
  // Taking the smallest such s keeps n from reaching one bit more.
  Integer s = floorRoot17(Integer::Power2(bits - 1) + em) + 1;
  auto pow17 = [](const Integer& v) { return v.Squared().Squared().Squared().Squared() * v; };
  // A modulus must be odd. Because 17 is odd, adding 1 to s flips the parity of s^17 and therefore
  // of n.
  if ((pow17(s) - em).IsEven()) s += 1;
  Integer n = pow17(s) - em;
  EXPECT_EQ(n.BitCount(), bits);
  return make(n, 17, s);
}

// The fixture key's modulus with a public exponent of `bits` bits.
KeyAndSig bigExponent(unsigned bits, const std::string& msg) {
  std::vector<uint8_t> der = tbxtest::readFile(keyFixture(4096));
  CryptoPP::RSA::PrivateKey k;
  CryptoPP::ArraySource src(der.data(), der.size(), true);
  k.BERDecode(src);
  // lambda is the Carmichael function lcm(p-1, q-1). An exponent coprime to it has an inverse d.
  Integer lambda = CryptoPP::LCM(k.GetPrime1() - 1, k.GetPrime2() - 1);
  // The search starts at the smallest odd number with the requested bit count and steps by 2 until
  // gcd(e, lambda) = 1.
  Integer e = Integer::Power2(bits - 1) + 1;
  while (CryptoPP::GCD(e, lambda) != 1) e += 2;
  EXPECT_EQ(e.BitCount(), bits);
  Integer d = e.InverseMod(lambda);
  const Integer& n = k.GetModulus();
  // em^d mod n is a true signature under (n, e), so a refusal can only come from the exponent
  // bound.
  return make(n, e, a_exp_b_mod_c(representative(n.BitCount(), msg), d, n));
}

}  // namespace

TEST(RSAPublicKey, OversizedPeerKeysAreRefusedBeforeVerifying) {
  const std::string msg = "hop authentication value";
  struct Case {
    const char* name;
    KeyAndSig ks;
    bool accepted;
  };
  // Each bound is tested at its edge: 16384 bits and 64 bits are accepted, one more bit is
  // refused.
  const Case cases[] = {
      {"16384-bit modulus", hugeModulus(16384, msg), true},
      {"16385-bit modulus", hugeModulus(16385, msg), false},
      {"64-bit exponent", bigExponent(64, msg), true},
      {"65-bit exponent", bigExponent(65, msg), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBXRSAPublicKey pub;
    pub.setPubKey(c.ks.spki.data(), static_cast<uint32_t>(c.ks.spki.size()));
    EXPECT_EQ(verify(pub, msg, c.ks.sig), c.accepted);
  }
}
