// Throughput of the datastore scrambling: making the keystream once per file,
// the continuous generator (old version-2 files) and the cycled cipher
// (current files). Bytes per second are reported by the library as MB/s.
#include <benchmark/benchmark.h>

#include <vector>

#include "datastore_keystream.h"

namespace {

TBXOBJID benchId() {
  TBXOBJID id;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = static_cast<uint8_t>(0xC8 + 37 * i);
  return id;
}

// Seeding plus the 2048 bytes of one file: paid once per persist and per load.
void BM_CipherSetUp(benchmark::State& state) {
  const TBXOBJID id = benchId();
  for (auto _ : state) {
    TBXDatastoreCipher cipher(id);
    benchmark::DoNotOptimize(cipher.keystream().data());
  }
}
BENCHMARK(BM_CipherSetUp);

// Scrambles a body of state.range(0) bytes per iteration.
template <class Scrambler>
void scrambleBodies(benchmark::State& state, void (Scrambler::*scramble)(uint8_t*, size_t)) {
  std::vector<uint8_t> body(static_cast<size_t>(state.range(0)));
  Scrambler scrambler(benchId());
  for (auto _ : state) {
    (scrambler.*scramble)(body.data(), body.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_GeneratorXor(benchmark::State& state) {
  scrambleBodies(state, &TBXKeystreamGenerator::xorInto);
}
BENCHMARK(BM_GeneratorXor)->Arg(64 << 10)->Arg(1 << 20);

void BM_CipherApply(benchmark::State& state) { scrambleBodies(state, &TBXDatastoreCipher::apply); }
BENCHMARK(BM_CipherApply)->Arg(512)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
