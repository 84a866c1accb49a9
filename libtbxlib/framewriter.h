// Framing of one serialised message for the wire: "TBXP", the four header
// numbers, then the body, bzip2-compressed when that pays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frameheader.h"

enum class TBXFrameWriteStatus {
  ok,
  emptyBody,       // nothing to send: a receiver refuses a size of 0
  tooBig,          // body above TBXP_MAX_BODY
  compressFailed,  // bzip2 refused (for instance a block size outside 1..9)
};

struct TBXFrame {
  TBXNetFrameHeader header;    // as written
  std::vector<uint8_t> bytes;  // the TBXNetFrameHeader::kWireSize header bytes, then the body
  bool bzip2Run = false;       // the last call ran bzip2 on the body (whatever came of it)
};

// Frames `size` bytes of encoded message. A body above TBXP_COMPRESS_THRESHOLD
// is compressed with bzip2 (block size compressionLevel, verbosity 0, work
// factor 30), but sent as it is when compression does not make it smaller, so
// wireSize differs from plainSize exactly when the body is compressed. A body
// whose bytes look random (their frequencies alone promise under 3 % saving)
// is sent as it is without trying bzip2. Any
// status but ok is logged at LM_CRITICAL and leaves `frame` unspecified; the
// caller drops the message. `frame`'s buffer is reused across calls.
TBXFrameWriteStatus tbxWriteFrame(const uint8_t* body, size_t size, uint32_t flags,
                                  uint32_t compressionLevel, TBXFrame& frame);
