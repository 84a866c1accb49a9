// Message bodies for frame tests: text-like bytes that bzip2 shrinks well, and
// random bytes that it cannot shrink. Both are fixed by their seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tbxtest {

inline std::vector<uint8_t> compressibleBody(size_t size, uint32_t seed = 1) {
  static const char* const kWords[] = {"@TBXMARK", "TBXServiceDefChunk", "TamberixSystem1.0",
                                       "TBXBackTraceChunk2", "PUBLISH", "3F2A9C01", "\x01\x00\x00"};
  std::mt19937 rng(seed);
  std::vector<uint8_t> body;
  body.reserve(size);
  while (body.size() < size) {
    const std::string word = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    for (char c : word) {
      if (body.size() == size) break;
      body.push_back(static_cast<uint8_t>(c));
    }
  }
  return body;
}

inline std::vector<uint8_t> randomBody(size_t size, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> body(size);
  for (auto& b : body) b = static_cast<uint8_t>(rng());
  return body;
}

}  // namespace tbxtest
