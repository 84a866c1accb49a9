// An LDGM forward-error-correction session: k data packets, M FEC packets.
//
// Encoding builds FEC packet j as the XOR of the other packets of matrix row
// j. Decoding peels: packets arrive in any order, each is folded into the row
// equations it belongs to, and a row left with one unknown packet yields it.
//
// Packet tables belong to the caller: arrays of buffer pointers indexed by
// packet number (k + M entries for encoding, k for decoding) where a non-null
// entry marks a known packet. Data packets can be reached through a callback
// instead, so that a session never holds a copy of the data (the file codec
// hands out mappings of the file).
//
// A session has no lock of its own: its user serialises every call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "FileShare/ldpcpchk.h"
#include "FileShare/mod2sparse.h"
#include "FileShare/packetpool.h"

class LDPCFecSession {
 public:
  // Returns the buffer of data packet `index` (packetSize bytes), or null.
  using DataPacketCallback = void* (*)(int32_t packetSize, int32_t index, void* context);

  enum Flags : int32_t { FLAG_CODER = 1, FLAG_DECODER = 2 };

  LDPCFecSession() = default;
  ~LDPCFecSession() { EndSession(); }
  LDPCFecSession(const LDPCFecSession&) = delete;
  LDPCFecSession& operator=(const LDPCFecSession&) = delete;

  // 0 on success, 1 on failure (a packet size that is not a multiple of 4, d
  // greater than M: messages on standard error). Throws std::invalid_argument
  // for dimensions no matrix can have (k or M below 1, a packet size below 1,
  // negative d, sizes beyond 32 bits). Call it on a session not initialised.
  int InitSession(int32_t k, int32_t M, int32_t packetSize, int32_t flags, int32_t d, int32_t seed,
                  SessionType_enum type);
  // A null callback keeps the one stored.
  int SetCallbackFunctions(DataPacketCallback callback);
  // Frees the matrix and the decoding state; the session can be initialised
  // again. Buffers it allocated for data packets go too.
  void EndSession();
  void SetVerbosity(int32_t verbosity) { verbosity_ = verbosity; }
  void MoreAbout(std::FILE* out) const;

  // Builds FEC packet `row` into out (packetSize bytes). 1 when a packet it
  // needs is neither in the table nor given by the callback, or for an
  // unsupported type. Throws std::out_of_range for a row outside 0..M-1 and
  // std::logic_error on a session not initialised for encoding.
  int BuildFecPacket(void** table, int32_t row, void* out, void* context);

  int32_t GetMatrixCol(int32_t index) const { return index < k_ ? index + M_ : index - k_; }
  int32_t GetPktSeqno(int32_t column) const { return column < M_ ? column + k_ : column - M_; }

  // Folds packet `index` (packetSize bytes) in and rebuilds what it can. A data
  // packet is copied into the callback's buffer (store set) or referenced
  // (store clear: the caller keeps `packet` alive). 0 also for a packet already
  // known (ignored); 1 when memory ran out. Throws std::out_of_range for an
  // index outside 0..k+M-1, std::logic_error on a session not initialised for
  // decoding, and whatever the callback throws.
  int DecodeFecStep(void** table, const void* packet, int32_t index, bool store, void* context);
  // Throws std::out_of_range for an index outside 0..k+M-1.
  bool PacketAlreadyKnown(void** table, int32_t index);
  bool IsDecodingComplete(void** table);

  bool isInitialized() const { return initialized_; }
  int32_t k() const { return k_; }
  int32_t M() const { return M_; }
  int32_t packetSize() const { return packetSize_; }
  // The parity-check matrix (null when not initialised); decoding removes
  // entries as packets are folded.
  const mod2sparse* matrix() const { return H_.get(); }
  // Bytes of the decoding state held right now: partial sums, kept FEC
  // copies and data packets stored without a callback (the matrix aside).
  size_t heldBufferBytes() const;

 private:
  using Buffer = TBXPacketPool::Buffer;
  Buffer newBuffer() { return pool_.take(); }
  bool known(void** table, int32_t index, bool rebuilt);
  void checkIndex(int32_t index, const char* who) const;
  // Steps of one packet: record and fold. Returns the rows it left solvable.
  std::vector<int32_t> foldPacket(void** table, const void* packet, int32_t index, bool store,
                                  void* context, bool rebuilt);
  void catchUpRow(void** table, int32_t row, void* context);
  void dropFecEntry(int32_t col);

  bool initialized_ = false;
  int32_t flags_ = 0;
  int32_t verbosity_ = 0;
  int32_t packetSize_ = 0;
  uint32_t packetWords_ = 0;
  int32_t k_ = 0;
  int32_t M_ = 0;
  std::unique_ptr<mod2sparse> H_;
  int32_t d_ = 0;
  TBXPacketPool pool_;                   // every buffer below; declared first, so it goes last
  std::vector<Buffer> checkValues_;      // per row: partial sum, from two unknowns on
  std::vector<int32_t> nbPktsInEqu_;     // per row: entries still present
  int32_t firstNonDecoded_ = 0;          // where IsDecodingComplete resumes
  std::vector<int32_t> unknownPkts_;     // per row: packets not yet processed
  std::vector<int32_t> nbEquForParity_;  // per FEC column: entries still present
  std::vector<Buffer> parityPktCanvas_;  // per FEC packet: the kept copy
  SessionType_enum type_ = TypeLDGM;
  Buffer builtPkt_;                      // the packet being rebuilt
  std::vector<Buffer> ownedData_;        // data packets stored without a callback
  DataPacketCallback callback_ = nullptr;
};
