// Block files come back from disk, where anything may have happened to them
// (and a download's store directory is chosen by a client). Arbitrary bytes
// are checked as a block file in memory, and read through a store from a
// file on disk; a file that passes must re-encode to its own bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "FileShare/blockfile.h"
#include "FileShare/fsblockchunks.h"
#include "FileShare/fsbstore.h"
#include "wtext.h"

namespace {

const TBXOBJID kFileId = [] {
  TBXOBJID id;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = static_cast<uint8_t>(i * 7);
  return id;
}();

void checkInMemory(const uint8_t* data, size_t size) {
  tbxblockfile::Layout layout;
  if (tbxblockfile::parse(data, size, layout) != tbxblockfile::Status::ok) return;
  if (layout.dataOffset + layout.length > size || layout.length > tbxblockfile::kMaxData) std::abort();
  if (layout.flags > 3) return;  // other bits are not written back
  std::string plain(reinterpret_cast<const char*>(data) + layout.dataOffset, layout.length);
  if (layout.enciphered())
    tbxblockfile::decipher(kFileId, reinterpret_cast<uint8_t*>(&plain[0]), plain.size());
  const std::string again =
      tbxblockfile::encode(kFileId, reinterpret_cast<const uint8_t*>(plain.data()), layout.length,
                           layout.checked(), layout.enciphered());
  if (again.size() != layout.dataOffset + layout.length ||
      std::memcmp(again.data(), data, again.size()) != 0)
    std::abort();
}

void checkThroughAStore(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fuzz_block_file.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) std::abort();
    return std::string(made);
  }();
  TBXFSBlockStore store(cast_xstring(dir), true, true);
  if (!store.initBlockStore()) std::abort();
  const std::string path = tbxNarrow(store.getFileName(kFileId, 3));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  uint32_t length = 0, flags = 0;
  store.getInputStream(kFileId, 3, length, flags);
  auto chunk = store.getDataBlock(kFileId, 3);
  if (chunk && chunk->getLen() > tbxblockfile::kMaxData) std::abort();
  store.inStore(kFileId, 3);
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkInMemory(data, size);
  checkThroughAStore(data, size);
  return 0;
}
