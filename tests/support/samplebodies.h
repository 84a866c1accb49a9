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
  // Names, markers and small numbers repeat; identifiers (here 8 random hex
  // digits each) do not, as in encoded chunk lists.
  static const char* const kWords[] = {"@TBXMARK", "TBXServiceDefChunk", "TamberixSystem1.0",
                                       "TBXBackTraceChunk2", "PUBLISH", "\x01\x00\x00", nullptr};
  constexpr size_t kCount = sizeof kWords / sizeof kWords[0];
  std::mt19937 rng(seed);
  std::vector<uint8_t> body;
  body.reserve(size);
  while (body.size() < size) {
    const char* chosen = kWords[rng() % kCount];
    std::string word;
    if (chosen) {
      word = chosen;
    } else {
      for (int i = 0; i < 8; ++i) word += "0123456789ABCDEF"[rng() % 16];
    }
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
