// Folder objects as the sharing node makes them and as every node reads and
// searches them: a 200-file folder built from the summaries in a store (its
// metadata summed up from theirs), its search-info text, and the largest
// record a node reads (5000 members) written, read back and validated.
#include <benchmark/benchmark.h>

#include <ace/Log_Msg.h>

#include <string>

#include "FileShare/filesummary.h"
#include "FileShare/fsextracters.h"
#include "FileShare/fsfolder.h"
#include "cdr.h"
#include "clock.h"
#include "cryptokeys.h"
#include "objectstore.h"
#include "sha1id.h"
#include "stream.h"

namespace {

using FileSet = TBXFileFolderDirectoryObject::FileSet;

TBXOBJID fileId(uint32_t n) { return tbxSha1Id("file " + std::to_string(n)); }

FileSet filesOf(uint32_t n) {
  FileSet files;
  for (uint32_t i = 0; i < n; ++i)
    files.emplace(fileId(i), L"track " + std::to_wstring(i) + L" of a long enough album title.ogg");
  return files;
}

// A store holding a signed summary for each of the first n files, each with
// the metadata a music extractor would give.
struct Shared {
  explicit Shared(uint32_t n) : store(tbxSha1Id(std::string("node")), clock) {
    ACE_LOG_MSG->priority_mask(LM_NOTICE | LM_WARNING | LM_ERROR | LM_CRITICAL, ACE_Log_Msg::PROCESS);
    const std::string keyPath = std::string(TBX_FIXTURES_DIR) + "/rsa/secret1024.key";
    const TBXRSASecretKey secret(std::wstring(keyPath.begin(), keyPath.end()));
    const TBXRSAPublicKey pub(secret);
    const TBXOBJID server = tbxSha1Id(pub.getKey(), pub.getKeySize());
    for (uint32_t i = 0; i < n; ++i) {
      auto summary = TBXDirectoryObjectPtr::adopt(new TBXFileSummaryDirectoryObject);
      auto* s = static_cast<TBXFileSummaryDirectoryObject*>(summary.get());
      s->setClock(clock);
      s->setObjId(fileId(i));
      s->setServerId(server);
      s->setupFile(L"music/" + std::to_wstring(i) + L".ogg",
                   L"<artist>Band</artist><albumid>A" + std::to_wstring(i % 3 == 0) +
                       L"</albumid><audio_bitrate>192</audio_bitrate><runningtime>" + std::to_wstring(180 + i) +
                       L"</runningtime>",
                   4000000);
      s->sign(secret, pub);
      store.add(s);
    }
  }
  TBXManualClock clock;
  TBXObjectStore store;
};

void BM_FolderOf200FilesFromTheStore(benchmark::State& state) {
  static Shared shared(200);
  const FileSet files = filesOf(200);
  for (auto _ : state) {
    TBXFileFolderDirectoryObject folder(files, 800000000, L"music/album", shared.store);
    benchmark::DoNotOptimize(folder.getMetaData());
    state.counters["metadata chars"] = static_cast<double>(folder.getMetaData().size());
  }
  state.counters["summaries stored"] = static_cast<double>(shared.store.getNbrObjects());
}
BENCHMARK(BM_FolderOf200FilesFromTheStore);

void BM_FolderSearchInfo(benchmark::State& state) {
  static Shared shared(200);
  TBXFileFolderDirectoryObject folder(filesOf(200), 800000000, L"music/album", shared.store);
  TBXMSInfoExtracterForTBXFileFolderDirectoryObject extracter;
  extracter.setObject(&folder);
  for (auto _ : state) benchmark::DoNotOptimize(extracter.getInfo());
}
BENCHMARK(BM_FolderSearchInfo);

void BM_FolderRecordOf5000Members(benchmark::State& state) {
  static Shared none(0);
  TBXFileFolderDirectoryObject folder(filesOf(5000), 1, L"big", none.store);
  for (auto _ : state) {
    TBXOutputCDR out;
    TBXStream writer(out);
    folder.serial(writer);
    TBXInputCDR in(out.data(), out.length());
    TBXStream reader(in);
    std::string className;
    reader.serial(className);
    TBXFileFolderDirectoryObject read;
    read.serial(reader);
    read.validate();
    benchmark::DoNotOptimize(read.getFileSet().size());
    state.counters["record bytes"] = static_cast<double>(out.length());
  }
}
BENCHMARK(BM_FolderRecordOf5000Members);

}  // namespace
