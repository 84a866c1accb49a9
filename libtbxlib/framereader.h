// The frame reader of one connection, as plain logic: bytes go in, in any
// split, and every complete frame's plain body comes out to a sink, or the
// connection is refused. The socket side asks wanted() bytes of its stream,
// feeds what it got, and closes the connection on TBXP_CLOSE; turning a body
// into a message is the sink's business. A TLS stream can hold decrypted bytes
// that the socket no longer signals: the caller keeps reading and feeding
// while the stream has bytes pending, before it waits for the socket again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "frameheader.h"
#include "objid.h"

// Results of TBXTBXPState::feed and of a frame sink.
inline constexpr int TBXP_CLOSE = -1;  // close the connection
inline constexpr int TBXP_MORE = 0;    // no frame completed; more bytes needed
inline constexpr int TBXP_FRAME = 2;   // a frame was read and handed over
// A sink's answer: the frame was taken, and the reader should take no more
// for now (the receiver's queues are full). feed keeps the bytes after the
// frame for resume().
inline constexpr int TBXP_PAUSE = 3;

// Why a connection was refused; each reason is also logged when it happens.
enum class TBXFrameRefusal {
  none,
  badMagic,          // "TBXP2: Bad TamberixProtocol signature"
  badVersion,        // "TBXP2: Unsupported protocol version (%u)"
  badSize,           // "TBXP2: Size invalid"
  undecompressable,  // "TBXP2: Unable to decompress"
  unexpectedSize,    // "TBXP2: Decompression returned unexpected size"
  bySink,            // the sink refused the frame's message
};

class TBXTBXPState;

// Receives the plain body of each complete frame (its header is
// state.header()). Answers TBXP_FRAME when the frame was taken (handed over,
// or dropped because a queue was full) and TBXP_CLOSE when its message is
// refused; the sink logs its own reasons. The body is valid during the call.
using TBXFrameSink = std::function<int(TBXTBXPState& state, const uint8_t* body, uint32_t size)>;

// How one frame's hop authentication came out.
enum class TBXHopAuth {
  proved,             // the frame proved its sender to this node
  provedForRelayed,   // it proved its sender to a node this node relays
  sameHop,            // no proof, from the hop proved before on this connection
  refusedOwnId,       // a proof that fails, claiming this node's own id
  refusedForgedRelayed,
  refusedForged,
  refusedMissing,     // no proof on a connection that has none yet
  refusedOtherHop,    // no proof, from another hop than the one proved
};

// What the receive path knows of a frame when it checks the hop: the message's
// ids and, when the frame carries a hop-authentication chunk, its check.
struct TBXHopAuthFacts {
  TBXOBJID src;     // previous hop, as the message claims
  TBXOBJID target;
  TBXOBJID sender;  // original sender (logged only)
  TBXOBJID ownId;   // this node
  // The chunk's valid(claimedId, signedForId); empty when the frame has no chunk.
  std::function<bool(const TBXOBJID& claimed, const TBXOBJID& signedFor)> valid;
  // Whether this node relays `id` over a bidirectional channel (false also when
  // that cannot be told, for instance when the table's lock was not obtained).
  std::function<bool(const TBXOBJID& id)> relays;
};

struct TBXHopAuthResult {
  TBXHopAuth verdict = TBXHopAuth::refusedMissing;
  // The first proof on this connection: the caller records the proved hop at
  // the connection's address (the one authenticated source of node addresses).
  bool firstProof = false;

  bool accepted() const {
    return verdict == TBXHopAuth::proved || verdict == TBXHopAuth::provedForRelayed ||
           verdict == TBXHopAuth::sameHop;
  }
  // The frame carried a proof that held: the hop's node object learns it.
  bool proof() const {
    return verdict == TBXHopAuth::proved || verdict == TBXHopAuth::provedForRelayed;
  }
};

