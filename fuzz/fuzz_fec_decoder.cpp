// The FEC decoder on arbitrary codec states and block sequences: a 24-byte
// codec state, then blocks, each a little-endian u32 index, a u16 length and
// that many bytes. A state is either refused or decodes whatever blocks come,
// in memory for any valid state and through the file codec into a sink for
// small files; a block the codec cannot take is refused with an exception.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileShare/fscodec.h"
#include "FileShare/fssink.h"
#include "FileShare/ldpcsession.h"
#include "wtext.h"

namespace {

struct Block {
  uint32_t index;
  std::vector<uint8_t> bytes;
};

std::vector<Block> readBlocks(const uint8_t* p, size_t n) {
  std::vector<Block> out;
  while (n >= 6 && out.size() < 256) {
    Block b;
    b.index = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    size_t len = size_t(p[4]) | size_t(p[5]) << 8;
    p += 6;
    n -= 6;
    len = std::min(len, n);
    b.bytes.assign(p, p + len);
    p += len;
    n -= len;
    out.push_back(std::move(b));
  }
  return out;
}

// Kept for the whole run (never destroyed, so the exit handler can still
// read it) and removed at exit.
const std::string& workDir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/tbx_fuzz_fec_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    auto* path = new std::string(d);
    std::atexit([] { std::filesystem::remove_all(workDir()); });
    return path;
  }();
  return *dir;
}

// The matrix and the peeling on packets of a few bytes: any valid state.
void decodeInMemory(const TBXFSCodecState& s, const std::vector<Block>& blocks) {
  constexpr int32_t kPacket = 16;
  LDPCFecSession dec;
  if (dec.InitSession(int32_t(s.k), int32_t(s.M), kPacket, LDPCFecSession::FLAG_DECODER, int32_t(s.d), 2004,
                      TypeSTAIRS) != 0)
    std::abort();  // a validated state always builds a session
  std::vector<uint8_t> dest(size_t(s.k) * kPacket);
  dec.SetCallbackFunctions([](int32_t size, int32_t i, void* ctx) -> void* {
    return static_cast<uint8_t*>(ctx) + size_t(size) * size_t(i);
  });
  std::vector<void*> table(s.k, nullptr);
  for (const Block& b : blocks) {
    uint8_t packet[kPacket] = {};
    if (!b.bytes.empty()) std::memcpy(packet, b.bytes.data(), std::min(b.bytes.size(), sizeof packet));
    try {
      dec.DecodeFecStep(table.data(), packet, int32_t(b.index), true, dest.data());
    } catch (const std::out_of_range&) {
      if (uint64_t(b.index) < uint64_t(s.k) + s.M) std::abort();
    }
  }
  dec.IsDecodingComplete(table.data());
}

// The file codec into a sink's temporary file, for files small enough to
// write on every input.
void decodeIntoSink(const std::string& state, const TBXFSCodecState& s, const std::vector<Block>& blocks) {
  if (uint64_t(s.k) * s.blockSize > 64 * 1024) return;
  TBXLDPCFileShareCodec codec;
  std::istringstream in(state);
  if (!codec.loadState(in)) std::abort();
  TBXFSFileSink sink(cast_xstring(workDir() + "/file"), cast_xstring(workDir() + "/blocks"));
  if (!sink.start(s.fileSize, L"file", L"", TBXOBJID())) std::abort();
  const std::vector<uint32_t> crcs(s.k, 0);
  for (const Block& b : blocks) {
    try {
      if (codec.addDataToDecode(sink, b.index, b.bytes.data(), uint32_t(b.bytes.size()), crcs)) break;
    } catch (const std::exception&) {
      // Refused blocks and a result that fails its checks end here.
    }
  }
  sink.reset();
  sink.purgeTmp();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < TBXFSCodecState::kSize) return 0;
  const TBXFSCodecState s = TBXFSCodecState::fromBytes(data);
  try {
    s.validate();
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const std::vector<Block> blocks = readBlocks(data + TBXFSCodecState::kSize, size - TBXFSCodecState::kSize);
  decodeInMemory(s, blocks);
  decodeIntoSink(std::string(reinterpret_cast<const char*>(data), TBXFSCodecState::kSize), s, blocks);
  return 0;
}
