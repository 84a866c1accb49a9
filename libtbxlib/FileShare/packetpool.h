// Packet buffers of one size for a decoding session, carved from large slabs
// and reused once given back.
//
// A decoder holds tens of megabytes of partial sums and kept redundancy
// packets that come and go packet by packet. Taken one by one from the heap,
// every buffer is fresh memory from the system, and faulting its pages in
// costs more than all the XORs it takes; slabs of large packets are advised
// for huge pages, so a slab faults in a few steps. Memory leaves the pool
// when it is cleared or destroyed, never before: the pool holds at most what
// the session held at its peak. Large slabs then wait, up to 96 MiB in the
// process, for the next pool of their size, faulted in already.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

class TBXPacketPool {
 public:
  struct Return {
    TBXPacketPool* pool = nullptr;
    void operator()(uint64_t* p) const {
      if (pool && p) pool->giveBack(p);
    }
  };
  // A buffer of the pool's packet size, given back when it goes; its
  // contents are undefined when taken.
  using Buffer = std::unique_ptr<uint64_t[], Return>;

  TBXPacketPool() = default;
  ~TBXPacketPool() { clear(); }
  TBXPacketPool(const TBXPacketPool&) = delete;
  TBXPacketPool& operator=(const TBXPacketPool&) = delete;

  // Sets the packet size; buffers of the previous size must all be back.
  void reset(size_t packetBytes);
  // Throws std::bad_alloc when no memory is left.
  Buffer take();
  // Frees every slab; buffers must all be back.
  void clear();

 private:
  struct FreeSlab {
    void operator()(void* p) const { std::free(p); }
  };
  void giveBack(uint64_t* p);
  void grow();

  size_t bufferBytes_ = 0;
  size_t perSlab_ = 0;
  size_t slabBytes_ = 0;
  std::vector<std::unique_ptr<void, FreeSlab>> slabs_;
  std::vector<uint64_t*> free_;
};
