// Listing a long download queue through the file-sharing servant: 1,000 and
// 10,000 queued downloads, the servant's getCurrentDownloads called in the
// node's process (the work the ORB thread does before marshalling), with the
// size of the reply body it builds.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "FileShare/fileshare.h"
#include "FileShare/fsdownloads.h"
#include "FileShare/fshelper.h"
#include "Impls/easyfileshare2.h"
#include "sourcebuilder.h"
#include "support/fsservice.h"
#include "support/nodes.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

// A sink with a name and metadata of typical length.
class ListedSink : public tbxtest::CountingSink {
 public:
  explicit ListedSink(const TBXOBJID& id) : CountingSink(id) {}
  std::wstring getTbxName() const override { return L"A Reasonably Long Movie Title (2026).mkv"; }
  std::wstring getTbxMetaData() const override { return L"<length>7260</length><vbitrate>2500</vbitrate>"; }
};

void BM_GetCurrentDownloads(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  tbxtest::NodeSetup setup;
  auto node = tbxtest::runJoinedNode(setup);
  TBXStandardSourceBuilder builder;
  auto service = std::make_unique<TBXFileShareService>(*node, builder, cast_xstring(setup.dir()), 52428800);
  std::vector<std::unique_ptr<ListedSink>> sinks;
  for (size_t i = 0; i < n; ++i) {
    const TBXOBJID id = TamberixNode::getRandomId();
    sinks.push_back(std::make_unique<ListedSink>(id));
    sinks.back()->setStatus(TBXFSSink::SINK_DOWNLOADING);
    auto download = std::make_shared<TBXFileShareService::TBXFSGetHelper>(*sinks.back());
    download->fileId = id;
    if (!service->downloads().enqueueDownload(download)) state.SkipWithError("a download was refused");
  }
  {
    EasyFileShare2 servant(*node, *service);
    for (auto _ : state) {
      KorvantelEasy::EasyFileShare2::Downloads_var list = servant.getCurrentDownloads();
      benchmark::DoNotOptimize(list.in());
    }
    // Roughly what goes on the wire: per record the fixed 40 bytes (id,
    // status, percentage, flag, padding, size), then each wide string as a
    // length, a 2-byte order mark and 2 bytes per character.
    KorvantelEasy::EasyFileShare2::Downloads_var list = servant.getCurrentDownloads();
    size_t bytes = 40 * size_t(list->length());
    for (CORBA::ULong i = 0; i < list->length(); ++i)
      for (const CORBA::WChar* text : {list[i].name.in(), list[i].metaData.in()}) {
        size_t chars = 0;
        while (text[chars]) ++chars;
        bytes += 6 + 2 * chars;
      }
    state.counters["records"] = double(n);
    state.counters["reply_kib"] = double(bytes) / 1024.0;
  }
  for (const auto& sink : sinks) service->cancel(sink->getID());
  node->shutdown();
  service.reset();
}

}  // namespace

BENCHMARK(BM_GetCurrentDownloads)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
