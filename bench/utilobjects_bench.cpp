// Torrent objects at their size limit: a 512 KiB metainfo of many small files
// loaded (parse and hash), validated as a received record is, and described
// for search, beside a bare SHA-1 of the same bytes. Search describes every
// stored object, so the extracter must stay linear in the number of files.
#include <benchmark/benchmark.h>

#include <string>

#include "sha1id.h"
#include "utilobjects.h"

namespace {

std::string S(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A multi-file metainfo just under the limit.
const std::string& bigMetainfo() {
  static const std::string meta = [] {
    const std::string head = "d7:comment4:test4:infod5:filesl";
    const std::string tail = "e4:name3:big12:piece lengthi262144e6:pieces20:ppppppppppppppppppppee";
    std::string files;
    for (int i = 0;; ++i) {
      std::string entry = "d6:lengthi" + std::to_string(1000 + i) + "e4:pathl" + S("folder") +
                          S("file-" + std::to_string(i) + ".dat") + "ee";
      if (head.size() + files.size() + entry.size() + tail.size() > TBXTorrentDirectoryObject::kMaxMetainfoLength)
        break;
      files += entry;
    }
    return head + files + tail;
  }();
  return meta;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void BM_Sha1OfTheBytes(benchmark::State& state) {
  const std::string& meta = bigMetainfo();
  for (auto _ : state) benchmark::DoNotOptimize(tbxSha1Id(meta));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * meta.size()));
}
BENCHMARK(BM_Sha1OfTheBytes);

void BM_TorrentLoad(benchmark::State& state) {
  const std::string& meta = bigMetainfo();
  for (auto _ : state) {
    auto t = pomTransactionPtrManager<TBXTorrentDirectoryObject>::adopt(
        new TBXTorrentDirectoryObject(L"n", bytes(meta), static_cast<uint32_t>(meta.size())));
    benchmark::DoNotOptimize(t->getObjId());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * meta.size()));
}
BENCHMARK(BM_TorrentLoad);

void BM_TorrentValidate(benchmark::State& state) {
  const std::string& meta = bigMetainfo();
  auto t = pomTransactionPtrManager<TBXTorrentDirectoryObject>::adopt(
      new TBXTorrentDirectoryObject(L"n", bytes(meta), static_cast<uint32_t>(meta.size())));
  for (auto _ : state) t->validate();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * meta.size()));
}
BENCHMARK(BM_TorrentValidate);

void BM_TorrentSearchInfo(benchmark::State& state) {
  const std::string& meta = bigMetainfo();
  auto t = pomTransactionPtrManager<TBXTorrentDirectoryObject>::adopt(
      new TBXTorrentDirectoryObject(L"n", bytes(meta), static_cast<uint32_t>(meta.size())));
  auto extracter = tbxCreateInfoExtracter("TBXTorrentDirectoryObject");
  extracter->setObject(t.get());
  for (auto _ : state) benchmark::DoNotOptimize(extracter->getInfo());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * meta.size()));
}
BENCHMARK(BM_TorrentSearchInfo);

}  // namespace
