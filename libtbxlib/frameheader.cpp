/*
 * Serialises a frame header in field order (version, wire size, plain size, flags), adding the
 * magic bytes only when writing.
 */
#include "frameheader.h"

#include "stream.h"

TBXStream& TBXNetFrameHeader::serial(TBXStream& s) {
  if (s.isWriting()) {
    for (char c : kMagic) {
      uint8_t b = static_cast<uint8_t>(c);
      s.serial(b);
    }
  }
  return s.serial(version).serial(wireSize).serial(plainSize).serial(flags);
}
