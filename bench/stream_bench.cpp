// Encode and decode through the stream, each beside a plain memcpy of the same
// bytes in the same run (counter "vs_memcpy" = our time / memcpy time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "objid.h"
#include "stream.h"

namespace {

constexpr size_t kBody = 512 * 1024;

// Times all reps calls as one span and divides by reps, so a clock read costs once per span and
// not once per call.
template <class F>
double secondsPerCall(F&& f, int reps) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

// Runs `ours`, and reports how it compares with memcpy of `bytes` bytes.
template <class F>
void compareWithMemcpy(benchmark::State& state, size_t bytes, F&& ours) {
  std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
  // The framework times this loop, but vs_memcpy comes from the two 50-call timings below, e.g.
  // 2e-4 s for ours over 5e-5 s for the copy gives 4.
  for (auto _ : state) ours();
  double oursTime = secondsPerCall(ours, 50);
  double copyTime = secondsPerCall(
      [&] {
        std::memcpy(dst.data(), src.data(), bytes);
        // Without these the compiler could drop a copy whose result is never read.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
      },
      50);
  // Bytes are the caller's memcpy-equivalent size, not the encoded length, so bytes_per_second
  // matches the copy it is set beside.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["vs_memcpy"] = oursTime / copyTime;
}

void BM_EncodeBody512K(benchmark::State& state) {
  std::vector<uint8_t> body(kBody, 0x5A);
  TBXOutputCDR out(0x80000 + 64);
  compareWithMemcpy(state, kBody, [&] {
    // Clearing before each call lets the same buffer be reused without growing, so allocation
    // stays out of the timing; 0x80000 equals kBody, which leaves 64 bytes to spare.
    out.clear();
    TBXStream s(out);
    s.serial(body.data(), uint32_t(body.size()));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_EncodeBody512K);

void BM_DecodeBody512K(benchmark::State& state) {
  std::vector<uint8_t> wire(kBody, 0x5A), body(kBody);
  compareWithMemcpy(state, kBody, [&] {
    // A fresh input stream each call, so every decode reads wire from its start.
    TBXInputCDR in(wire.data(), wire.size());
    TBXStream s(in);
    s.serial(body.data(), uint32_t(body.size()));
    benchmark::DoNotOptimize(body.data());
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_DecodeBody512K);

std::vector<TBXOBJID> someIds(size_t n) {
  std::vector<TBXOBJID> ids(n);
  for (size_t i = 0; i < n; ++i) {
    // Byte b of id i is (i*31 + b*7) mod 256, e.g. id 1 byte 2 is 31 + 14 = 45.
    for (size_t b = 0; b < TBXOBJID::kSize; ++b) ids[i][b] = uint8_t(i * 31 + b * 7);
  }
  return ids;
}

void BM_Ids(benchmark::State& state) {
  auto ids = someIds(1000);
  TBXOutputCDR out(1000 * 20 + 64);
  std::vector<TBXOBJID> back(ids.size());
  // One call writes every id and then reads them all back into back; the copy it is set beside
  // moves only the raw id bytes.
  compareWithMemcpy(state, ids.size() * TBXOBJID::kSize, [&] {
    out.clear();
    TBXStream w(out);
    for (auto& id : ids) id.serial(w);
    TBXInputCDR in(out.data(), out.length());
    TBXStream r(in);
    for (auto& id : back) id.serial(r);
    benchmark::DoNotOptimize(back.data());
  });
}
BENCHMARK(BM_Ids);

void BM_Strings(benchmark::State& state) {
  std::string narrow(200, 'n');
  std::wstring wide(200, L'w');
  // Puts one character above 0xFFFF into the wide string.
  wide[100] = wchar_t(0x1F600);
  TBXOutputCDR out(4096);
  // This count only sizes the memcpy and the bytes counter.
  compareWithMemcpy(state, 4 + 201 + 4 + 2 * 203, [&] {
    out.clear();
    TBXStream w(out);
    w.serial(narrow).serial(wide);
    TBXInputCDR in(out.data(), out.length());
    TBXStream r(in);
    std::string n2;
    std::wstring w2;
    r.serial(n2).serial(w2);
    benchmark::DoNotOptimize(w2.data());
  });
}
BENCHMARK(BM_Strings);

void BM_Container5000(benchmark::State& state) {
  auto list = someIds(5000);
  std::set<TBXOBJID> ids(list.begin(), list.end());
  TBXOutputCDR out(5000 * 20 + 64);
  compareWithMemcpy(state, 4 + ids.size() * TBXOBJID::kSize, [&] {
    out.clear();
    TBXStream w(out);
    w.serialSTLiterator(ids);
    TBXInputCDR in(out.data(), out.length());
    TBXStream r(in);
    // A new set each call, so the decoded ids never land in an already filled container.
    std::set<TBXOBJID> back;
    r.serialSTLiterator(back);
    benchmark::DoNotOptimize(back.size());
  });
}
BENCHMARK(BM_Container5000);

}  // namespace
