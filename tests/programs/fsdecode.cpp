// Decodes one download in a process of its own, for tests that kill it at
// any moment and start it again: the file codec and a file sink as the
// decoder task drives them, fed from a local copy of the file and its
// redundancy blocks instead of the network.
//
//   fsdecode SOURCE FECDIR FINAL BLOCKDIR BLOCKSIZE SEED
//
// SOURCE is the shared file; FECDIR holds its redundancy blocks as block
// files named "<index>" (the block after a 4-byte header), index k and up.
// The download goes to FINAL, with its block store in BLOCKDIR. The blocks
// the codec still needs are fed in an order drawn from SEED; "block <index>"
// is printed (and flushed) before each. At the end the block store is
// purged and the sink finished, as the decoder task does, and "done" is
// printed. Exit status: 0 when the file is finished, 1 on an error (on
// standard error), 2 for bad arguments.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "FileShare/fscodec.h"
#include "FileShare/fssink.h"
#include "sha1id.h"
#include "wtext.h"

namespace {

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int run(char** argv) {
  const std::string source = argv[1], fecDir = argv[2], finalName = argv[3], blockDir = argv[4];
  const auto blockSize = uint32_t(std::strtoul(argv[5], nullptr, 10));
  const auto seed = uint32_t(std::strtoul(argv[6], nullptr, 10));
  const std::vector<uint8_t> content = readAll(source);

  TBXLDPCFileShareCodec codec;
  codec.setValues(content.size(), blockSize, 50);
  const TBXFSCodecState state = codec.getState();
  auto dataLength = [&](uint32_t i) {
    return i + 1 == state.k ? uint32_t(content.size() - uint64_t(i) * blockSize) : blockSize;
  };
  std::vector<uint32_t> crcs;
  for (uint32_t i = 0; i < state.k; ++i)
    crcs.push_back(TBXLDPCFileShareCodec::crcWord(content.data() + uint64_t(i) * blockSize, dataLength(i)));

  TBXFSFileSink sink(cast_xstring(finalName), cast_xstring(blockDir));
  if (!sink.start(content.size(), L"decoded", L"", tbxSha1Id(content.data(), content.size())))
    throw std::runtime_error("the sink does not start");
  auto finish = [&] {
    if (sink.getStatus() != TBXFSSink::SINK_FINISHED) {
      sink.purgeTmp();
      sink.setStatus(TBXFSSink::SINK_FINISHED);
    }
    if (sink.getStatus() != TBXFSSink::SINK_FINISHED) throw std::runtime_error("the sink did not finish");
    std::printf("done\n");
    return 0;
  };
  if (sink.getStatus() == TBXFSSink::SINK_FINISHED) return finish();
  if (codec.addDataToDecode(sink, 0, nullptr, crcs)) return finish();

  std::vector<uint32_t> order(state.k + state.M);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  for (uint32_t b : order) {
    if (!codec.needPacket(b)) continue;
    std::vector<uint8_t> block;
    if (b < state.k) {
      const uint8_t* from = content.data() + uint64_t(b) * blockSize;
      block.assign(from, from + dataLength(b));
    } else {
      block = readAll(fecDir + "/" + std::to_string(b));
      if (block.size() != size_t(blockSize) + 4) throw std::runtime_error("short redundancy block");
      block.erase(block.begin(), block.begin() + 4);
    }
    std::printf("block %u\n", b);
    std::fflush(stdout);
    if (codec.addDataToDecode(sink, b, block.data(), uint32_t(block.size()), crcs)) return finish();
  }
  throw std::runtime_error("every block fed, the file still incomplete");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: fsdecode SOURCE FECDIR FINAL BLOCKDIR BLOCKSIZE SEED\n");
    return 2;
  }
  try {
    return run(argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fsdecode: %s\n", e.what());
    return 1;
  }
}
