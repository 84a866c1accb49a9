// Encode plus decode of a PUBLISH-shaped message: service chunk, back trace of
// five hops, hop authentication, and a 64 KiB chunk of a class the decoder
// keeps raw (as a relay does with payloads it does not know).
#include <benchmark/benchmark.h>

#include "cdr.h"
#include "message.h"
#include "stream.h"
#include "syschunk.h"

namespace {

std::vector<uint8_t> publishShapedBody() {
  TBXMessage m;
  m.setDefaults();
  m.setCommand(1);
  TBXOBJID hop, key;
  hop.fromString("0102030405060708090A0B0C0D0E0F1011121314");
  key.fromString("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4");
  for (int i = 0; i < 5; ++i) {
    hop[0] = uint8_t(i);
    m.addBackTrace(hop, key);
  }
  m.addChunk(new TBXAuthIDRSAChunk(std::string(550, 'k'), std::string(512, 's')));
  TBXOutputCDR out(0x80000);
  TBXStream s(out);
  m.serial(s);
  // A payload record of a class this node does not know.
  out.writeBytes(TBX_MARKER, TBX_MARKER_SIZE);
  s.serial(std::string("TBXPayloadChunk"));
  std::vector<uint8_t> payload(64 * 1024, 0x42);
  out.writeBytes(payload.data(), payload.size());
  return out.toVector();
}

void BM_PublishShapedEncodeDecode(benchmark::State& state) {
  auto body = publishShapedBody();
  TBXOutputCDR out(0x80000);
  for (auto _ : state) {
    TBXMessage m;
    if (m.decodeChunks(body.data(), body.size()) != 0) state.SkipWithError("decode failed");
    out.clear();
    TBXStream s(out);
    m.serial(s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  state.counters["msgs_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublishShapedEncodeDecode);

void BM_GarbageBody512K(benchmark::State& state) {
  std::vector<uint8_t> body(512 * 1024);
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 131 + 7);
  for (auto _ : state) {
    TBXMessage m;
    benchmark::DoNotOptimize(m.decodeChunks(body.data(), body.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_GarbageBody512K);

}  // namespace
