// LAN announcements arrive from anyone on the segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "landatagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto a = decodeLanDatagram(data, size);
  if (!a) return 0;
  if (size < kTBXLanDatagramSize || a->tcpPort == 0 || a->id.isNull()) std::abort();
  // What was read must encode back to the same announcement (magic's sixth byte aside).
  TBXLanDatagram again = encodeLanDatagram(a->id, a->tcpPort);
  for (size_t i = 0; i < kTBXLanDatagramSize; ++i) {
    if (i != 5 && again[i] != data[i]) std::abort();
  }
  return 0;
}
