#include "framewriter.h"

#include <ace/Log_Msg.h>
#include <bzlib.h>

#include <cmath>
#include <cstring>

#include "bzbuffers.h"
#include "cdr.h"
#include "stream.h"

namespace {

// Compresses into `out` only when the result is strictly smaller than the
// input: a body that does not shrink would gain nothing and, at equal size,
// would be taken for an uncompressed one by the receiver. Answers the
// compressed size, 0 when the body should go plain, or a bzip2 error (< 0).
int compressSmaller(const uint8_t* body, size_t size, uint32_t level, uint8_t* out) {
  unsigned int outLen = static_cast<unsigned int>(size - 1);
  int rc = tbxBzCompress(body, size, static_cast<int>(level), out, &outLen);
  if (rc == BZ_OUTBUFF_FULL) return 0;
  if (rc != BZ_OK) return rc < 0 ? rc : -1;
  return static_cast<int>(outLen);
}

// Whether an order-0 model of the body's bytes (each byte coded on its own,
// by its frequency) saves at least kWorthSaving of it. Counting takes a few
// dozen microseconds where bzip2 takes tens of milliseconds to find that
// random-looking data does not shrink.
constexpr double kWorthSaving = 0.03;

bool worthCompressing(const uint8_t* body, size_t size) {
  uint32_t counts[256] = {};
  for (size_t i = 0; i < size; ++i) ++counts[body[i]];
  const double n = static_cast<double>(size);
  double bits = 0;
  for (uint32_t c : counts) {
    if (c != 0) bits -= c * std::log2(c / n);
  }
  return bits / 8 < n * (1 - kWorthSaving);
}

}  // namespace

TBXFrameWriteStatus tbxWriteFrame(const uint8_t* body, size_t size, uint32_t flags,
                                  uint32_t compressionLevel, TBXFrame& frame) {
  frame.bzip2Run = false;
  if (size == 0) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACENetSendTask: Empty message body, dropped.\n")));
    return TBXFrameWriteStatus::emptyBody;
  }
  if (size > TBXP_MAX_BODY) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACENetSendTask: Frame too big, dropped (%u bytes).\n"),
               static_cast<unsigned>(size)));
    return TBXFrameWriteStatus::tooBig;
  }

  constexpr size_t kHead = TBXNetFrameHeader::kWireSize;
  frame.bytes.resize(kHead + size);
  uint32_t wireSize = static_cast<uint32_t>(size);
  if (size > TBXP_COMPRESS_THRESHOLD && worthCompressing(body, size)) {
    frame.bzip2Run = true;
    int packed = compressSmaller(body, size, compressionLevel, frame.bytes.data() + kHead);
    if (packed < 0) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("ACENetSendTask: Unable to compress.\n")));
      return TBXFrameWriteStatus::compressFailed;
    }
    if (packed > 0) wireSize = static_cast<uint32_t>(packed);
  }
  if (wireSize == size) std::memcpy(frame.bytes.data() + kHead, body, size);
  frame.bytes.resize(kHead + wireSize);

  frame.header.version = TBXP_VERSION;
  frame.header.wireSize = wireSize;
  frame.header.plainSize = static_cast<uint32_t>(size);
  frame.header.flags = flags;
  // The header is its own CDR stream, so no padding comes before its numbers.
  TBXOutputCDR head(kHead);
  TBXStream s(head);
  frame.header.serial(s);
  std::memcpy(frame.bytes.data(), head.data(), kHead);
  return TBXFrameWriteStatus::ok;
}
