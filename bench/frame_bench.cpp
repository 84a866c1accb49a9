// Framing throughput: a body framed by the writer and read back by a
// connection's reader in the reads a socket would make, for 64 KiB and
// 512 KiB bodies that bzip2 shrinks (text-like) or cannot shrink (random).
// bytes_per_second counts plain body bytes; "wire_ratio" is wire / plain.
#include <benchmark/benchmark.h>

#include <ace/Log_Msg.h>

#include <cstdint>
#include <vector>

#include "framereader.h"
#include "framewriter.h"
#include "tests/support/samplebodies.h"

namespace {

constexpr uint32_t kLevel = 3;  // the default compression level

std::vector<uint8_t> bodyFor(const benchmark::State& st) {
  const size_t size = static_cast<size_t>(st.range(0)) * 1024;
  return st.range(1) ? tbxtest::compressibleBody(size) : tbxtest::randomBody(size);
}

void label(benchmark::State& st, const TBXFrame& f) {
  st.SetLabel(st.range(1) ? "compressible" : "random");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * f.header.plainSize);
  st.counters["wire_ratio"] = double(f.header.wireSize) / f.header.plainSize;
}

// Feeds a frame as the connection does: what the reader asks, 4 KiB at most.
int readFrame(TBXTBXPState& reader, const TBXFrame& f, const TBXFrameSink& sink) {
  int frames = 0;
  for (size_t at = 0; at < f.bytes.size();) {
    size_t n = std::min<size_t>(reader.wanted(), f.bytes.size() - at);
    if (reader.feed(f.bytes.data() + at, n, sink) == TBXP_FRAME) ++frames;
    at += n;
  }
  return frames;
}

const TBXFrameSink kSink = [](TBXTBXPState&, const uint8_t* body, uint32_t) {
  benchmark::DoNotOptimize(body);
  return TBXP_FRAME;
};

void BM_FrameWrite(benchmark::State& st) {
  const auto body = bodyFor(st);
  TBXFrame f;
  for (auto _ : st) {
    if (tbxWriteFrame(body.data(), body.size(), 0, kLevel, f) != TBXFrameWriteStatus::ok) {
      st.SkipWithError("write failed");
    }
    benchmark::DoNotOptimize(f.bytes.data());
  }
  label(st, f);
}

void BM_FrameRead(benchmark::State& st) {
  const auto body = bodyFor(st);
  TBXFrame f;
  tbxWriteFrame(body.data(), body.size(), 0, kLevel, f);
  TBXTBXPState reader;
  for (auto _ : st) {
    if (readFrame(reader, f, kSink) != 1) st.SkipWithError("read failed");
  }
  label(st, f);
}

void BM_FrameWriteRead(benchmark::State& st) {
  const auto body = bodyFor(st);
  TBXFrame f;
  TBXTBXPState reader;
  for (auto _ : st) {
    tbxWriteFrame(body.data(), body.size(), 0, kLevel, f);
    if (readFrame(reader, f, kSink) != 1) st.SkipWithError("round trip failed");
  }
  label(st, f);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t kib : {64, 512}) {
    for (int64_t compressible : {1, 0}) b->Args({kib, compressible});
  }
  b->ArgNames({"KiB", "text"})->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_FrameWrite)->Apply(sizes);
BENCHMARK(BM_FrameRead)->Apply(sizes);
BENCHMARK(BM_FrameWriteRead)->Apply(sizes);
