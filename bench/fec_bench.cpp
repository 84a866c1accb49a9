// The FEC codec at k = 1000 blocks of 256 KiB (250 MiB of source data) with
// M = 500 redundancy blocks, the code rate 2/3 the file codec uses: encoding
// and decoding with 10 % of the blocks lost, in memory and through the file
// codec from the page cache (and through files with every data block in
// order, none lost), beside memcpy of the same bytes and a XOR of one block
// (the limit of every XOR the codec does); the matrix build at k = 5000.
// Times are the benchmark thread's CPU time, except for the file decodes:
// they hash the file on a second thread beside the decoder, so their time is
// wall time (measure them on idle cores), with the decoding thread's own
// speed and the processor time of the whole process per GB printed beside
// it. The summary at the end prints throughput per core, the ratios to
// memcpy, the decoding inefficiency and the decoder's peak memory.
//
// Goals: encode >= 2 GB/s of source data per core, decode >= 1 GB/s,
// inefficiency <= 1.08 at k = 1000; through files, at least half the speed
// in memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FileShare/fsbstore.h"
#include "FileShare/fscodec.h"
#include "FileShare/fssink.h"
#include "FileShare/ldpcsession.h"
#include "FileShare/xorblock.h"
#include "sha1id.h"
#include "wtext.h"

namespace {

constexpr int kK = 1000;
constexpr int kM = 500;
constexpr int kD = 3;
constexpr int kB = 256 * 1024;
constexpr size_t kSourceBytes = size_t(kK) * kB;

struct Data {
  std::vector<uint8_t> source;  // k blocks back to back
  std::vector<uint8_t> fec;     // M blocks back to back
  uint8_t* block(int i) { return i < kK ? &source[size_t(i) * kB] : &fec[size_t(i - kK) * kB]; }
};

bool buildFec(Data& d);

// The source and its FEC blocks, built once.
Data& data() {
  static Data* d = [] {
    auto* x = new Data;
    x->source.resize(kSourceBytes);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < kSourceBytes; i += 8) {
      const uint64_t v = rng();
      std::memcpy(&x->source[i], &v, 8);
    }
    x->fec.resize(size_t(kM) * kB);
    buildFec(*x);
    return x;
  }();
  return *d;
}

// Every FEC block of `d` built in place; false when one fails.
bool buildFec(Data& d) {
  LDPCFecSession enc;
  enc.InitSession(kK, kM, kB, LDPCFecSession::FLAG_CODER, kD, 2004, TypeSTAIRS);
  std::vector<void*> table(size_t(kK + kM));
  for (int i = 0; i < kK + kM; ++i) table[size_t(i)] = d.block(i);
  for (int j = 0; j < kM; ++j)
    if (enc.BuildFecPacket(table.data(), j, d.block(kK + j), nullptr) != 0) return false;
  return true;
}

// All blocks in a random order with 10 % of them lost.
std::vector<int> arrivalWithLoss(unsigned seed) {
  std::vector<int> order(size_t(kK + kM));
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 rng(seed);
  std::shuffle(order.begin(), order.end(), rng);
  order.resize(order.size() * 9 / 10);
  return order;
}

// Wall time, processor time of the whole process and of the benchmark's
// thread, per run.
struct Times {
  double wall = 0, process = 0, thread = 0;
};

struct Means {
  double memcpy = 0, xorBlock = 0, encode = 0, decode = 0, fileEncode = 0, matrix = 0;
  Times fileDecode, fileDecodeInOrder;
  double inefficiency = 0, peakDecodeMiB = 0;
} means;

