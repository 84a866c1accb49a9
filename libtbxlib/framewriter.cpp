#include "framewriter.h"

#include <ace/Log_Msg.h>
#include <bzlib.h>

#include <cstring>

#include "cdr.h"
#include "stream.h"

namespace {

constexpr int kBzVerbosity = 0;
constexpr int kBzWorkFactor = 30;

// Compresses into `out` only when the result is strictly smaller than the
// input: a body that does not shrink would gain nothing and, at equal size,
// would be taken for an uncompressed one by the receiver. Answers the
// compressed size, 0 when the body should go plain, or a bzip2 error (< 0).
int compressSmaller(const uint8_t* body, size_t size, uint32_t level, uint8_t* out) {
  unsigned int outLen = static_cast<unsigned int>(size - 1);
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &outLen,
                                    const_cast<char*>(reinterpret_cast<const char*>(body)),
                                    static_cast<unsigned int>(size), static_cast<int>(level),
                                    kBzVerbosity, kBzWorkFactor);
  if (rc == BZ_OUTBUFF_FULL) return 0;
  if (rc != BZ_OK) return rc < 0 ? rc : -1;
  return static_cast<int>(outLen);
}

}  // namespace

TBXFrameWriteStatus tbxWriteFrame(const uint8_t* body, size_t size, uint32_t flags,
                                  uint32_t compressionLevel, TBXFrame& frame) {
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
  if (size > TBXP_COMPRESS_THRESHOLD) {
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
