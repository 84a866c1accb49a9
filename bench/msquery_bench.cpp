// Matching search queries against info texts, as a node's scan does for every
// object it holds: 100,000 info texts of file summaries, against queries of
// 1, 10 and 5000 parts (counter "objects/s"), and the query chunk's encoding
// and decoding at 5000 parts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "MetaSearch/msquery.h"
#include "MetaSearch/msquerychunk.h"
#include "cdr.h"
#include "stream.h"

namespace {

using Op = TBXMSQuery::OperandType;
constexpr size_t kInfos = 100000;

// Info texts as the file-summary extracter writes them: name, size, owner,
// then the metadata tags of an audio file.
const std::vector<std::wstring>& infos() {
  static const std::vector<std::wstring> texts = [] {
    std::vector<std::wstring> v;
    v.reserve(kInfos);
    for (size_t i = 0; i < kInfos; ++i) {
      const std::wstring n = std::to_wstring(i);
      v.push_back(L"<name>Track " + n + L" - Some Artist.mp3</name><size>" + std::to_wstring(1000 + i * 37) +
                  L"</size><ownerid>3F2A9C41D0E8B7765A1F2C3D4E5F60718293A4B5</ownerid><artist>Artist " +
                  std::to_wstring(i % 500) + L"</artist><title>Title " + n + L"</title><album>Album " +
                  std::to_wstring(i % 2000) + L"</album><bitrate>" + std::to_wstring(128 + 32 * (i % 4)) +
                  L"</bitrate><runningtime>" + std::to_wstring(120 + i % 300) + L"</runningtime>");
    }
    return v;
  }();
  return texts;
}

TBXMSQuery queryOf(int parts) {
  TBXMSQuery q;
  q.setClassSet("TBXFileSummaryDirectoryObject");
  if (parts == 1) {
    q.addPart(L"name", Op::OP_CONTAINS, L"track 99");
  } else if (parts == 10) {
    // Every part holds for most texts, so each is evaluated.
    q.addPart(L"name", Op::OP_CONTAINS, L".mp3");
    q.addPart(L"size", Op::OP_GREATER, L"999");
    q.addPart(L"size", Op::OP_LESS, L"1e9");
    q.addPart(L"bitrate", Op::OP_GREATER_EQUAL, L"128");
    q.addPart(L"artist", Op::OP_CONTAINS, L"artist");
    q.addPart(L"title", Op::OP_NOT_EQUAL, L"x");
    q.addPart(L"album", Op::OP_CONTAINS, L"album");
    q.addPart(L"runningtime", Op::OP_LESS_EQUAL, L"600");
    q.addPart(L"", Op::OP_CONTAINS, L"some artist");
    q.addPart(L"ownerid", Op::OP_EQUAL, L"3f2a9c41d0e8b7765a1f2c3d4e5f60718293a4b5");
  } else {
    // The most a peer may send, every part holding, tags taking turns.
    static const wchar_t* const tags[] = {L"size", L"name", L"bitrate", L"artist", L"runningtime"};
    for (int i = 0; i < parts; ++i) {
      const wchar_t* tag = tags[i % 5];
      if (tag == std::wstring(L"name") || tag == std::wstring(L"artist")) {
        q.addPart(tag, Op::OP_CONTAINS, L"t");
      } else {
        q.addPart(tag, Op::OP_GREATER, std::to_wstring(i % 100));
      }
    }
  }
  return q;
}

void BM_Match(benchmark::State& state) {
  const auto& texts = infos();
  const TBXMSQuery q = queryOf(static_cast<int>(state.range(0)));
  size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const auto& info : texts) matched += q.match(info, nullptr);
    benchmark::DoNotOptimize(matched);
  }
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kInfos), benchmark::Counter::kIsRate);
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_Match)->Arg(1)->Arg(10)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_QueryChunkRoundTrip(benchmark::State& state) {
  const TBXMSQuery q = queryOf(5000);
  for (auto _ : state) {
    TBXMetaSearchQueryChunk c;
    c.getFrom(q);
    TBXOutputCDR out;
    TBXStream w(out);
    c.serial(w);
    // Past the chunk header, as the message decoder hands the fields over.
    TBXInputCDR in(out.data(), out.length());
    TBXStream r(in);
    uint8_t marker[8];
    r.serial(marker, sizeof marker);
    std::string name;
    r.serial(name);
    TBXMetaSearchQueryChunk back;
    back.serial(r);
    TBXMSQuery rebuilt;
    back.saveTo(rebuilt);
    benchmark::DoNotOptimize(rebuilt.getParts().size());
  }
}
BENCHMARK(BM_QueryChunkRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