double seconds(clockid_t clock) {
  timespec ts;
  ::clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// What a benchmark's time is: the CPU time of this thread, kernel time (page
// faults, mappings) included, gives figures per core that other work on a
// shared machine does not distort; work spread over threads needs wall time.
enum class Measure { threadCpu, wall };

// Accumulates time between resume() and pause(), so that an iteration's
// setup stays out of the figure.
struct Stopwatch {
  Times total, since;
  void resume() { since = now(); }
  void pause() {
    const Times t = now();
    total.wall += t.wall - since.wall;
    total.process += t.process - since.process;
    total.thread += t.thread - since.thread;
  }
  static Times now() {
    return {seconds(CLOCK_MONOTONIC), seconds(CLOCK_PROCESS_CPUTIME_ID), seconds(CLOCK_THREAD_CPUTIME_ID)};
  }
};

// Runs fn(state, watch) once per iteration, timed by a Stopwatch that fn may
// pause; the mean of the measure goes to `out`, the means of every clock to
// `all`.
template <class Fn>
void timed(benchmark::State& state, double& out, size_t bytes, Fn&& fn, Measure measure = Measure::threadCpu,
           Times* all = nullptr) {
  Times sum;
  for (auto _ : state) {
    Stopwatch watch;
    watch.resume();
    fn(state, watch);
    watch.pause();
    state.SetIterationTime(measure == Measure::wall ? watch.total.wall : watch.total.thread);
    sum.wall += watch.total.wall;
    sum.process += watch.total.process;
    sum.thread += watch.total.thread;
  }
  const double n = double(state.iterations());
  out = (measure == Measure::wall ? sum.wall : sum.thread) / n;
  if (all) *all = {sum.wall / n, sum.process / n, sum.thread / n};
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_Memcpy(benchmark::State& state) {
  Data& d = data();
  std::vector<uint8_t> dst(kSourceBytes);
  timed(state, means.memcpy, kSourceBytes, [&](benchmark::State&, Stopwatch&) {
    std::memcpy(dst.data(), d.source.data(), kSourceBytes);
    benchmark::DoNotOptimize(dst.data());
  });
}
BENCHMARK(BM_Memcpy)->UseManualTime()->Unit(benchmark::kMillisecond);

// One block into another, both in cache: the XOR kernel's own speed.
void BM_XorBlock(benchmark::State& state) {
  std::vector<uint8_t> a(kB, 1), b(kB, 2);
  timed(state, means.xorBlock, kB, [&](benchmark::State&, Stopwatch&) {
    tbxXorInto(a.data(), b.data(), kB);
    benchmark::DoNotOptimize(a.data());
  });
}
BENCHMARK(BM_XorBlock)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_MatrixBuildK5000(benchmark::State& state) {
  timed(state, means.matrix, 0, [&](benchmark::State&, Stopwatch&) {
    auto H = CreatePchkMatrix(2500, 7500, MethodBalanced, 3, 2004, false, TypeSTAIRS, 0);
    benchmark::DoNotOptimize(H.get());
  });
}
BENCHMARK(BM_MatrixBuildK5000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  Data& d = data();
  timed(state, means.encode, kSourceBytes, [&](benchmark::State& s, Stopwatch&) {
    if (!buildFec(d)) s.SkipWithError("encode failed");
  });
}
BENCHMARK(BM_Encode)->UseManualTime()->Unit(benchmark::kMillisecond);

// 10 % of the blocks lost at random, the rest arriving in random order until
// the decoder is done; data blocks go into a destination of the caller's.
void BM_Decode(benchmark::State& state) {
  Data& d = data();
  std::vector<uint8_t> dest(kSourceBytes);
  unsigned seed = 0;
  double needed = 0;
  size_t peak = 0;
  timed(state, means.decode, kSourceBytes, [&](benchmark::State& s, Stopwatch& w) {
    w.pause();
    const std::vector<int> order = arrivalWithLoss(++seed);
    w.resume();
    LDPCFecSession dec;
    dec.InitSession(kK, kM, kB, LDPCFecSession::FLAG_DECODER, kD, 2004, TypeSTAIRS);
    dec.SetCallbackFunctions([](int32_t size, int32_t i, void* ctx) -> void* {
      return static_cast<uint8_t*>(ctx) + size_t(size) * size_t(i);
    });
    std::vector<void*> table(static_cast<size_t>(kK));
    size_t used = 0;
    for (int i : order) {
      dec.DecodeFecStep(table.data(), d.block(i), i, true, dest.data());
      ++used;
      peak = std::max(peak, dec.heldBufferBytes());
      if (dec.IsDecodingComplete(table.data())) break;
    }
    if (!dec.IsDecodingComplete(table.data())) s.SkipWithError("not decodable with 10 % lost");
    needed += double(used) / kK;
  });
  means.inefficiency = needed / double(state.iterations());
  means.peakDecodeMiB = double(peak) / 1048576.0;
  if (std::memcmp(dest.data(), d.source.data(), kSourceBytes) != 0) state.SkipWithError("decoded data differ");
}
BENCHMARK(BM_Decode)->UseManualTime()->Unit(benchmark::kMillisecond);

// Under /tmp, or the directory TBX_BENCH_TMPDIR names: on a file system in
// memory (/dev/shm) the file decodes show the codec's own cost without the
// disk's writes that the progress record waits for.
std::string tempDir() {
  static std::string dir = [] {
    const char* base = std::getenv("TBX_BENCH_TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tbx_fec_bench_XXXXXX";
    if (!::mkdtemp(&tmpl[0])) {
      std::perror(tmpl.c_str());
      std::exit(1);
    }
    return tmpl;
  }();
  return dir;
}

// The source file written once, so that it sits in the page cache.
std::string sourceFile() {
  static std::string path = [] {
    const std::string p = tempDir() + "/source.bin";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(data().source.data(), 1, kSourceBytes, f);
    std::fclose(f);
    return p;
  }();
  return path;
}

TBXLDPCFileShareCodec& fileCodec() {
  static TBXLDPCFileShareCodec* c = [] {
    auto* x = new TBXLDPCFileShareCodec;
    x->setValues(kSourceBytes, kB, 50);
    return x;
  }();
  return *c;
}

// Every FEC block of the file into its block file in a store.
void BM_FileEncode(benchmark::State& state) {
  const std::string src = sourceFile();
  TBXFSBlockStore store(cast_xstring(tempDir() + "/fs_tmp"), false, false);
  store.initBlockStore();
  const TBXOBJID id = tbxSha1Id("bench");
  timed(state, means.fileEncode, kSourceBytes, [&](benchmark::State& s, Stopwatch& w) {
    w.pause();
    std::map<uint32_t, TBXLDPCFileShareCodec::encodedInfo> req;
    for (uint32_t j = 0; j < kM; ++j) {
      auto out = store.getOutputStream(id, kK + j, req[kK + j].path);
      out->close();
    }
    w.resume();
    fileCodec().encodeData(cast_xstring(src), req);
    if (req.size() != size_t(kM)) s.SkipWithError("blocks missing");
  });
  store.purgeAll();
}
BENCHMARK(BM_FileEncode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The file codec into a sink, the blocks in `order(seed)` until the file is
// complete: each call writes its blocks, reads back those it needs again and
// saves the progress record, as a download does; completion checks every
// block's checksum and the file's SHA-1, which a second thread computes
// meanwhile: timed in wall time.
template <class Order>
void fileDecode(benchmark::State& state, Times& out, Order&& order) {
  Data& d = data();
  const TBXOBJID id = tbxSha1Id(d.source.data(), kSourceBytes);
  std::vector<uint32_t> crcs(kK);
  for (int i = 0; i < kK; ++i) crcs[size_t(i)] = TBXLDPCFileShareCodec::crcWord(d.block(i), kB);
  std::stringstream record;
  fileCodec().saveState(record);
  unsigned seed = 100;
  double wall = 0;
  timed(state, wall, kSourceBytes, [&](benchmark::State& s, Stopwatch& w) {
    w.pause();
    const std::vector<int> blocks = order(++seed);
    const std::string path = tempDir() + "/download.bin";
    TBXFSFileSink sink(cast_xstring(path), cast_xstring(tempDir() + "/dl_blocks"));
    sink.start(kSourceBytes, L"download.bin", L"", id);
    TBXLDPCFileShareCodec codec;
    record.clear();
    record.seekg(0);
    codec.loadState(record);
    w.resume();
    bool done = false;
    for (int i : blocks) {
      if ((done = codec.addDataToDecode(sink, uint32_t(i), d.block(i), crcs))) break;
    }
    w.pause();
    if (!done) s.SkipWithError("not decodable");
    sink.purgeTmp();
    sink.reset();
    w.resume();
  }, Measure::wall, &out);
}

// 10 % lost, the rest in random order: the file's hash can hardly start
// before the decoder rebuilds the blocks lost near the file's start, so most
// of it comes after the last block.
void BM_FileDecode(benchmark::State& state) { fileDecode(state, means.fileDecode, arrivalWithLoss); }
BENCHMARK(BM_FileDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Every data block, in order, nothing lost: the hash follows the decoder
// block by block, the speed of a download whose blocks come in order.
void BM_FileDecodeInOrder(benchmark::State& state) {
  fileDecode(state, means.fileDecodeInOrder, [](unsigned) {
    std::vector<int> order(static_cast<size_t>(kK));
    std::iota(order.begin(), order.end(), 0);
    return order;
  });
}
BENCHMARK(BM_FileDecodeInOrder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

double gbps(double seconds) { return seconds > 0 ? double(kSourceBytes) / seconds / 1e9 : 0; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\nk = %d, M = %d, d = %d, blocks of %d KiB: %.0f MiB of source data, one core (file decode: two)\n",
              kK, kM, kD, kB / 1024, kSourceBytes / 1048576.0);
  std::printf("memcpy           %6.2f GB/s\n", gbps(means.memcpy));
  if (means.xorBlock > 0)
    std::printf("XOR of a block   %6.2f GB/s (in cache: the limit)\n", double(kB) / means.xorBlock / 1e9);
  std::printf("encode           %6.2f GB/s of source = %.2f of memcpy's speed (goal 2 GB/s)\n", gbps(means.encode),
              means.encode > 0 ? means.memcpy / means.encode : 0);
  std::printf("decode, 10%% lost %6.2f GB/s of source = %.2f of memcpy's speed (goal 1 GB/s)\n", gbps(means.decode),
              means.decode > 0 ? means.memcpy / means.decode : 0);
  std::printf("file encode      %6.2f GB/s (source from the page cache into block files)\n",
              gbps(means.fileEncode));
  auto fileDecodeLine = [](const char* what, const Times& t) {
    if (t.wall <= 0) return;
    std::printf("%s %6.2f GB/s wall; decoding thread %.2f GB/s; %.3f CPU-s per GB on all threads\n", what,
                gbps(t.wall), gbps(t.thread), t.process / (double(kSourceBytes) / 1e9));
  };
  fileDecodeLine("file decode     ", means.fileDecode);
  fileDecodeLine("  in order, none lost", means.fileDecodeInOrder);
  std::printf("  (file decode: into a sink's temporary file, hashed on a second thread; goal half of decode's speed)\n");
  std::printf("decoding inefficiency %.4f blocks needed / k (goal 1.08)\n", means.inefficiency);
  std::printf("decoder peak memory   %.1f MiB (partial sums and kept FEC copies)\n", means.peakDecodeMiB);
  std::printf("matrix build k = 5000 %.2f ms\n", means.matrix * 1e3);
  std::string cleanup = "rm -rf '" + tempDir() + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", tempDir().c_str());
  benchmark::Shutdown();
  return 0;
}
