// The fixed header in front of every frame body.
#pragma once

#include <cstdint>

class TBXStream;

inline constexpr uint32_t TBXP_FLAG_BIDIR = 1;
// Version written; readers take 10 to 12.
inline constexpr uint32_t TBXP_VERSION = 11;
inline constexpr uint32_t TBXP_MIN_VERSION = 10;
inline constexpr uint32_t TBXP_MAX_VERSION = 12;
// Largest body, before and after compression.
inline constexpr uint32_t TBXP_MAX_BODY = 0x80000;
// Bodies up to this size travel uncompressed.
inline constexpr uint32_t TBXP_COMPRESS_THRESHOLD = 2048;

struct TBXNetFrameHeader {
  static constexpr char kMagic[4] = {'T', 'B', 'X', 'P'};
  // Magic plus the four numbers, as written.
  static constexpr uint32_t kWireSize = 20;

  uint32_t version = 0;
  uint32_t wireSize = 0;   // body bytes on the wire
  uint32_t plainSize = 0;  // body bytes before compression
  uint32_t flags = 0;

  // Writing emits "TBXP" then the four numbers; reading takes only the four
  // numbers, because the frame reader consumes and checks the magic itself.
  TBXStream& serial(TBXStream& s);
};
