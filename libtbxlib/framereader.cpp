/*
 * Reassembles frames from a byte stream as a three-phase state machine: four magic bytes, sixteen
 * header bytes, then wireSize body bytes. feed copies at most remaining_ bytes per step, into
 * gathered_ for the first two phases and into wireBuffer_ for the body, and moves on each time a
 * phase fills. A finished body is decompressed when its two sizes differ and is handed to the
 * sink. nextFrame then resets for the next magic. refuse records a reason and frees the buffers,
 * after which every entry point answers TBXP_CLOSE. authenticateHop and markBidir keep
 * per-connection facts (peerId, bidir) that the receive path consults frame by frame.
 */
#include "framereader.h"

#include <ace/Log_Msg.h>
#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bzbuffers.h"
#include "cdr.h"
#include "logdebug.h"
#include "stream.h"

namespace {

// sizeof a char[4] gives 4, and the header numbers then take 20 - 4 = 16 bytes, which is exactly
// the size of gathered_. The header phase therefore never writes past that array.
constexpr uint32_t kMagicSize = sizeof TBXNetFrameHeader::kMagic;
constexpr uint32_t kHeaderNumbers = TBXNetFrameHeader::kWireSize - kMagicSize;
// The body buffer grows with the bytes that arrive rather than with what an
// unproved header announces.
constexpr size_t kFirstBodyReserve = 64 * 1024;

// Swapping with an empty vector gives the capacity back as well, which clear() would keep. A 512
// KiB body buffer is not held between frames or after a refusal.
void release(std::vector<uint8_t>& v) { std::vector<uint8_t>().swap(v); }

}  // namespace

// Lets header() report the written protocol version before any frame's header has been parsed.
TBXTBXPState::TBXTBXPState() {
  header_.version = TBXP_VERSION;
}

// A closed reader asks for nothing. Otherwise the request is capped. For example, a 10000-byte
// body is asked for as 4096, 4096, then 1808 bytes, and the request never reaches past the current
// phase.
uint32_t TBXTBXPState::wanted() const {
  if (closed()) return 0;
  return std::min(remaining_, kMaxRead);
}

// Answers TBXP_CLOSE so callers can return its value directly. Once refusal_ is set, closed()
// stays true for the connection's lifetime.
int TBXTBXPState::refuse(TBXFrameRefusal why) {
  switch (why) {
    case TBXFrameRefusal::badMagic:
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: Bad TamberixProtocol signature\n")));
      break;
    case TBXFrameRefusal::badVersion:
      TBX_DEBUG((LM_DEBUG, ACE_TEXT("TBXP2: Unsupported protocol version (%u)\n"), header_.version));
      break;
    case TBXFrameRefusal::badSize:
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: Size invalid\n")));
      break;
    case TBXFrameRefusal::undecompressable:
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: Unable to decompress\n")));
      break;
    case TBXFrameRefusal::unexpectedSize:
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: Decompression returned unexpected size\n")));
      break;
    case TBXFrameRefusal::none:
    case TBXFrameRefusal::bySink:
      break;  // the sink has said why
  }
  refusal_ = why;
  release(wireBuffer_);
  release(plainBuffer_);
  return TBXP_CLOSE;
}

// Called only after the sink has returned, so the body pointer the sink received stays valid for
// the whole call.
void TBXTBXPState::nextFrame() {
  phase_ = PHASE_MAGIC;
  remaining_ = kMagicSize;
  count_ = 0;
  release(wireBuffer_);
  release(plainBuffer_);
}

// Version must fall within 10..12, and each size within 1..0x80000; zero is refused because a
// writer never frames an empty body. Returns TBXP_CLOSE (negative) through refuse, or TBXP_MORE
// when the body phase begins.
int TBXTBXPState::takeHeader() {
  // The numbers are a CDR stream of their own, so no padding precedes them.
  TBXInputCDR in(gathered_, kHeaderNumbers);
  TBXStream s(in);
  header_.serial(s);
  if (header_.version < TBXP_MIN_VERSION || header_.version > TBXP_MAX_VERSION) {
    return refuse(TBXFrameRefusal::badVersion);
  }
  if (header_.plainSize > TBXP_MAX_BODY || header_.wireSize > TBXP_MAX_BODY ||
      header_.wireSize == 0 || header_.plainSize == 0) {
    return refuse(TBXFrameRefusal::badSize);
  }
  // Example: a header announcing 0x80000 bytes reserves only 65536 up front. The rest grows in
  // feed as bytes actually arrive.
  wireBuffer_.reserve(std::min<size_t>(header_.wireSize, kFirstBodyReserve));
  phase_ = PHASE_BODY;
  count_ = 0;
  remaining_ = header_.wireSize;
  return TBXP_MORE;
}

