#include "FileShare/fshelper.h"

#include <array>

#include "FileShare/cruncher.h"
#include "FileShare/decoder.h"
#include "FileShare/encoder.h"

TBXFSHelper::TBXFSHelper(TBXObjectStore& store, TamberixNode& owner, TBXFSLFUBlockStore& encoded,
                         TBXSourceBuilder& builder, TBXFileShareService& fileShare,
                         const TBXFSTaskTimings& periods)
    : objectStore(store),
      node(owner),
      encodedStore(encoded),
      sourceBuilder(builder),
      service(fileShare),
      timings(periods) {
  cruncher = std::make_unique<ACEFileCruncher>(*this);
  encoder = std::make_unique<ACEStreamEncoder>(*this);
  decoder = std::make_unique<ACEStreamDecoder>(*this);
}

TBXFSHelper::~TBXFSHelper() { endTasks(); }

void TBXFSHelper::startTasks() {
  for (TBXFSWorkerTask* task : std::array<TBXFSWorkerTask*, 3>{cruncher.get(), encoder.get(), decoder.get()})
    if (task) task->open(nullptr);
}

void TBXFSHelper::endTasks() {
  if (cruncher) {
    const std::array<TBXFSWorkerTask*, 3> tasks{cruncher.get(), encoder.get(), decoder.get()};
    for (auto* task : tasks) task->flushQueue();
    for (auto* task : tasks) task->offerStopMarker();
    for (auto* task : tasks) task->cancel();
    for (auto* task : tasks) task->join();
  }
  cruncher.reset();
  encoder.reset();
  decoder.reset();
}
