// A retrieved album's description arrives from whichever node published it.
// Arbitrary bytes are read as one; what reads must write to a text that
// reads to the same album and writes to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "publishedalbum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TBXPublishedAlbum album;
  if (!album.read(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  const std::string written = album.write();
  TBXPublishedAlbum again;
  if (!again.read(written) || again.write() != written || again.photos.size() != album.photos.size() ||
      again.name != album.name)
    std::abort();
  return 0;
}