// Unequal sizes mark a compressed body, since the writer compresses only when the result is
// strictly smaller. The plain buffer is allocated only once the whole compressed body is here. The
// decompressed length must match plainSize exactly; a shorter result is refused.
int TBXTBXPState::completeFrame(const TBXFrameSink& sink) {
  if (header_.wireSize != header_.plainSize) {
    // Allocated only once the whole compressed body is here.
    plainBuffer_.resize(header_.plainSize);
    unsigned int plainLen = header_.plainSize;
    int rc = tbxBzDecompress(wireBuffer_.data(), header_.wireSize, plainBuffer_.data(), &plainLen);
    if (rc != BZ_OK) return refuse(TBXFrameRefusal::undecompressable);
    if (plainLen != header_.plainSize) return refuse(TBXFrameRefusal::unexpectedSize);
    release(wireBuffer_);
  } else {
    // Equal sizes: the wire buffer becomes the plain buffer without a copy.
    plainBuffer_ = std::move(wireBuffer_);
  }
  // The reader is reset before a sink refusal is turned into a close. Any non-negative answer
  // other than TBXP_PAUSE counts as a delivered frame.
  int r = sink(*this, plainBuffer_.data(), header_.plainSize);
  nextFrame();
  if (r < 0) return refuse(TBXFrameRefusal::bySink);
  return r == TBXP_PAUSE ? TBXP_PAUSE : TBXP_FRAME;
}

int TBXTBXPState::feed(const uint8_t* data, size_t n, const TBXFrameSink& sink) {
  if (closed()) return TBXP_CLOSE;
  int result = TBXP_MORE;
  while (n > 0) {
    // Taking at most remaining_ keeps bytes of the next phase or frame out of the current one. The
    // cast cannot truncate because the value is bounded by a uint32_t.
    const uint32_t take = static_cast<uint32_t>(std::min<size_t>(n, remaining_));
    if (phase_ == PHASE_BODY) {
      // Grows geometrically but never past the announced wireSize. Example: wireSize 200000,
      // capacity 65536 full, take 4096 gives reserve(min(200000, max(69632, 131072))) = 131072.
      if (wireBuffer_.capacity() - wireBuffer_.size() < take) {
        wireBuffer_.reserve(std::min<size_t>(
            header_.wireSize, std::max(wireBuffer_.size() + take, 2 * wireBuffer_.capacity())));
      }
      wireBuffer_.insert(wireBuffer_.end(), data, data + take);
    } else {
      // count_ + take never exceeds 4 in the magic phase or 16 in the header phase, because take
      // is bounded by remaining_.
      std::memcpy(gathered_ + count_, data, take);
    }
    count_ += take;
    remaining_ -= take;
    data += take;
    n -= take;
    // The phase is still short, so the loop keeps consuming input; it ends with TBXP_MORE or FRAME
    // when n runs out.
    if (remaining_ > 0) continue;

    if (phase_ == PHASE_MAGIC) {
      if (std::memcmp(gathered_, TBXNetFrameHeader::kMagic, kMagicSize) != 0) {
        return refuse(TBXFrameRefusal::badMagic);
      }
      phase_ = PHASE_HEADER;
      remaining_ = kHeaderNumbers;
      count_ = 0;
    } else if (phase_ == PHASE_HEADER) {
      // takeHeader has already recorded the refusal; only the close result is passed on.
      if (takeHeader() < 0) return TBXP_CLOSE;
    } else {
      const int r = completeFrame(sink);
      if (r < 0) return TBXP_CLOSE;
      if (r == TBXP_PAUSE) {
        // The bytes after the paused frame are appended behind anything already kept, so resume()
        // delivers them in arrival order.
        held_.insert(held_.end(), data, data + n);
        return TBXP_PAUSE;
      }
      // Stays TBXP_FRAME even if the loop later ends mid-frame, because at least one frame went
      // out.
      result = TBXP_FRAME;
    }
  }
  return result;
}

