// Persisting and loading a store of 10^5 mixed objects (half node objects,
// unsigned; a quarter signed id lists; a quarter signed binary containers),
// beside a plain sequential write and read of the same bytes and the bare
// signature checks a load must make, all in the same run. The summary at the
// end prints the ratios and the extra peak memory of one persist and one load.
//
// Goals: persist within 3x of the plain write; load within 1.2x of the
// signature checks. Both writes end with fsync, as the datastore's must.
#include <ace/Log_Msg.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cryptokeys.h"
#include "datastore.h"
#include "dirobjects.h"
#include "fileutil.h"
#include "nodeobject.h"
#include "objectstore.h"

namespace fs = std::filesystem;

namespace {

// Half the objects (i % 4 of 0 or 1) are node objects, so 50,000 of them. The signed ones are the
// other 50,000, shown in the summary as the size of signedObjects.
constexpr size_t kObjects = 100000;
// Chooses the key file by name, secret2048.key under the fixtures' rsa directory. The same number
// is printed in the summary.
constexpr unsigned kKeyBits = 2048;

// The same id goes to the store built in the fixture and to every store that loads its file.
TBXOBJID localId() {
  TBXOBJID id;
  id.fromString("C8ED12375C81A6CBF0153A5F84A9CEF3183D6287");
  return id;
}

// Spread like SHA-1 digests (the store hashes bytes 16 to 19).
TBXOBJID objectId(size_t i) {
  TBXOBJID id;
  uint64_t x = i;
  for (size_t b = 0; b < TBXOBJID::kSize; b += 8) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (size_t k = 0; k < 8 && b + k < TBXOBJID::kSize; ++k) id[b + k] = static_cast<uint8_t>(z >> (8 * k));
  }
  return id;
}

// Built once, before any benchmark. The objects are signed on every core, then added to one store,
// persisted, and the file's size is kept as the byte count for every benchmark's MB/s.
struct Fixture {
  fs::path dir;
  std::wstring datastore;
  std::string plainFile;
  std::unique_ptr<TBXObjectStore> store;
  std::vector<TBXDirectoryObjectPtr> signedObjects;  // what a load must verify
  size_t fileBytes = 0;

  Fixture() {
    ACE_LOG_MSG->priority_mask(LM_INFO | LM_NOTICE | LM_WARNING | LM_ERROR | LM_CRITICAL |
                                   LM_ALERT | LM_EMERGENCY,
                               ACE_Log_Msg::PROCESS);  // one debug line per object otherwise
    // The process id in the name keeps concurrent runs from sharing a directory.
    dir = fs::temp_directory_path() / ("tbx_datastore_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string d = dir.string();
    // The path is widened one char at a time to the wide string the datastore takes.
    datastore = std::wstring(d.begin(), d.end()) + L"/datastore.bin";
    plainFile = d + "/plain.bin";

    const std::string keyPath =
        std::string(TBX_FIXTURES_DIR) + "/rsa/secret" + std::to_string(kKeyBits) + ".key";
    const TBXRSASecretKey secret(std::wstring(keyPath.begin(), keyPath.end()));
    const TBXRSAPublicKey pub(secret);

    // Pre-sized so each thread writes only the slots it was handed, with no lock on the vector.
    std::vector<TBXDirectoryObjectPtr> objects(kObjects);
    std::atomic<size_t> next{0};
    auto make = [&] {
      // fetch_add hands each index to exactly one thread. A thread stops once the counter it draws
      // reaches kObjects.
      for (size_t i; (i = next.fetch_add(1)) < kObjects;) {
        TBXBaseDirectoryObject* o = nullptr;
        switch (i % 4) {
          case 0:
          case 1: {
            auto* n = new TBXNodeDirectoryObject;
            n->setIpInfos(TBXIPv4(0x0A000000 + static_cast<uint32_t>(i), 4000));
            o = n;
            break;
          }
          case 2: {
            auto* l = new TBXOBJIDListDirectoryObject;
            for (size_t k = 0; k < 3; ++k) l->add(objectId(i * 7 + k));
            o = l;
            break;
          }
          default: {
            auto* c = new TBXBinaryContainerDirectoryObject;
            // Container payloads are 200 copies of one letter chosen by i % 26; i = 3 gives 200
            // 'd's.
            const std::string data(200, static_cast<char>('a' + i % 26));
            c->add(L"group/file.bin", reinterpret_cast<const uint8_t*>(data.data()),
                   static_cast<uint32_t>(data.size()), L"file");
            o = c;
            break;
          }
        }
        o->setObjId(objectId(i));
        // Versions run from 1 to 7: i = 13 gets 1 + 6 = 7.
        o->setVersion(1 + i % 7);
        o->setLocal(true);
        // Only objects that require a signature are signed. signedObjects below is chosen by
        // getSignatureSize, not by type.
        if (o->isSignatureRequired()) o->sign(secret, pub);
        objects[i] = TBXDirectoryObjectPtr::adopt(o);
      }
    };
    std::vector<std::thread> signers;
    // hardware_concurrency may return 0; max with 1 keeps at least one signer.
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
      signers.emplace_back(make);
    }
    for (auto& t : signers) t.join();

    // The store is filled on this thread, only after every signer has joined.
    store = std::make_unique<TBXObjectStore>(localId());
    for (auto& o : objects) {
      store->add(o.get());
      if (o->getSignatureSize() != 0) signedObjects.push_back(o);
    }
    // Persisted once here so that BM_Load and BM_PlainRead find a file and fileBytes is known
    // before they run.
    store->persist(datastore);
    fileBytes = fs::file_size(dir / "datastore.bin");
  }
  // The fixture is a function-local static, so the directory is removed at process exit.
  ~Fixture() { fs::remove_all(dir); }
};

