#include "FileShare/blockfile.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <immintrin.h>

#include <cstring>

namespace tbxblockfile {

namespace {

constexpr size_t kKeySize = CryptoPP::AES::DEFAULT_KEYLENGTH;
static_assert(kKeySize == 16 && kKeySize <= TBXOBJID::kSize);

uint32_t readLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t readBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void appendLE32(std::string& out, uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void appendBE32(std::string& out, uint32_t v) {
  for (unsigned i = 4; i-- > 0;) out.push_back(static_cast<char>(v >> (8 * i)));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What `steps` 32-byte steps add to Adler-32's sums: the byte sums of each
// step, the sums of the steps before it (each of which the later steps count
// again in b) and the bytes weighted by how many times b counts them.
struct StepSums {
  uint64_t sums = 0, prior = 0, weighted = 0;
};

StepSums stepsSse2(const uint8_t* data, size_t steps) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i w0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
  const __m128i w1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i w2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i w3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  __m128i sums = zero, prior = zero, weighted = zero;
  for (size_t k = 0; k < steps; ++k, data += 32) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16));
    prior = _mm_add_epi32(prior, sums);
    sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_sad_epu8(v0, zero), _mm_sad_epu8(v1, zero)));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v0, zero), w0));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v0, zero), w1));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v1, zero), w2));
    weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v1, zero), w3));
  }
  auto total = [](__m128i v) {
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
    return uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  };
  return {total(sums), total(prior), total(weighted)};
}

// The same a step per 32-byte vector: maddubs weighs the bytes (unsigned)
// by 32..1 (signed) into 16-bit pairs, at most 255 * 63, and madd adds the
// pairs into 32-bit lanes.
__attribute__((target("avx2"))) StepSums stepsAvx2(const uint8_t* data, size_t steps) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i sums = zero, prior = zero, weighted = zero;
  for (size_t k = 0; k < steps; ++k, data += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    prior = _mm256_add_epi32(prior, sums);
    sums = _mm256_add_epi32(sums, _mm256_sad_epu8(v, zero));
    weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
  }
  // (A lambda would not be compiled for AVX2.)
  uint32_t lanes[3][8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[0]), sums);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[1]), prior);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[2]), weighted);
  uint64_t total[3] = {0, 0, 0};
  for (int j = 0; j < 3; ++j)
    for (uint32_t x : lanes[j]) total[j] += x;
  return {total[0], total[1], total[2]};
}

}  // namespace

// Adler-32 over runs of at most kNmax bytes (reduced once per run), their
// 32-byte steps through AVX2 where the processor has it, else SSE2.
uint32_t adler32(const uint8_t* data, size_t n) {
  static StepSums (*const stepSums)(const uint8_t*, size_t) =
      __builtin_cpu_supports("avx2") ? stepsAvx2 : stepsSse2;
  constexpr uint32_t kBase = 65521;
  constexpr size_t kNmax = 5536;  // a multiple of 32
  uint32_t a = 1, b = 0;
  while (n > 0) {
    size_t run = n < kNmax ? n : kNmax;
    n -= run;
    const size_t steps = run / 32;
    if (steps > 0) {
      const StepSums s = stepSums(data, steps);
      b = static_cast<uint32_t>((b + 32 * steps * uint64_t{a} + 32 * s.prior + s.weighted) % kBase);
      a = static_cast<uint32_t>((a + s.sums) % kBase);
      data += steps * 32;
      run -= steps * 32;
    }
    while (run-- > 0) {
      a += *data++;
      b += a;
    }
    a %= kBase;
    b %= kBase;
  }
  return b << 16 | a;
}

// Key and IV are both the first 16 bytes of the file id; CFB with full-block
// feedback keeps the stored data exactly as long as the plain data.
void encipher(const TBXOBJID& fileId, uint8_t* data, size_t n) {
  CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption aes(fileId.data(), kKeySize, fileId.data());
  aes.ProcessData(data, data, n);
}

void decipher(const TBXOBJID& fileId, uint8_t* data, size_t n) {
  CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption aes(fileId.data(), kKeySize, fileId.data());
  aes.ProcessData(data, data, n);
}

std::string encode(const TBXOBJID& fileId, const uint8_t* data, uint32_t length, bool checksum,
                   bool encrypt) {
  std::string out;
  out.reserve(kCheckedHeaderSize + length);
  appendLE32(out, (checksum ? 0 : kFlagUnchecked) | (encrypt ? kFlagEnciphered : 0));
  const size_t header = checksum ? kCheckedHeaderSize : kFlagsSize;
  out.resize(header);
  out.append(reinterpret_cast<const char*>(data), length);
  uint8_t* stored = reinterpret_cast<uint8_t*>(out.data()) + header;
  if (encrypt) encipher(fileId, stored, length);
  if (checksum) {
    std::string fields;
    appendBE32(fields, adler32(stored, length));
    appendLE32(fields, length);
    out.replace(kFlagsSize, fields.size(), fields);
  }
  return out;
}

Status parseHeader(const uint8_t* head, uint64_t fileSize, Layout& out) {
  out = Layout{};
  if (fileSize < kFlagsSize) return Status::tooShort;
  out.flags = readLE32(head);
  if (!out.checked()) {
    if (fileSize - kFlagsSize > kMaxData) return Status::tooLong;
    out.dataOffset = kFlagsSize;
    out.length = static_cast<uint32_t>(fileSize - kFlagsSize);
    return Status::ok;
  }
  if (fileSize < kCheckedHeaderSize) return Status::tooShort;
  out.checksum = readBE32(head + 4);
  out.length = readLE32(head + 8);
  out.dataOffset = kCheckedHeaderSize;
  if (out.length > kMaxData) return Status::tooLong;
  if (fileSize - kCheckedHeaderSize < out.length) return Status::tooShort;
  return Status::ok;
}

Status parse(const uint8_t* file, size_t size, Layout& out) {
  Status s = parseHeader(file, size, out);
  if (s != Status::ok || !out.checked()) return s;
  return adler32(file + out.dataOffset, out.length) == out.checksum ? Status::ok
                                                                      : Status::badChecksum;
}

const char* statusText(Status s) {
  switch (s) {
    case Status::ok:
      return "ok";
    case Status::tooShort:
      return "shorter than its header says";
    case Status::tooLong:
      return "longer than a block";
    case Status::badChecksum:
      return "checksum mismatch";
  }
  return "?";
}

std::string fileName(const TBXOBJID& blockKey) {
  return blockKey.toString() + std::string(kSuffix);
}

bool parseFileName(std::string_view name, TBXOBJID& blockKey) {
  if (name.size() != 2 * TBXOBJID::kSize + kSuffix.size()) return false;
  if (name.substr(2 * TBXOBJID::kSize) != kSuffix) return false;
  for (size_t i = 0; i < 2 * TBXOBJID::kSize; ++i)
    if (hexValue(name[i]) < 0) return false;
  return blockKey.fromString(name.substr(0, 2 * TBXOBJID::kSize));
}

}  // namespace tbxblockfile
