/*
 * Tests the keystream that scrambles datastore bodies. It checks known vectors, agreement with
 * Crypto++'s OldRandomPool seeded from a node id, and that output does not depend on how it is
 * consumed. TBXKeystreamGenerator produces one continuous byte run. TBXDatastoreCipher holds a
 * fixed keystream and XORs it over whole 4-byte words, keeping a word index across apply calls
 * until restart.
 */
#include "datastore_keystream.h"

#include <cryptopp/randpool.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/testutil.h"

using tbxtest::unhex;

namespace {

TBXOBJID idFromHex(const std::string& text) {
  TBXOBJID id;
  EXPECT_TRUE(id.fromString(text)) << text;
  return id;
}

std::vector<uint8_t> generated(const TBXOBJID& id, size_t n) {
  std::vector<uint8_t> out(n);
  TBXKeystreamGenerator(id).generate(out.data(), out.size());
  return out;
}

// The independent oracle: Crypto++'s old pool generator fed the same way.
std::vector<uint8_t> oracle(const TBXOBJID& id, size_t n) {
  // Every id byte after the first seeds the pool. The first byte then sets how many output bytes
  // are discarded, so id[0] = 0xC8 skips 200 bytes.
  CryptoPP::OldRandomPool pool;
  pool.IncorporateEntropy(id.data() + 1, TBXOBJID::kSize - 1);
  for (unsigned i = 0; i < id[0]; ++i) pool.GenerateByte();
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = pool.GenerateByte();
  return out;
}

// Ids covering both ends of the discard count and some arbitrary ones.
std::vector<TBXOBJID> sampleIds() {
  std::vector<TBXOBJID> ids;
  // A fixed seed keeps the sample ids identical on every run.
  std::mt19937 rng(20240611);
  // The first bytes cover discard counts of 0, 1 and 255, plus values between them.
  for (int first : {0x00, 0x01, 0x3F, 0x40, 0x7F, 0xC8, 0xFE, 0xFF}) {
    TBXOBJID id;
    for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = static_cast<uint8_t>(rng());
    id[0] = static_cast<uint8_t>(first);
    ids.push_back(id);
  }
  ids.push_back(TBXOBJID::Null);
  TBXOBJID zero;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) zero[i] = 0;
  ids.push_back(zero);
  return ids;
}

}  // namespace

TEST(DatastoreKeystream, MatchesKnownVectors) {
  struct Vector {
    const char* id;
    size_t offset;
    const char* bytes;
  };
  const Vector vectors[] = {
      {"000102030405060708090A0B0C0D0E0F10111213", 0, "6BEE1E53DC05EDA64E5A71F26904F2FE"},
      {"000102030405060708090A0B0C0D0E0F10111213", 2032, "E37762BF8249A6D0D4272BE532B14E77"},
      {"C8ED12375C81A6CBF0153A5F84A9CEF3183D6287", 0, "0093E48B1DDEE1ED2EF2041908DCED02"},
  };
  for (const auto& v : vectors) {
    const TBXDatastoreCipher cipher(idFromHex(v.id));
    const auto& ks = cipher.keystream();
    // Takes 16 keystream bytes starting at the vector's offset.
    const std::vector<uint8_t> got(ks.begin() + v.offset, ks.begin() + v.offset + 16);
    EXPECT_EQ(got, unhex(v.bytes)) << v.id << " at " << v.offset;
  }
}

TEST(DatastoreKeystream, AgreesWithOldPoolGenerator) {
  for (const auto& id : sampleIds()) {
    const TBXDatastoreCipher cipher(id);
    // The cipher's whole fixed keystream must equal the first bytes of the oracle run.
    const std::vector<uint8_t> ks(cipher.keystream().begin(), cipher.keystream().end());
    EXPECT_EQ(ks, oracle(id, ks.size())) << id;
    // A long continuous run, as old version-2 files use: many stirs deep.
    EXPECT_EQ(generated(id, 20000), oracle(id, 20000)) << id;
  }
}

