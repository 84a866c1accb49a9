// The file-sharing state file readers on arbitrary contents: the first byte
// picks the file (shared directories, shared files, downloads), the rest is
// its content. What a reader keeps must write back into bytes it reads again
// into the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FileShare/fsstatefile.h"

namespace {

// Views the string's characters as bytes so that an encoding can be fed straight back to a
// decoder; the pointer is valid only while the string lives.
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a selector byte, size - 1 would wrap around, so an empty input is skipped.
  if (size == 0) return 0;
  const uint8_t* content = data + 1;
  const size_t n = size - 1;
  // Every byte value picks a reader through the modulo; for example, 0x05 leaves 2 and goes to the
  // downloads branch.
  switch (data[0] % 3) {
    case 0: {
      // This decoder reports no refusal, so every content is round-tripped, even one that yields
      // no records.
      const auto dirs = tbxfsstate::decodeSharedDirs(content, n);
      const std::string again = tbxfsstate::encodeSharedDirs(dirs);
      const auto back = tbxfsstate::decodeSharedDirs(bytesOf(again), again.size());
      if (back.size() != dirs.size()) std::abort();
      for (size_t i = 0; i < dirs.size(); ++i)
        if (back[i].path != dirs[i].path || back[i].recursive != dirs[i].recursive) std::abort();
      break;
    }
    case 1: {
      std::vector<TBXSharedFileRecord> files, back;
      // A refused content ends the run here, but an encoding this same code produced must always
      // decode, so a refusal of it aborts.
      if (!tbxfsstate::decodeSharedFiles(content, n, files)) break;
      const std::string again = tbxfsstate::encodeSharedFiles(files);
      if (!tbxfsstate::decodeSharedFiles(bytesOf(again), again.size(), back) || back.size() != files.size())
        std::abort();
      for (size_t i = 0; i < files.size(); ++i)
        if (back[i].path != files[i].path || back[i].fileId != files[i].fileId || back[i].fileTime != files[i].fileTime)
          std::abort();
      break;
    }
    default: {
      std::vector<TBXPersistedDownloadRecord> downloads, back;
      if (!tbxfsstate::decodeDownloads(content, n, downloads)) break;
      const std::string again = tbxfsstate::encodeDownloads(downloads);
      if (!tbxfsstate::decodeDownloads(bytesOf(again), again.size(), back) || back.size() != downloads.size())
        std::abort();
      // Only these four fields are compared, so any other field of a download record may differ
      // after the round trip without a failure.
      for (size_t i = 0; i < downloads.size(); ++i)
        if (back[i].finalName != downloads[i].finalName || back[i].fileId != downloads[i].fileId ||
            back[i].blockTimeout != downloads[i].blockTimeout || back[i].retryDelay != downloads[i].retryDelay)
          std::abort();
      break;
    }
  }
  return 0;
}
