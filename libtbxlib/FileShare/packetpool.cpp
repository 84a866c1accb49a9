#include "FileShare/packetpool.h"

#include <sys/mman.h>

#include <mutex>
#include <new>
#include <utility>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kLine = 64;
// Packets this large make slabs of whole huge pages.
constexpr size_t kLargePacket = size_t(64) << 10;
constexpr size_t kSmallSlab = size_t(64) << 10;
// Large slabs the process keeps for the next pool, at most this many bytes.
constexpr size_t kCachedBytes = size_t(96) << 20;

// Large slabs left by cleared pools. A download's decoder takes tens of
// megabytes as it starts, and the system hands out fresh memory zeroed page
// by page; a slab used before is faulted in already.
struct SlabCache {
  std::mutex lock;
  std::vector<std::pair<size_t, void*>> slabs;  // bytes, slab
  size_t bytes = 0;
};

SlabCache& slabCache() {
  // Never destroyed: pools may clear during the process's exit.
  static SlabCache* cache = new SlabCache;
  return *cache;
}

}  // namespace

void TBXPacketPool::reset(size_t packetBytes) {
  clear();
  bufferBytes_ = (packetBytes + kLine - 1) / kLine * kLine;
  if (bufferBytes_ == 0) bufferBytes_ = kLine;
  const size_t slab = bufferBytes_ >= kLargePacket ? 4 * kHugePage : kSmallSlab;
  perSlab_ = bufferBytes_ >= slab ? 1 : slab / bufferBytes_;
}

void TBXPacketPool::clear() {
  free_.clear();
  if (bufferBytes_ >= kLargePacket && !slabs_.empty()) {
    SlabCache& cache = slabCache();
    std::lock_guard<std::mutex> g(cache.lock);
    for (auto& slab : slabs_) {
      if (cache.bytes + slabBytes_ > kCachedBytes) break;
      cache.slabs.emplace_back(slabBytes_, slab.release());
      cache.bytes += slabBytes_;
    }
  }
  slabs_.clear();
}

void TBXPacketPool::grow() {
  const bool large = bufferBytes_ >= kLargePacket;
  const size_t align = large ? kHugePage : kLine;
  size_t bytes = perSlab_ * bufferBytes_;
  bytes = (bytes + align - 1) / align * align;
  slabBytes_ = bytes;
  void* slab = nullptr;
  if (large) {
    SlabCache& cache = slabCache();
    std::lock_guard<std::mutex> g(cache.lock);
    for (auto it = cache.slabs.begin(); it != cache.slabs.end(); ++it) {
      if (it->first != bytes) continue;
      slab = it->second;
      cache.bytes -= bytes;
      cache.slabs.erase(it);
      break;
    }
  }
  const bool fresh = !slab;
  if (fresh) slab = std::aligned_alloc(align, bytes);
  if (!slab) throw std::bad_alloc();
  std::unique_ptr<void, FreeSlab> owned(slab);
#ifdef MADV_HUGEPAGE
  // Only advice: without huge pages the slab works the same, page by page.
  if (large && fresh) (void)::madvise(slab, bytes, MADV_HUGEPAGE);
#endif
  free_.reserve(free_.size() + perSlab_);
  slabs_.push_back(std::move(owned));
  auto* base = static_cast<uint8_t*>(slab);
  // Handed out from the slab's start, so that its pages fault in order.
  for (size_t i = perSlab_; i-- > 0;) free_.push_back(reinterpret_cast<uint64_t*>(base + i * bufferBytes_));
}

TBXPacketPool::Buffer TBXPacketPool::take() {
  if (free_.empty()) grow();
  uint64_t* p = free_.back();
  free_.pop_back();
  return Buffer(p, Return{this});
}

void TBXPacketPool::giveBack(uint64_t* p) {
  // Room for every buffer of every slab was reserved when the slab came.
  free_.push_back(p);
}