// main calls this before RunSpecifiedBenchmarks, so the costly build stays out of the first
// benchmark's time.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Seconds per iteration of each measurement, for the summary.
struct Means {
  // Each field stays 0 when its benchmark does not run, and main then skips the matching ratio.
  double persist = 0, plainWrite = 0, load = 0, plainRead = 0, checks = 0;
} means;

template <class Fn>
void timed(benchmark::State& state, double& mean, Fn&& fn) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    fn(state);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  mean = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().fileBytes));
}

void plainWrite(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (size_t at = 0; at < bytes.size();) {
    // Writes in pieces of at most 1 MiB, stopping at the first write that returns 0 or less.
    const ssize_t w = ::write(fd, bytes.data() + at, std::min<size_t>(1 << 20, bytes.size() - at));
    if (w <= 0) break;
    at += static_cast<size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
}

void BM_Persist(benchmark::State& state) {
  Fixture& f = fixture();
  timed(state, means.persist, [&](benchmark::State& s) {
    if (!f.store->persist(f.datastore)) s.SkipWithError("persist failed");
  });
}
BENCHMARK(BM_Persist)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainWrite(benchmark::State& state) {
  Fixture& f = fixture();
  // A buffer of the datastore file's size, so both writes move the same bytes.
  const std::vector<uint8_t> bytes(f.fileBytes, 0x5A);
  timed(state, means.plainWrite, [&](benchmark::State&) { plainWrite(f.plainFile, bytes); });
}
BENCHMARK(BM_PlainWrite)->UseManualTime()->Unit(benchmark::kMillisecond);

// Only loadFromFile is timed: making and destroying the store are no part of it.
void BM_Load(benchmark::State& state) {
  Fixture& f = fixture();
  double total = 0;
  for (auto _ : state) {
    // The empty store is made before the clock starts and destroyed after the clock stops.
    auto loaded = std::make_unique<TBXObjectStore>(localId());
    const auto start = std::chrono::steady_clock::now();
    const bool ok = loaded->loadFromFile(f.datastore);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A load that succeeds but holds fewer than kObjects objects also counts as a failure.
    if (!ok || loaded->getNbrObjects() != kObjects) state.SkipWithError("load incomplete");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  means.load = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.fileBytes));
}
BENCHMARK(BM_Load)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainRead(benchmark::State& state) {
  Fixture& f = fixture();
  // The plain file is written once, untimed, so every iteration reads the same file of fileBytes.
  plainWrite(f.plainFile, std::vector<uint8_t>(f.fileBytes, 0x5A));
  timed(state, means.plainRead, [&](benchmark::State& s) {
    std::vector<uint8_t> bytes;
    if (!tbxReadFile(f.plainFile, bytes, TBX_DATASTORE_MAX_FILE)) s.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes.data());
  });
}
BENCHMARK(BM_PlainRead)->UseManualTime()->Unit(benchmark::kMillisecond);

// What a load cannot avoid: checking every signed object's signature.
void BM_SignatureChecks(benchmark::State& state) {
  Fixture& f = fixture();
  timed(state, means.checks, [&](benchmark::State& s) {
    for (auto& o : f.signedObjects) {
      // Each object is checked against the public key it carries itself.
      if (!o->verify(o->getPubKey(), o->getPubKeySize())) s.SkipWithError("bad signature");
    }
  });
}
BENCHMARK(BM_SignatureChecks)->UseManualTime()->Unit(benchmark::kMillisecond);

// Extra resident memory at the peak of fn, over what was resident before.
template <class Fn>
double peakMiB(Fn&& fn) {
  // Returns the number after `name` on the matching line, which /proc reports in kB, or 0 when no
  // line matches.
  auto field = [](const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(name, 0) == 0) return std::stod(line.substr(std::strlen(name)));
    }
    return 0.0;
  };
  ::malloc_trim(0);  // freed heap handed back, so that what fn takes shows
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the high-water mark
  // VmRSS is read after the mark is reset, so the difference is what fn adds at its peak. For
  // example, 512,000 kB at the peak against 409,600 kB before gives 100 MiB.
  const double before = field("VmRSS:");
  fn();
  return (field("VmHWM:") - before) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture& f = fixture();
  benchmark::RunSpecifiedBenchmarks();

  // Measured after the benchmarks, with one run each, so the benchmark figures never include the
  // /proc writes.
  const double persistPeak = peakMiB([&] { f.store->persist(f.datastore); });
  const double loadPeak = peakMiB([&] {
    // The loaded store lives only inside fn, but VmHWM keeps its peak after it is freed.
    TBXObjectStore loaded(localId());
    loaded.loadFromFile(f.datastore);
  });
  std::printf("\n%zu objects (%zu signed with %u-bit keys), file of %.1f MiB\n", kObjects,
              f.signedObjects.size(), kKeyBits, f.fileBytes / 1048576.0);
  // Each ratio prints only when both of its benchmarks ran and produced a nonzero mean.
  if (means.persist > 0 && means.plainWrite > 0) {
    std::printf("persist %.1f ms / plain write %.1f ms = %.2fx (goal 3x)\n", means.persist * 1e3,
                means.plainWrite * 1e3, means.persist / means.plainWrite);
  }
  if (means.load > 0 && means.checks > 0) {
    std::printf("load %.1f ms / signature checks %.1f ms = %.2fx (goal 1.2x); plain read %.1f ms\n",
                means.load * 1e3, means.checks * 1e3, means.load / means.checks,
                means.plainRead * 1e3);
  }
  std::printf("extra peak memory: persist %.1f MiB, load %.1f MiB (store and file)\n", persistPeak,
              loadPeak);
  benchmark::Shutdown();
  return 0;
}
