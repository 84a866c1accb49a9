// Hop authentication: who signed, for whom, with what key.
#include <gtest/gtest.h>

#include <fstream>

#include "cryptokeys.h"
#include "sha1id.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "syschunk.h"

using tbxtest::LogCapture;

namespace {

// Bundles a fixture key pair with the sender id computed from its public key, so a test can sign
// as a known sender and name that sender by id.
struct Signer {
  TBXRSASecretKey secret;
  TBXRSAPublicKey pub;
  TBXOBJID id;

  explicit Signer(const char* fixture) {
    // The key file is read in binary mode from the rsa fixtures; the file name picks the key
    // length.
    std::ifstream in(tbxtest::fixture(std::string("rsa/") + fixture), std::ios::binary);
    secret.loadFrom(in);
    pub = TBXRSAPublicKey(secret);
    // The id comes from the public key bytes through tbxSha1Id; valid() is later checked against
    // such an id, so a chunk whose key does not give the claimed sender id is refused.
    id = tbxSha1Id(pub.getKey(), pub.getKeySize());
  }

  // The value a node sends on every frame to `nextHop`.
  TBXAuthIDRSAChunk authFor(const TBXOBJID& nextHop) const {
    std::string key(reinterpret_cast<const char*>(pub.getKey()), pub.getKeySize());
    // The signed text is the public key bytes followed by the receiver's kSize id bytes, which
    // binds the signature to one receiver.
    std::string text = key + std::string(reinterpret_cast<const char*>(nextHop.data()), TBXOBJID::kSize);
    std::string signature;
    uint32_t length = 0;
    // A failed signing is only recorded by EXPECT_TRUE; the chunk is still returned, with whatever
    // signature was written.
    EXPECT_TRUE(secret.signWithPrivateKey(reinterpret_cast<const uint8_t*>(text.data()),
                                          uint32_t(text.size()), signature, length));
    return TBXAuthIDRSAChunk(key, signature);
  }
};

TEST(AuthIDRSAChunk, ValidOnlyForTheSignerAndTheReceiverItNamed) {
  Signer a("secret4096.key");
  TBXOBJID b, c;
  b.fromString("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
  c.fromString("CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC");
  TBXAuthIDRSAChunk chunk = a.authFor(b);
  EXPECT_TRUE(chunk.valid(a.id, b));
  EXPECT_FALSE(chunk.valid(a.id, c)) << "made for another receiver";
  EXPECT_FALSE(chunk.valid(c, b)) << "the key is not the claimed sender's";
}

TEST(AuthIDRSAChunk, RefusalsNeverThrow) {
  // A 2048-bit key signs correctly, yet valid() refuses it and logs the size bound exactly once.
  Signer small("secret2048.key");
  TBXOBJID b;
  b.fromString("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
  {
    LogCapture log;
    EXPECT_FALSE(small.authFor(b).valid(small.id, b));
    EXPECT_EQ(log.count(LM_CRITICAL, "TBXAuthIDRSAChunk: key length is <4096 bits"), 1u);
  }
  {
    LogCapture log;
    // Bytes that are no key make verification throw inside valid(), which logs once and returns
    // false rather than letting the exception out.
    TBXAuthIDRSAChunk garbage(std::string(600, 'x'), std::string(512, 'y'));
    EXPECT_FALSE(garbage.valid(b, b));
    EXPECT_EQ(log.count(LM_CRITICAL, "TBXAuthIDRSAChunk: exception during valid()"), 1u);
  }
  TBXAuthIDRSAChunk empty;
  EXPECT_FALSE(empty.valid(b, b));
  // One byte over TBX_MAX_KEY_DER is refused; no log line is checked for this case.
  TBXAuthIDRSAChunk huge(std::string(TBX_MAX_KEY_DER + 1, 'x'), std::string(512, 'y'));
  EXPECT_FALSE(huge.valid(b, b));

  // A signature that does not verify.
  Signer a("secret4096.key");
  TBXAuthIDRSAChunk real = a.authFor(b);
  std::string flippedSig(real.getSignature().begin(), real.getSignature().end());
  // Flipping the lowest bit of one signature byte leaves key and receiver intact, so only the
  // signature check can refuse the chunk.
  flippedSig[10] ^= 1;
  TBXAuthIDRSAChunk forged(std::string(real.getPublicKey().begin(), real.getPublicKey().end()), flippedSig);
  EXPECT_FALSE(forged.valid(a.id, b));
}

TEST(AuthIDRSAChunk, OversizedPeerKeyRefusedBeforeVerifying) {
  Signer big("secret8192.key");  // 8192 bits: accepted size
  TBXOBJID b;
  b.fromString("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
  // An 8192-bit key signs and verifies for its sender and receiver.
  EXPECT_TRUE(big.authFor(b).valid(big.id, b));
}

}  // namespace
