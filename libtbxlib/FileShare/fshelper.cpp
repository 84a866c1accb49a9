/*
 * Owns the hashing, encoder and decoder tasks and the downloads' hash task; each task is built
 * with a reference to this helper. startTasks opens the three tasks, and endTasks stops them in
 * phases, then detaches their pointers. Readers without the service lock take tasksLock.
 * queueCrunch holds producersLock shared, so the tasks cannot be deleted while a producer waits
 * for room in a queue.
 */
#include "FileShare/fshelper.h"

#include <array>
#include <chrono>

#include "FileShare/cruncher.h"
#include "FileShare/decoder.h"
#include "FileShare/encoder.h"
#include "options.h"
#include "tamberixnode.h"

TBXFSHelper::TBXFSHelper(TBXObjectStore& store, TamberixNode& owner, TBXFSLFUBlockStore& encoded,
                         TBXSourceBuilder& builder, TBXFileShareService& fileShare,
                         const TBXFSTaskTimings& periods)
    : objectStore(store),
      node(owner),
      encodedStore(encoded),
      sourceBuilder(builder),
      service(fileShare),
      timings(periods),
      hashTask(std::make_shared<TBXFSHashTask>(owner.getOptions().nbrHashThreads)) {
  cruncher = std::make_unique<ACEFileCruncher>(*this);
  encoder = std::make_unique<ACEStreamEncoder>(*this);
  decoder = std::make_unique<ACEStreamDecoder>(*this);
}

TBXFSHelper::~TBXFSHelper() { endTasks(); }

int64_t TBXFSHelper::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(node.getClock().monotonic().time_since_epoch()).count();
}

void TBXFSHelper::startTasks() {
  // The null check makes a call after endTasks do nothing.
  for (TBXFSWorkerTask* task : std::array<TBXFSWorkerTask*, 3>{cruncher.get(), encoder.get(), decoder.get()})
    if (task) task->open(nullptr);
}

void TBXFSHelper::endTasks() {
  // All three pointers are set together and moved away together, so cruncher alone tells whether
  // the tasks still exist; a second call skips the phases.
  if (cruncher) {
    const std::array<TBXFSWorkerTask*, 3> tasks{cruncher.get(), encoder.get(), decoder.get()};
    // Each phase covers every task before the next starts, so every queue is closed before any
    // join waits.
    for (auto* task : tasks) task->flushQueue();
    for (auto* task : tasks) task->offerStopMarker();
    for (auto* task : tasks) task->cancel();
    for (auto* task : tasks) task->join();
  }
  // These take the tasks out under the locks and delete them at the end of the function, after
  // both locks are released.
  std::unique_ptr<ACEFileCruncher> goneCruncher;
  std::unique_ptr<ACEStreamEncoder> goneEncoder;
  std::unique_ptr<ACEStreamDecoder> goneDecoder;
  {
    // Taken exclusively first, this waits until no producer is inside queueCrunch.
    std::unique_lock<std::shared_mutex> producers(producersLock);
    std::lock_guard<std::mutex> guard(tasksLock);
    goneCruncher = std::move(cruncher);
    goneEncoder = std::move(encoder);
    goneDecoder = std::move(decoder);
  }
}

size_t TBXFSHelper::encoderQueueSize() const {
  std::lock_guard<std::mutex> guard(tasksLock);
  return encoder ? encoder->queuedRequests() : 0;
}

std::wstring TBXFSHelper::lastCrunchedName() const {
  std::lock_guard<std::mutex> guard(tasksLock);
  return cruncher ? cruncher->getLastCrunchedName() : std::wstring();
}

bool TBXFSHelper::queueCrunch(const std::wstring& path, TBXFileShareService::TBXFSShareFileResult* result) {
  std::shared_lock<std::shared_mutex> producing(producersLock);
  if (!cruncher) {
    // The record is completed even on refusal, so a caller waiting on it wakes.
    if (result) {
      {
        std::lock_guard<std::mutex> hold(result->mutex);
        result->path = path;
        result->fileId = TBXOBJID::Null;
      }
      result->complete();
    }
    return false;
  }
  return cruncher->queueRequest(path, result);
}

bool TBXFSHelper::crunchWorking() const {
  std::lock_guard<std::mutex> guard(tasksLock);
  return cruncher && cruncher->working();
}
