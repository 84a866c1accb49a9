#include "FileShare/ldpcsession.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "FileShare/xorblock.h"

namespace {

const char* kindName(bool data) { return data ? "DATA" : "FEC"; }

}  // namespace

int LDPCFecSession::InitSession(int32_t k, int32_t M, int32_t packetSize, int32_t flags, int32_t d,
                                int32_t seed, SessionType_enum type) {
  initialized_ = false;
  flags_ = flags;
  k_ = k;
  M_ = M;
  d_ = d;
  type_ = type;
  packetSize_ = packetSize;
  firstNonDecoded_ = 0;
  if (packetSize % 4 != 0) {
    std::fprintf(stderr, "LDPCFecSession::InitSession: ERROR: Packet size (%d bytes) IS NOT multiple of 4\n",
                 packetSize);
    return 1;
  }
  if (packetSize <= 0)
    throw std::invalid_argument("LDPCFecSession::InitSession: ERROR: Packet size (" +
                                std::to_string(packetSize) + " bytes) must be positive");
  if (int64_t(k) + M > INT32_MAX)
    throw std::invalid_argument("LDPCFecSession::InitSession: ERROR: too many packets");
  packetWords_ = uint32_t(packetSize) / 4;

  if (verbosity_ > 0) {
    static const char* const kBanner[] = {"Initializing LDGM FEC Session...",
                                          "Initializing LDGM STAIRCASE FEC Session...",
                                          "Initializing LDGM TRIANGLE FEC Session..."};
    if (type >= TypeLDGM && type <= TypeTRIANGLE) std::printf("%s\n", kBanner[type]);
    std::printf(" - DATA packets = %d\n - FEC packets = %d\n - Packets size = %d\n"
                " - Edges per DATA pkt = %d\n",
                k, M, packetSize, d);
    std::printf("Generating Parity Check Matrix (H)...\n");
  }
  H_ = CreatePchkMatrix(M, k + M, MethodBalanced, d, seed, false, type, verbosity_);
  if (!H_) {
    std::fprintf(stderr, "LDPCFecSession::InitSession: ERROR: call to CreatePchkMatrix failed!\n");
    return 1;
  }
  if (verbosity_ > 0) std::printf("Done!\n");
  if (verbosity_ > 1) {
    std::printf("Pchk Matrix:\n");
    H_->print(stdout);
  }

  if (flags & FLAG_DECODER) {
    // Buffers of an earlier session go back before the pool takes the new size.
    builtPkt_.reset();
    checkValues_.clear();
    parityPktCanvas_.clear();
    ownedData_.clear();
    try {
      pool_.reset(size_t(packetSize));
      builtPkt_ = newBuffer();
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "LDPCFecSession::InitSession:: ERROR, malloc failed for m_built_Pkt\n");
      H_.reset();
      return 1;
    }
    try {
      checkValues_.clear();
      checkValues_.resize(size_t(M));
      nbPktsInEqu_.assign(size_t(M), 0);
      unknownPkts_.assign(size_t(M), 0);
      nbEquForParity_.assign(size_t(M), 0);
      parityPktCanvas_.clear();
      parityPktCanvas_.resize(size_t(M));
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "LDPCFecSession::InitSession: ERROR: call to calloc failed for decoding tables!\n");
      EndSession();
      return 1;
    }
    for (int32_t r = 0; r < M; ++r) nbPktsInEqu_[size_t(r)] = unknownPkts_[size_t(r)] = H_->rowCount(r);
    for (int32_t j = 0; j < M; ++j) nbEquForParity_[size_t(j)] = H_->colCount(j);
  }
  initialized_ = true;
  return 0;
}

int LDPCFecSession::SetCallbackFunctions(DataPacketCallback callback) {
  if (callback) callback_ = callback;
  return 0;
}

void LDPCFecSession::EndSession() {
  if (!H_ && !initialized_) return;
  builtPkt_.reset();
  H_.reset();
  checkValues_.clear();
  nbPktsInEqu_.clear();
  unknownPkts_.clear();
  nbEquForParity_.clear();
  parityPktCanvas_.clear();
  ownedData_.clear();
  pool_.clear();
  initialized_ = false;
  flags_ = 0;
  packetSize_ = 0;
  packetWords_ = 0;
  k_ = M_ = d_ = 0;
  firstNonDecoded_ = 0;
}

size_t LDPCFecSession::heldBufferBytes() const {
  size_t n = ownedData_.size() + (builtPkt_ ? 1 : 0);
  for (const auto& b : checkValues_) n += b ? 1 : 0;
  for (const auto& b : parityPktCanvas_) n += b ? 1 : 0;
  return n * size_t(packetSize_);
}

void LDPCFecSession::MoreAbout(std::FILE* out) const {
  std::fprintf(out,
               "Tamberix LDGM/LDPC large-block FEC codec, version 1.7\n"
               "  Sparse parity-check codes over GF(2) decoded iteratively by peeling;\n"
               "  packets are combined by XOR.\n");
  static const char* const kMode[] = {"  LDGM codec mode\n", "  LDGM Staircase codec mode\n",
                                      "  LDGM Triangle codec mode\n"};
  if (type_ >= TypeLDGM && type_ <= TypeTRIANGLE) std::fputs(kMode[type_], out);
}

