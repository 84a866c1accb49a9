// Hashing a 1 GiB file to share it (one read; Adler-32 per 256 KiB piece and
// SHA-1 of the whole), beside `sha1sum` of the same file and a bare Adler-32
// pass over it, in the same run and from the same (warm) page cache. The
// goal: hashing takes at most 1.2 x (sha1sum + the Adler-32 pass).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "FileShare/blockfile.h"
#include "FileShare/filehash.h"
#include "wtext.h"

namespace {

constexpr uint64_t kFileSize = uint64_t(1) << 30;

// The file, written once per run and removed at exit.
class BigFile {
 public:
  BigFile() {
    std::string tmpl = "/tmp/tbxhashbenchXXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    path_ = tmpl;
    std::vector<uint8_t> chunk(1 << 20);
    std::mt19937_64 rng(42);
    for (uint64_t written = 0; written < kFileSize; written += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const uint64_t v = rng();
        std::copy_n(reinterpret_cast<const uint8_t*>(&v), 8, chunk.data() + i);
      }
      if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) std::abort();
    }
    ::close(fd);
  }
  ~BigFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const BigFile& bigFile() {
  static const BigFile file;
  return file;
}

double seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double timeSha1sum(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(("sha1sum '" + path + "' > /dev/null").c_str()) != 0) std::abort();
  return seconds(start);
}

double timeAdlerPass(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> buffer(TBXFileHash::kPieceSize);
  uint32_t sum = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) sum ^= tbxblockfile::adler32(buffer.data(), size_t(n));
  ::close(fd);
  benchmark::DoNotOptimize(sum);
  return seconds(start);
}

void BM_HashFileBesideSha1sum(benchmark::State& state) {
  const std::string& path = bigFile().path();
  const std::wstring wide = cast_xstring(path);
  timeSha1sum(path);  // brings the file into the page cache for all three
  double ours = 0, sha1sum = 0, adler = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // As a share hashes: a file holding a private key would be refused.
    const TBXFileHash h = tbxHashFile(wide, L"", {}, TBXKeyFiles::refused);
    ours += seconds(start);
    if (!h.ok() || h.size != kFileSize) state.SkipWithError("hashing failed");
    state.PauseTiming();
    sha1sum += timeSha1sum(path);
    adler += timeAdlerPass(path);
    state.ResumeTiming();
  }
  const double n = double(state.iterations());
  state.counters["hash_s"] = ours / n;
  state.counters["sha1sum_s"] = sha1sum / n;
  state.counters["adler_s"] = adler / n;
  state.counters["ratio_to_sha1sum"] = ours / sha1sum;
  state.counters["ratio_to_goal_base"] = ours / (sha1sum + adler);
  state.SetBytesProcessed(int64_t(state.iterations() * kFileSize));
}
BENCHMARK(BM_HashFileBesideSha1sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
