/*
 * Runs bzip2 over whole buffers in one call each, with bzip2's allocation hooks routed to a
 * process-wide pool of work arrays. pooledStream fills a bz_stream with the buffers and the hooks;
 * each call then initialises, runs once and ends the stream, and ending hands the arrays back to
 * the pool for a later call asking for the same size.
 */
#include "bzbuffers.h"

#include <bzlib.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr int kBzVerbosity = 0;
constexpr int kBzWorkFactor = 30;

// Work arrays given back by finished calls, for the next ones to take. Held
// up to kKeptBytes in all (a few calls' worth at the largest block size);
// beyond that they go back to the system.
class WorkMemory {
 public:
  static WorkMemory& instance() {
    static WorkMemory* memory = new WorkMemory;  // outlives every thread that may still compress
    return *memory;
  }

  // Reuses only an array of exactly the requested size, removed by moving the last entry into its
  // place; otherwise mallocs fresh memory with a size header in front. Null goes back to bzip2,
  // which then reports a memory error.
  void* take(size_t bytes) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].bytes != bytes) continue;
        void* p = kept_[i].at;
        kept_[i] = kept_.back();
        kept_.pop_back();
        keptBytes_ -= bytes;
        return withSize(p, bytes);
      }
    }
    void* p = std::malloc(kHead + bytes);
    return p ? withSize(p, bytes) : nullptr;
  }

  void give(void* user) {
    if (!user) return;
    void* p = static_cast<char*>(user) - kHead;
    const size_t bytes = *static_cast<size_t*>(p);
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Kept only while the total stays within 64 MiB: with 60 MiB held, a further 8 MiB array is
      // freed instead.
      if (keptBytes_ + bytes <= kKeptBytes) {
        kept_.push_back({p, bytes});
        keptBytes_ += bytes;
        return;
      }
    }
    std::free(p);
  }

 private:
  // The header holds the size and is padded to the strictest alignment, so the pointer handed to
  // bzip2 keeps malloc's alignment.
  static constexpr size_t kHead = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t)
                                                                                 : sizeof(size_t);
  static constexpr size_t kKeptBytes = size_t{64} << 20;
  struct Kept {
    void* at;
    size_t bytes;
  };

  static void* withSize(void* p, size_t bytes) {
    *static_cast<size_t*>(p) = bytes;
    return static_cast<char*>(p) + kHead;
  }

  std::mutex lock_;
  std::vector<Kept> kept_;
  size_t keptBytes_ = 0;
};

// Multiplied as size_t so that the product of two ints cannot overflow.
void* bzTake(void*, int items, int size) { return WorkMemory::instance().take(size_t(items) * size_t(size)); }
void bzGive(void*, void* p) { WorkMemory::instance().give(p); }

bz_stream pooledStream(const uint8_t* in, size_t size, uint8_t* out, unsigned int room) {
  bz_stream s{};
  s.bzalloc = bzTake;
  s.bzfree = bzGive;
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
  s.avail_in = static_cast<unsigned int>(size);
  s.next_out = reinterpret_cast<char*>(out);
  s.avail_out = room;
  return s;
}

}  // namespace

int tbxBzCompress(const uint8_t* body, size_t size, int level, uint8_t* out, unsigned int* outLen) {
  bz_stream s = pooledStream(body, size, out, *outLen);
  int rc = BZ2_bzCompressInit(&s, level, kBzVerbosity, kBzWorkFactor);
  if (rc != BZ_OK) return rc;
  rc = BZ2_bzCompress(&s, BZ_FINISH);
  if (rc == BZ_STREAM_END) {
    *outLen -= s.avail_out;
    rc = BZ_OK;
  } else if (rc == BZ_FINISH_OK) {
    // Input remains but the output is full.
    rc = BZ_OUTBUFF_FULL;
  }
  BZ2_bzCompressEnd(&s);
  return rc;
}

int tbxBzDecompress(const uint8_t* packed, size_t size, uint8_t* out, unsigned int* outLen) {
  bz_stream s = pooledStream(packed, size, out, *outLen);
  int rc = BZ2_bzDecompressInit(&s, kBzVerbosity, 0);
  if (rc != BZ_OK) return rc;
  rc = BZ2_bzDecompress(&s);
  if (rc == BZ_STREAM_END) {
    *outLen -= s.avail_out;
    rc = BZ_OK;
  } else if (rc == BZ_OK) {
    // bzip2 stopped short of the stream's end: out of input or out of room.
    rc = s.avail_out > 0 ? BZ_UNEXPECTED_EOF : BZ_OUTBUFF_FULL;
  }
  BZ2_bzDecompressEnd(&s);
  return rc;
}