TEST(DatastoreKeystream, OutputDoesNotDependOnHowItIsTaken) {
  const TBXOBJID id = sampleIds()[5];
  const std::vector<uint8_t> whole = generated(id, 3000);

  TBXKeystreamGenerator byBytes(id);
  std::vector<uint8_t> bytes(whole.size());
  for (auto& b : bytes) b = byBytes.nextByte();
  EXPECT_EQ(bytes, whole);

  // Uneven pieces that straddle the stir boundaries.
  TBXKeystreamGenerator inPieces(id);
  std::vector<uint8_t> pieces(whole.size());
  size_t at = 0;
  // Piece lengths run 1, 4, 13, 40, 121, 364 and 1093, which sum to 1636. The next length, 3280,
  // is clipped to the remaining 1364 bytes.
  for (size_t len = 1; at < pieces.size(); len = len * 3 + 1) {
    const size_t n = std::min(len, pieces.size() - at);
    inPieces.generate(pieces.data() + at, n);
    at += n;
  }
  EXPECT_EQ(pieces, whole);

  std::vector<uint8_t> body(whole.size(), 0x5A);
  // xorInto XORs the same stream into existing bytes, so every byte must come out as 0x5A ^
  // whole[i].
  TBXKeystreamGenerator(id).xorInto(body.data(), body.size());
  for (size_t i = 0; i < body.size(); ++i) ASSERT_EQ(body[i], uint8_t(0x5A ^ whole[i])) << i;
}

TEST(DatastoreKeystream, EveryIdByteMatters) {
  const TBXOBJID base = sampleIds()[3];
  const auto reference = TBXDatastoreCipher(base).keystream();
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) {
    TBXOBJID other = base;
    // Flipping the low bit of any byte must change the keystream. This includes byte 0, which in
    // the oracle only sets the discard count.
    other[i] ^= 0x01;
    EXPECT_NE(TBXDatastoreCipher(other).keystream(), reference) << "byte " << i;
  }
}

TEST(DatastoreCipher, CyclesTheKeystreamOverWholeWords) {
  const TBXOBJID id = sampleIds()[2];
  TBXDatastoreCipher cipher(id);
  const auto& ks = cipher.keystream();
  // Longer than two keystream cycles, with 3 bytes that do not fill a word.
  std::vector<uint8_t> body(2 * TBXDatastoreCipher::kKeystreamSize + 904 + 3);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::vector<uint8_t> plain = body;
  cipher.apply(body.data(), body.size());
  // The length is rounded down to a multiple of 4. Inside that range byte i takes keystream byte i
  // mod the keystream size, and the 3 trailing bytes are left plain.
  const size_t whole = body.size() / 4 * 4;
  for (size_t i = 0; i < whole; ++i) {
    ASSERT_EQ(body[i], uint8_t(plain[i] ^ ks[i % ks.size()])) << i;
  }
  for (size_t i = whole; i < body.size(); ++i) EXPECT_EQ(body[i], plain[i]) << i;

  // restart returns to word 0, so a second apply undoes the first, since XOR is its own inverse.
  cipher.restart();
  cipher.apply(body.data(), body.size());
  EXPECT_EQ(body, plain);
}

TEST(DatastoreCipher, WordIndexRunsOnFromRecordToRecord) {
  const TBXOBJID id = sampleIds()[7];
  std::vector<uint8_t> body(6000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i ^ (i >> 8));

  std::vector<uint8_t> inOneGo = body;
  TBXDatastoreCipher(id).apply(inOneGo.data(), inOneGo.size());

  // Records of multiples of 8 bytes, scrambled one by one as the writer does.
  std::vector<uint8_t> byRecord = body;
  TBXDatastoreCipher cipher(id);
  // The sizes sum to 6000, and each is a multiple of 8, so the word index continues exactly as in
  // one call.
  const size_t recordSizes[] = {8, 40, 1000, 2048, 16, 2880, 8};
  size_t at = 0;
  for (size_t n : recordSizes) {
    cipher.apply(byRecord.data() + at, n);
    at += n;
  }
  ASSERT_EQ(at, body.size());
  EXPECT_EQ(byRecord, inOneGo);
}

TEST(DatastoreCipher, BodiesShorterThanAWordAreLeftAlone) {
  TBXDatastoreCipher cipher(sampleIds()[0]);
  for (size_t n = 0; n < 4; ++n) {
    std::vector<uint8_t> body(n, 0xA5);
    cipher.apply(body.data(), body.size());
    EXPECT_EQ(body, std::vector<uint8_t>(n, 0xA5));
  }
  // Nothing was consumed: the next word still takes keystream word 0.
  uint8_t word[4] = {0, 0, 0, 0};
  // Checks that the four zero bytes now equal keystream bytes 0 to 3.
  cipher.apply(word, sizeof word);
  EXPECT_TRUE(std::equal(word, word + 4, cipher.keystream().begin()));
}
