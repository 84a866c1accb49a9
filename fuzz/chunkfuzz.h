// What the chunk fuzz targets share: quiet logs, and reading a chunk's fields
// (what follows the marker and class name) the way the message decoder does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include <ace/Log_Msg.h>

#include "cdr.h"
#include "stream.h"

inline void fuzzQuietLogs() {
  static bool quiet = [] {
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    return true;
  }();
  (void)quiet;
}

// False when the chunk refuses the bytes; a chunk that accepts bytes it ran
// short of is a fault.
template <class Chunk>
bool fuzzDecodeFields(Chunk& chunk, const uint8_t* data, size_t size) {
  TBXInputCDR in(data, size);
  TBXStream s(in);
  try {
    chunk.serial(s);
  } catch (const std::exception&) {
    return false;
  }
  if (!s.good()) __builtin_trap();
  return true;
}