// held_ is emptied before feeding, so a second pause inside this feed appends the remainder to an
// empty held_ rather than to the vector being read.
int TBXTBXPState::resume(const TBXFrameSink& sink) {
  std::vector<uint8_t> bytes;
  bytes.swap(held_);
  return feed(bytes.data(), bytes.size(), sink);
}

void TBXTBXPState::keep(const uint8_t* data, size_t n) {
  // A refused connection's bytes would be ignored anyway.
  if (!closed()) held_.insert(held_.end(), data, data + n);
}

// An empty valid function means the frame had no hop-authentication chunk. That case is settled
// only against peerId: refused while nothing is proved yet, refused for any other src, accepted as
// sameHop for the proved one.
TBXHopAuthResult TBXTBXPState::authenticateHop(const TBXHopAuthFacts& f) {
  TBXHopAuthResult r;
  const std::string src = f.src.toString();
  if (!f.valid) {
    if (peerId.isNull()) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: AUTH: No authentication when needed ! (from: %C)\n"),
                 src.c_str()));
      r.verdict = TBXHopAuth::refusedMissing;
    } else if (f.src != peerId) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: AUTH: Invalid auth token for traffic ! (from: %C)\n"),
                 src.c_str()));
      r.verdict = TBXHopAuth::refusedOtherHop;
    } else {
      r.verdict = TBXHopAuth::sameHop;
    }
    return r;
  }

  // First the proof is checked for this node's own id. Only after that fails is a proof signed for
  // a relayed target considered, and only when relays is set and answers true.
  if (f.valid(f.src, f.ownId)) {
    r.verdict = TBXHopAuth::proved;
  } else {
    const std::string target = f.target.toString();
    TBX_DEBUG((LM_DEBUG,
               ACE_TEXT("TBXP2: AUTH: normal case does't validate src:%C dst:%C sender:%C\n"),
               src.c_str(), target.c_str(), f.sender.toString().c_str()));
    // A src equal to this node's id with a failing proof is refused before any relay check.
    if (f.src == f.ownId) {
      TBX_DEBUG((LM_DEBUG,
                 ACE_TEXT("TBXP2: AUTH: auth does not validate, comes from previously relayed node "
                          "pointing to our ip ? (to: %C)\n"),
                 target.c_str()));
      r.verdict = TBXHopAuth::refusedOwnId;
    } else if (f.relays && f.relays(f.target)) {
      if (f.valid(f.src, f.target)) {
        TBX_DEBUG((LM_DEBUG,
                   ACE_TEXT("TBXP2: AUTH: accepted a auth targeted to a node which is relayed by me\n")));
        r.verdict = TBXHopAuth::provedForRelayed;
      } else {
        TBX_DEBUG((LM_DEBUG,
                   ACE_TEXT("TBXP2: AUTH: Error NID Forgery detected, hackers in vicinity for relayed ! "
                            "(from: %C)\n"),
                   src.c_str()));
        r.verdict = TBXHopAuth::refusedForgedRelayed;
      }
    } else {
      TBX_DEBUG((LM_DEBUG,
                 ACE_TEXT("TBXP2: AUTH: Error NID Forgery detected, hackers in vicinity ! (from: %C)\n"),
                 src.c_str()));
      r.verdict = TBXHopAuth::refusedForged;
    }
  }
  // Only proved verdicts move peerId. firstProof is true when no hop had been proved before; a
  // later proof from another src replaces peerId.
  if (r.proof()) {
    r.firstProof = peerId.isNull();
    peerId = f.src;
  }
  return r;
}

// Answers true once per connection, on the first frame carrying the BIDIR flag; frames without it
// and later BIDIR frames answer false.
bool TBXTBXPState::markBidir(uint32_t frameFlags) {
  if (!(frameFlags & TBXP_FLAG_BIDIR) || bidir) return false;
  bidir = true;
  return true;
}