void LDPCFecSession::checkIndex(int32_t index, const char* who) const {
  if (!initialized_)
    throw std::logic_error(std::string("LDPCFecSession::") + who + ": ERROR: LDPC Session is NOT initialized!");
  if (index < 0 || int64_t(index) >= int64_t(k_) + M_)
    throw std::out_of_range(std::string("LDPCFecSession::") + who + ": ERROR: packet index " +
                            std::to_string(index) + " out of range");
}

int LDPCFecSession::BuildFecPacket(void** table, int32_t row, void* out, void* context) {
  if (!initialized_ || !(flags_ & FLAG_CODER))
    throw std::logic_error("LDPCFecSession::BuildFecPacket: ERROR: session not initialized for encoding");
  if (row < 0 || row >= M_)
    throw std::out_of_range("LDPCFecSession::BuildFecPacket: ERROR: FEC packet " + std::to_string(row) +
                            " out of range");
  if (type_ > TypeTRIANGLE) {
    std::memset(out, 0, size_t(packetSize_));
    std::fprintf(stderr, "LDPCFecSession::BuildFecPacket: ERROR, SESSION MODE NOT IMPLEMENTED YET! (%d)\n",
                 int(type_));
    return 1;
  }
  // Gather the row's other packets first, then XOR them all in one pass.
  std::vector<const void*> srcs;
  srcs.reserve(16);
  for (mod2entry* e = H_->firstInRow(row); !mod2sparse::isHeader(e); e = e->right) {
    if (e->col == row) continue;
    const int32_t s = GetPktSeqno(e->col);
    if (s < k_ && !table[s] && callback_) table[s] = callback_(packetSize_, s, context);
    if (!table[s]) {
      std::memset(out, 0, size_t(packetSize_));
      std::fprintf(stderr, "LDPCFecSession::BuildFecPacket: FATAL ERROR, packet %d is not allocated!\n", s);
      return 1;
    }
    srcs.push_back(table[s]);
  }
  tbxXorMany(out, srcs.data(), srcs.size(), size_t(packetSize_));
  if (verbosity_ > 0) std::printf("LDPCFecSession::BuildFecPacket: FEC packet seq=%d created\n", k_ + row);
  return 0;
}

bool LDPCFecSession::known(void** table, int32_t index, bool rebuilt) {
  if (!rebuilt && mod2sparse::isHeader(H_->firstInCol(GetMatrixCol(index)))) return true;
  if (index < k_) return table[index] != nullptr;
  return parityPktCanvas_[size_t(index - k_)] != nullptr;
}

bool LDPCFecSession::PacketAlreadyKnown(void** table, int32_t index) {
  checkIndex(index, "PacketAlreadyKnown");
  if (!(flags_ & FLAG_DECODER)) return index < k_ && table[index] != nullptr;
  const bool isKnown = known(table, index, false);
  if (isKnown && verbosity_ > 0)
    std::printf("LDPCFecSession::PacketAlreadyKnown: %s packet %d already received or rebuilt\n",
                kindName(index < k_), index);
  return isKnown;
}

bool LDPCFecSession::IsDecodingComplete(void** table) {
  if (!initialized_) {
    std::fprintf(stderr, "LDPCFecSession::IsDecodingComplete: ERROR: LDPC Session is NOT initialized!\n");
    return false;
  }
  for (int32_t i = firstNonDecoded_; i < k_; ++i) {
    if (!table[i]) {
      firstNonDecoded_ = i;
      return false;
    }
  }
  firstNonDecoded_ = k_;
  return true;
}

void LDPCFecSession::dropFecEntry(int32_t col) {
  if (--nbEquForParity_[size_t(col)] == 0) parityPktCanvas_[size_t(col)].reset();
}

// A row that has just got its partial sum takes in the packets that reached it
// before: data packets from the table (through the callback), FEC packets from
// their kept copies.
void LDPCFecSession::catchUpRow(void** table, int32_t r, void* context) {
  uint64_t* sum = checkValues_[size_t(r)].get();
  mod2entry* f = H_->firstInRow(r);
  while (!mod2sparse::isHeader(f)) {
    mod2entry* next = f->right;
    const void* value = nullptr;
    const bool fecCol = f->col < M_;
    if (fecCol) {
      value = parityPktCanvas_[size_t(f->col)].get();
    } else {
      const int32_t s = GetPktSeqno(f->col);
      if (table[s]) {
        if (callback_) table[s] = callback_(packetSize_, s, context);
        value = table[s];
      }
    }
    if (value) {
      tbxXorInto(sum, value, size_t(packetSize_));
      --nbPktsInEqu_[size_t(r)];
      const int32_t col = f->col;
      H_->remove(f);
      if (fecCol) dropFecEntry(col);
    }
    f = next;
  }
}

