// The encoder task: on the node that shares a file, it builds requested
// redundancy (FEC) blocks into the store of encoded blocks, in runs of up to
// five consecutive blocks, and pushes each one to the node that answers for
// the block's key, which caches it for every downloader.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "FileShare/fsworker.h"
#include "objid.h"

class TBXFSHelper;

// One request as it waits in the encoder's queue: 48 bytes in host byte
// order (file id, block index, requester id, request time).
struct TBXFSEncodeRequest {
  static constexpr size_t kSize = 48;

  TBXOBJID fileId;
  uint32_t block = 0;
  TBXOBJID requester = TBXOBJID::Null;  // not read by the task
  uint32_t time = 0;                    // seconds since the epoch; not read by the task

  void writeTo(uint8_t* out) const;
  // False when the bytes are too few to hold a request.
  static bool readFrom(const uint8_t* bytes, size_t length, TBXFSEncodeRequest& out);
};

class ACEStreamEncoder : public TBXFSWorkerTask {
 public:
  static constexpr uint32_t kRunLength = 5;
  static constexpr int32_t kPushValidity = 900;

  explicit ACEStreamEncoder(TBXFSHelper& owner);
  ~ACEStreamEncoder() override;

  // Queues a request without waiting for room: false when the queue is full
  // or closed.
  bool queueRequest(const TBXFSEncodeRequest& request);

  void process(ACE_Message_Block& block) override;
  // The work on one request: FEC block `block` of file `fileId`.
  void encode(const TBXOBJID& fileId, uint32_t block);
  // Pushes block `block` of `fileId` from the encoded-block store to its key;
  // false when the store no longer holds it or the node refused the message.
  bool send(const TBXOBJID& fileId, uint32_t block, uint32_t size);

  // Block keys pushed and not yet forgotten.
  size_t recentlySent() const { return sent.size(); }

 private:
  using Clock = std::chrono::steady_clock;

  void forgetOldPushes();

  TBXFSHelper& owner;
  std::unordered_map<TBXOBJID, Clock::time_point, TBXOBJIDHash> sent;
};
