// Arbitrary byte streams through a connection's frame reader, fed once whole
// and once in pieces: both must hand over the same frames and end the same way.
//
// Input: one byte choosing how the pieces are cut, one byte naming a frame
// for the receiver to refuse, then the stream.
#include <ace/Log_Msg.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framereader.h"

namespace {

struct Frame {
  TBXNetFrameHeader header;
  std::vector<uint8_t> body;
};

struct Outcome {
  std::vector<Frame> frames;
  bool closed = false;
  TBXFrameRefusal refusal = TBXFrameRefusal::none;
};

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.closed != b.closed || a.refusal != b.refusal || a.frames.size() != b.frames.size()) return false;
  for (size_t i = 0; i < a.frames.size(); ++i) {
    const Frame& x = a.frames[i];
    const Frame& y = b.frames[i];
    if (x.header.version != y.header.version || x.header.wireSize != y.header.wireSize ||
        x.header.plainSize != y.header.plainSize || x.header.flags != y.header.flags ||
        x.body != y.body) {
      return false;
    }
  }
  return true;
}

// cut == 0: one piece; cut % 4 == 1: as the reader asks; else pieces of
// pseudo-random sizes up to 64 * cut bytes.
Outcome run(const uint8_t* data, size_t size, uint8_t cut, uint8_t refuseAt) {
  Outcome out;
  TBXTBXPState state;
  TBXFrameSink sink = [&](TBXTBXPState& s, const uint8_t* body, uint32_t n) {
    check(n == s.header().plainSize && n > 0 && n <= TBXP_MAX_BODY);
    out.frames.push_back({s.header(), std::vector<uint8_t>(body, body + n)});
    return out.frames.size() == refuseAt ? TBXP_CLOSE : TBXP_FRAME;
  };
  uint32_t lcg = cut;
  size_t at = 0;
  while (at < size) {
    check(state.wanted() >= 1 && state.wanted() <= TBXTBXPState::kMaxRead);
    size_t n = size - at;
    if (cut != 0 && cut % 4 == 1) {
      n = std::min<size_t>(n, state.wanted());
    } else if (cut != 0) {
      lcg = lcg * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (lcg >> 16) % (64u * cut));
    }
    size_t before = out.frames.size();
    int r = state.feed(data + at, n, sink);
    at += n;
    check(r == TBXP_CLOSE || r == TBXP_MORE || r == TBXP_FRAME);
    check((r == TBXP_MORE) == (out.frames.size() == before) || r == TBXP_CLOSE);
    if (r == TBXP_CLOSE) break;
  }
  out.closed = state.closed();
  out.refusal = state.refusal();
  if (out.closed) check(state.wanted() == 0 && state.feed(data, size, sink) == TBXP_CLOSE);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused frames log at LM_CRITICAL; thousands of lines a second help nobody.
  ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t cut = data[0];
  const uint8_t refuseAt = data[1];
  const uint8_t* stream = data + 2;
  const size_t len = size - 2;
  Outcome whole = run(stream, len, 0, refuseAt);
  Outcome pieces = run(stream, len, cut == 0 ? 1 : cut, refuseAt);
  check(same(whole, pieces));
  return 0;
}