std::vector<int32_t> LDPCFecSession::foldPacket(void** table, const void* packet, int32_t index,
                                                bool store, void* context, bool rebuilt) {
  std::vector<int32_t> solvable;
  const bool isData = index < k_;
  if (known(table, index, rebuilt)) {
    if (verbosity_ > 0)
      std::printf("LDPCFecSession::DecodeFecStep: %s packet %d already received or rebuilt, ignored...\n",
                  kindName(isData), index);
    return solvable;
  }
  if (verbosity_ > 0)
    std::printf("LDPCFecSession::DecodeFecStep: Processing NEW %s packet: seq=%d\n",
                isData ? "DATA" : "FEC ", index);

  const int32_t c = GetMatrixCol(index);
  // With the triangle's low ratio every row sums from its first packet on, and
  // nothing is caught up later.
  const bool ratioLow = type_ == TypeTRIANGLE && (k_ + M_) / k_ < 2;

  if (isData) {
    if (store) {
      void* dest = nullptr;
      if (callback_) {
        dest = callback_(packetSize_, index, context);
      } else {
        ownedData_.push_back(newBuffer());
        dest = ownedData_.back().get();
      }
      if (!dest) throw std::bad_alloc();
      if (dest != packet) std::memcpy(dest, packet, size_t(packetSize_));
      table[index] = dest;
    } else {
      table[index] = const_cast<void*>(packet);
    }
  } else if (!ratioLow) {
    // Kept only while a row of it still waits for more than two packets: a
    // row that gets its partial sum later needs the value to catch up.
    bool keep = false;
    for (mod2entry* e = H_->firstInCol(c); !mod2sparse::isHeader(e); e = e->down)
      if (unknownPkts_[size_t(e->row)] > 2) keep = true;
    if (keep) {
      Buffer copy = newBuffer();
      std::memcpy(copy.get(), packet, size_t(packetSize_));
      parityPktCanvas_[size_t(index - k_)] = std::move(copy);
    }
  }

  mod2entry* e = H_->firstInCol(c);
  while (!mod2sparse::isHeader(e)) {
    mod2entry* next = e->down;
    const int32_t r = e->row;
    Buffer& sum = checkValues_[size_t(r)];
    if (nbPktsInEqu_[size_t(r)] != 1) {
      if (sum) {
        tbxXorInto(sum.get(), packet, size_t(packetSize_));
      } else if (unknownPkts_[size_t(r)] == 2 || ratioLow) {
        // A new partial sum starts as this packet, the XOR of it into zeros.
        sum = newBuffer();
        std::memcpy(sum.get(), packet, size_t(packetSize_));
      }
    }
    --unknownPkts_[size_t(r)];
    if (sum) {
      --nbPktsInEqu_[size_t(r)];
      H_->remove(e);
      if (c < M_) dropFecEntry(c);
      if (!ratioLow) catchUpRow(table, r, context);
      // A row with nothing left can never yield a packet again.
      if (nbPktsInEqu_[size_t(r)] == 0) sum.reset();
    }
    if (nbPktsInEqu_[size_t(r)] == 1) solvable.push_back(r);
    e = next;
  }
  return solvable;
}

int LDPCFecSession::DecodeFecStep(void** table, const void* packet, int32_t index, bool store,
                                  void* context) {
  checkIndex(index, "DecodeFecStep");
  if (!(flags_ & FLAG_DECODER))
    throw std::logic_error("LDPCFecSession::DecodeFecStep: ERROR: session not initialized for decoding");
  try {
    // Rebuilding is depth first: a rebuilt packet is folded in and the rows it
    // leaves solvable are rebuilt before the next row of the packet before it.
    // An explicit stack keeps a long chain of rebuilds off the thread's stack.
    struct Frame {
      std::vector<int32_t> rows;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({foldPacket(table, packet, index, store, context, false), 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.rows.size()) {
        stack.pop_back();
        continue;
      }
      const int32_t r = top.rows[top.next++];
      if (nbPktsInEqu_[size_t(r)] != 1) continue;
      mod2entry* f = H_->firstInRow(r);
      const int32_t col = f->col;
      const int32_t s = GetPktSeqno(col);
      // The row's sum is the packet: taken over, not copied.
      std::swap(builtPkt_, checkValues_[size_t(r)]);
      checkValues_[size_t(r)].reset();
      --nbPktsInEqu_[size_t(r)];
      H_->remove(f);
      if (col < M_) dropFecEntry(col);
      if (verbosity_ > 0)
        std::printf("LDPCFecSession::DecodeFecStep: => REBUILT %s pkt %d\n", kindName(s < k_), s);
      // `top` may move when the stack grows.
      std::vector<int32_t> rows = foldPacket(table, builtPkt_.get(), s, true, context, true);
      stack.push_back({std::move(rows), 0});
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "LDPCFecSession::DecodeFecStep: ERROR, out of memory!\n");
    return 1;
  }
  return 0;
}