class TBXTBXPState {
 public:
  enum : uint32_t { PHASE_MAGIC = 0, PHASE_HEADER = 1, PHASE_BODY = 2 };
  // Most bytes asked of the stream at once.
  static constexpr uint32_t kMaxRead = 4096;

  TBXTBXPState();
  TBXTBXPState(const TBXTBXPState&) = delete;
  TBXTBXPState& operator=(const TBXTBXPState&) = delete;

  // How many bytes to ask of the stream next: what the current phase still
  // misses, at most kMaxRead. Reading no more than this never takes bytes of
  // the next frame, so nothing is read ahead of the frame being handled.
  uint32_t wanted() const;

  // Takes n bytes (any number, several frames included) and hands each frame
  // completed by them to the sink, in order. TBXP_CLOSE as soon as a frame is
  // refused (the bytes after it are ignored; refusal() says why, and every
  // later call answers TBXP_CLOSE too); TBXP_PAUSE as soon as the sink asks
  // for a pause (the bytes after that frame are kept); else TBXP_FRAME when
  // at least one frame was handed over, TBXP_MORE when none was.
  int feed(const uint8_t* data, size_t n, const TBXFrameSink& sink);
  // After TBXP_PAUSE: the bytes kept, fed again (feed's answers).
  bool holdsBytes() const { return !held_.empty(); }
  int resume(const TBXFrameSink& sink);
  // Takes n bytes without handing frames over, after those already kept:
  // resume() hands them over later, in order. For a reader that must give
  // its socket back before its receiver has room for the frames.
  void keep(const uint8_t* data, size_t n);

  TBXFrameRefusal refusal() const { return refusal_; }
  bool closed() const { return refusal_ != TBXFrameRefusal::none; }

  // The reader's progress: header of the frame being read (of the frame
  // being handed over, inside a sink), phase and bytes still missing in it.
  const TBXNetFrameHeader& header() const { return header_; }
  uint32_t phase() const { return phase_; }
  uint32_t remaining() const { return remaining_; }

  // Hop authentication of one frame. With a proof: accepted when it holds for
  // (src, own id), or for (src, target) when this node relays the target; the
  // proved src becomes peerId. Without one: accepted only from the peerId
  // already proved. Logs each refusal; records nothing else.
  TBXHopAuthResult authenticateHop(const TBXHopAuthFacts& facts);

  // Records a frame's BIDIR flag; true when the connection has just become a
  // bidirectional channel (the caller then registers it).
  bool markBidir(uint32_t frameFlags);

  // Seconds of silence after which the connection is closed: half of the
  // usual time-out once the connection is a bidirectional channel.
  uint32_t idleTimeout(uint32_t connectTimeout) const {
    return bidir ? connectTimeout / 2 : connectTimeout;
  }

  // Facts about the connection, kept by the receive path.
  TBXOBJID peerId = TBXOBJID::Null;  // the previous hop proved on this connection
  bool bidir = false;                // a frame with TBXP_FLAG_BIDIR arrived

  // Set by the connection's owner: called with the proved hop when the
  // connection has just become a bidirectional channel, before the frame's
  // message is handed over, so that an answer to it already finds the
  // channel. False: no room for the channel; the frame is still handed over,
  // then the connection closes. Unset: the owner keeps no channels.
  std::function<bool(const TBXOBJID& peer)> registerChannel;

 private:
  int refuse(TBXFrameRefusal why);
  int takeHeader();
  int completeFrame(const TBXFrameSink& sink);
  void nextFrame();

  TBXNetFrameHeader header_;
  uint32_t count_ = 0;
  uint32_t phase_ = PHASE_MAGIC;
  uint32_t remaining_ = 4;
  uint8_t gathered_[16] = {};  // the magic, then the header numbers
  std::vector<uint8_t> wireBuffer_;
  std::vector<uint8_t> plainBuffer_;
  std::vector<uint8_t> held_;  // bytes after a frame whose sink paused
  TBXFrameRefusal refusal_ = TBXFrameRefusal::none;
};
