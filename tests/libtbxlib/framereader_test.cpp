// The frame reader of a connection fed bytes in any split: the bodies it hands
// over, the frames it refuses, and the per-connection facts it keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cdr.h"
#include "framereader.h"
#include "framewriter.h"
#include "stream.h"
#include "support/logcapture.h"
#include "support/samplebodies.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Equality compares version, both sizes, flags and the body, so a wrong header choice fails as
// surely as a wrong body.
struct Received {
  TBXNetFrameHeader header;
  Bytes body;
  bool operator==(const Received& o) const {
    return header.version == o.header.version && header.wireSize == o.header.wireSize &&
           header.plainSize == o.header.plainSize && header.flags == o.header.flags &&
           body == o.body;
  }
};

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// Encodes through the real writer with block size 3, so the reader is tested on what the writer
// produces. When expect is given it gets the header the writer chose, compressed or not, together
// with the original body, which is what the reader must hand back.
Bytes written(const Bytes& body, uint32_t flags, Received* expect = nullptr) {
  TBXFrame f;
  EXPECT_EQ(tbxWriteFrame(body.data(), body.size(), flags, 3, f), TBXFrameWriteStatus::ok);
  if (expect) *expect = {f.header, body};
  return f.bytes;
}

// A frame with any header, for what no writer of ours would send.
Bytes rawFrame(uint32_t version, uint32_t wireSize, uint32_t plainSize, const Bytes& body,
               const char* magic = "TBXP") {
  // Writes the 4 magic bytes, then version, wireSize and plainSize, then a fourth number fixed at
  // 0. The body is appended unchanged, so the sizes and the body need not agree.
  TBXOutputCDR out;
  out.writeBytes(magic, 4);
  for (uint32_t v : {version, wireSize, plainSize, 0u}) out.write(v);
  Bytes b = out.toVector();
  append(b, body);
  return b;
}

// Feeds a byte stream to a fresh reader in pieces of piece(state) bytes, as a
// connection would, until it is used up or the reader closes.
struct Outcome {
  // Every frame the sink was given, in order, including one it refused.
  std::vector<Received> frames;
  std::vector<int> results;  // of every feed
  int frameResults = 0;      // feeds that answered TBXP_FRAME
  bool closed = false;
  TBXFrameRefusal refusal = TBXFrameRefusal::none;
};

using Piece = std::function<size_t(const TBXTBXPState&)>;

// The sink records every frame it receives and answers TBXP_CLOSE only for the frame whose index
// equals refuseFrame; the default -1 matches no index.
Outcome feedAll(const Bytes& stream, const Piece& piece, int refuseFrame = -1) {
  Outcome run;
  TBXTBXPState state;
  TBXFrameSink sink = [&](TBXTBXPState& s, const uint8_t* body, uint32_t size) {
    int index = static_cast<int>(run.frames.size());
    run.frames.push_back({s.header(), Bytes(body, body + size)});
    return index == refuseFrame ? TBXP_CLOSE : TBXP_FRAME;
  };
  size_t at = 0;
  while (at < stream.size()) {
    // piece may ask for more than is left (the "whole" split returns SIZE_MAX), so n is clamped to
    // the remaining bytes.
    size_t n = std::min(piece(state), stream.size() - at);
    int r = state.feed(stream.data() + at, n, sink);
    run.results.push_back(r);
    at += n;
    if (r == TBXP_FRAME) ++run.frameResults;
    if (r == TBXP_CLOSE) break;
  }
  run.closed = state.closed();
  run.refusal = state.refusal();
  if (run.closed) {
    // A refused connection stays refused, whatever arrives after.
    const uint8_t more[4] = {'T', 'B', 'X', 'P'};
    // Even bytes that begin a valid magic are refused, and wanted() of 0 tells the caller to read
    // nothing more.
    EXPECT_EQ(state.feed(more, sizeof more, sink), TBXP_CLOSE);
    EXPECT_EQ(state.wanted(), 0u);
  }
  return run;
}

struct Split {
  const char* name;
  Piece piece;
};

// The random split draws 1 to 9000 bytes from an mt19937 seeded with 7, so every run cuts the
// stream the same way. The shared_ptr keeps one generator state across copies of the lambda. "as
// the reader asks" feeds exactly wanted() bytes.
std::vector<Split> splits() {
  auto rng = std::make_shared<std::mt19937>(7);
  return {
      {"whole", [](const TBXTBXPState&) { return std::numeric_limits<size_t>::max(); }},
      {"one byte", [](const TBXTBXPState&) { return size_t{1}; }},
      {"as the reader asks", [](const TBXTBXPState& s) { return size_t{s.wanted()}; }},
      {"seven", [](const TBXTBXPState&) { return size_t{7}; }},
      {"4097", [](const TBXTBXPState&) { return size_t{4097}; }},
      {"random", [rng](const TBXTBXPState&) { return size_t{1 + (*rng)() % 9000}; }},
  };
}

}  // namespace

TEST(FrameReader, SameBodiesWhateverTheSplit) {
  struct Sample {
    Bytes body;
    uint32_t flags;
  };
  // The samples sit on both sides of the compression threshold (2048 stays plain, 2049 is
  // compressed). They include a random body that does not shrink, and bodies of TBXP_MAX_BODY both
  // compressible and random.
  const std::vector<Sample> samples = {
      {tbxtest::compressibleBody(1), 0},
      {tbxtest::compressibleBody(2048), TBXP_FLAG_BIDIR},
      {tbxtest::compressibleBody(2049, 2), 0},             // compressed
      {tbxtest::randomBody(4096, 3), 0},                   // does not shrink: plain
      {tbxtest::compressibleBody(64 * 1024, 4), TBXP_FLAG_BIDIR},
      {tbxtest::randomBody(TBXP_MAX_BODY, 5), 0},
      {tbxtest::compressibleBody(TBXP_MAX_BODY, 6), 0},
      {tbxtest::compressibleBody(100, 7), 0},
  };
  Bytes stream;
  std::vector<Received> expected;
  for (const auto& s : samples) {
    Received e;
    append(stream, written(s.body, s.flags, &e));
    expected.push_back(e);
  }
  // These asserts make sure the samples really contain a compressed frame and a plain frame past
  // the threshold, so both decode paths are exercised.
  ASSERT_LT(expected[2].header.wireSize, expected[2].header.plainSize);
  ASSERT_EQ(expected[3].header.wireSize, expected[3].header.plainSize);

  for (const Split& split : splits()) {
    SCOPED_TRACE(split.name);
    Outcome run = feedAll(stream, split.piece);
    EXPECT_FALSE(run.closed);
    ASSERT_EQ(run.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(run.frames[i] == expected[i]) << i;
  }
  // Several frames in one read are handed over by that one call.
  Outcome whole = feedAll(stream, splits()[0].piece);
  // results holds one entry per feed call, so a single TBXP_FRAME means one call handed over all
  // eight frames.
  EXPECT_EQ(whole.results, std::vector<int>{TBXP_FRAME});
  // One byte at a time, exactly the call that completes a frame says so.
  EXPECT_EQ(feedAll(stream, splits()[1].piece).frameResults, static_cast<int>(expected.size()));
}

// A receiver with no room pauses the reader after each frame; bytes taken
// meanwhile without handing anything over (a socket given back early) come
// out after those held by the pause, in the stream's order.
TEST(FrameReader, KeptBytesFollowThoseHeldByAPause) {
  Bytes stream;
  std::vector<Received> expected;
  for (size_t i = 0; i < 5; ++i) {
    Received e;
    append(stream, written(tbxtest::compressibleBody(3000 + i, static_cast<uint32_t>(i + 1)), 0, &e));
    expected.push_back(e);
  }
  std::vector<Received> got;
  // Returning TBXP_PAUSE stops the reader after each frame, with the rest of the bytes it was
  // given still held.
  TBXFrameSink pausing = [&](TBXTBXPState& s, const uint8_t* body, uint32_t size) {
    got.push_back({s.header(), Bytes(body, body + size)});
    return TBXP_PAUSE;
  };
  TBXTBXPState state;
  const size_t firstPart = stream.size() / 3;  // the first frame and part of the next ones
  // The first feed hands over one frame and pauses; the rest of this part stays inside the reader.
  ASSERT_EQ(state.feed(stream.data(), firstPart, pausing), TBXP_PAUSE);
  ASSERT_TRUE(state.holdsBytes());
  // keep stores later bytes without decoding them. They must come out only after the bytes the
  // pause is holding, in stream order.
  state.keep(stream.data() + firstPart, stream.size() - firstPart);
  EXPECT_EQ(got.size(), 1u);
  // Each resume hands over one frame and pauses again, so the four remaining frames take four
  // rounds; the round limit only stops a loop in which holdsBytes stays true.
  for (int rounds = 0; state.holdsBytes() && rounds < 10; ++rounds) {
    EXPECT_EQ(state.resume(pausing), TBXP_PAUSE);
  }
  EXPECT_FALSE(state.holdsBytes());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << i;

  // A refused connection keeps nothing.
  TBXTBXPState refused;
  // An unknown magic closes the reader at once, and a later keep stores nothing.
  const Bytes bad = rawFrame(2, 0, 0, {}, "XXXX");
  ASSERT_EQ(refused.feed(bad.data(), bad.size(), pausing), TBXP_CLOSE);
  refused.keep(stream.data(), stream.size());
  EXPECT_FALSE(refused.holdsBytes());
}

// When each feed is exactly wanted() bytes, the call that completes a frame returns TBXP_FRAME and
// leaves the reader waiting for a new magic. Every other call returns TBXP_MORE.
TEST(FrameReader, ReadingWhatItAsksNeverCrossesAFrame) {
  Bytes stream;
  for (uint32_t i = 0; i < 4; ++i) append(stream, written(tbxtest::compressibleBody(5000 + i, i), 0));
  TBXTBXPState state;
  int frames = 0;
  TBXFrameSink sink = [&](TBXTBXPState&, const uint8_t*, uint32_t) { return ++frames, TBXP_FRAME; };
  size_t at = 0;
  while (at < stream.size()) {
    const uint32_t n = state.wanted();
    ASSERT_GT(n, 0u);
    // wanted() stays between 1 and kMaxRead, so a caller's read buffer of kMaxRead bytes is always
    // enough.
    ASSERT_LE(n, TBXTBXPState::kMaxRead);
    int before = frames;
    int r = state.feed(stream.data() + at, n, sink);
    at += n;
    if (frames != before) {
      EXPECT_EQ(r, TBXP_FRAME);
      // The frame ended exactly at the end of the read.
      EXPECT_EQ(state.phase(), TBXTBXPState::PHASE_MAGIC);
      // 4 is the length of the magic the reader now waits for.
      EXPECT_EQ(state.remaining(), 4u);
    } else {
      EXPECT_EQ(r, TBXP_MORE);
    }
  }
  EXPECT_EQ(frames, 4);
}

TEST(FrameReader, AcceptedVersionsAndLimits) {
  const Bytes small = tbxtest::compressibleBody(10);
  const Bytes largest = tbxtest::randomBody(TBXP_MAX_BODY);
  // Versions 10, 11 and 12 are all accepted. With equal wire and plain sizes the body is taken as
  // it stands, up to a body of exactly TBXP_MAX_BODY bytes.
  for (const Bytes& stream : {rawFrame(10, 10, 10, small), rawFrame(11, 10, 10, small),
                              rawFrame(12, 10, 10, small),
                              rawFrame(11, TBXP_MAX_BODY, TBXP_MAX_BODY, largest)}) {
    Outcome run = feedAll(stream, splits()[0].piece);
    EXPECT_FALSE(run.closed);
    ASSERT_EQ(run.frames.size(), 1u);
    EXPECT_EQ(run.frames[0].body.size(), run.frames[0].header.plainSize);
  }
}

TEST(FrameReader, RefusedFramesCloseTheConnection) {
  const Bytes good = written(tbxtest::compressibleBody(300), 0);
  const Bytes after = written(tbxtest::compressibleBody(400), 0);
  const Bytes body = tbxtest::compressibleBody(8000);
  TBXFrame packed;
  ASSERT_EQ(tbxWriteFrame(body.data(), body.size(), 0, 3, packed), TBXFrameWriteStatus::ok);
  // Cuts the bzip2 data of an 8000-byte body out of a real frame, so the cases below can pair
  // genuine compressed data with wrong plain sizes.
  const Bytes packedBody(packed.bytes.begin() + TBXNetFrameHeader::kWireSize, packed.bytes.end());
  const uint32_t packedSize = packed.header.wireSize;
  const Bytes none;

  struct Case {
    const char* name;
    Bytes bad;
    TBXFrameRefusal refusal;
    ACE_Log_Priority priority;
    const char* log;
  };
  // Sizes are checked against TBXP_MAX_BODY + 1, which is 0x80001. A plain size of 7999 gives too
  // little room to decompress 8000 bytes, so it is undecompressable. 8001 decompresses to fewer
  // bytes than announced, so it is unexpectedSize. Only the version cases log at LM_DEBUG.
  const Case cases[] = {
      {"magic", rawFrame(11, 10, 10, body, "TBXQ"), TBXFrameRefusal::badMagic, LM_CRITICAL,
       "TBXP2: Bad TamberixProtocol signature"},
      {"version 9", rawFrame(9, 10, 10, body), TBXFrameRefusal::badVersion, LM_DEBUG,
       "TBXP2: Unsupported protocol version (9)"},
      {"version 13", rawFrame(13, 10, 10, body), TBXFrameRefusal::badVersion, LM_DEBUG,
       "TBXP2: Unsupported protocol version (13)"},
      // Sizes are refused from the header alone, before any body arrives.
      {"wire size 0", rawFrame(11, 0, 10, none), TBXFrameRefusal::badSize, LM_CRITICAL,
       "TBXP2: Size invalid"},
      {"plain size 0", rawFrame(11, 10, 0, none), TBXFrameRefusal::badSize, LM_CRITICAL,
       "TBXP2: Size invalid"},
      {"wire size 0x80001", rawFrame(11, TBXP_MAX_BODY + 1, 10, none), TBXFrameRefusal::badSize,
       LM_CRITICAL, "TBXP2: Size invalid"},
      {"plain size 0x80001", rawFrame(11, 10, TBXP_MAX_BODY + 1, none), TBXFrameRefusal::badSize,
       LM_CRITICAL, "TBXP2: Size invalid"},
      {"not bzip2", rawFrame(11, 100, 200, tbxtest::randomBody(100)),
       TBXFrameRefusal::undecompressable, LM_CRITICAL, "TBXP2: Unable to decompress"},
      {"plain size too small", rawFrame(11, packedSize, 7999, packedBody),
       TBXFrameRefusal::undecompressable, LM_CRITICAL, "TBXP2: Unable to decompress"},
      {"plain size too large", rawFrame(11, packedSize, 8001, packedBody),
       TBXFrameRefusal::unexpectedSize, LM_CRITICAL,
       "TBXP2: Decompression returned unexpected size"},
  };
  for (const Case& c : cases) {
    // Each case is fed whole and also one byte at a time, so a refusal is found both mid-read and
    // at a piece boundary.
    for (const Split& split : {splits()[0], splits()[1]}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << split.name);
      Bytes stream = good;
      append(stream, c.bad);
      append(stream, after);
      // A fresh capture for each run, so exactly one record means this refusal logged once.
      tbxtest::LogCapture records;
      Outcome run = feedAll(stream, split.piece);
      EXPECT_TRUE(run.closed);
      EXPECT_EQ(run.refusal, c.refusal);
      // The frame before is handed over; nothing after the refused one is.
      ASSERT_EQ(run.frames.size(), 1u);
      EXPECT_EQ(run.frames[0].body, tbxtest::compressibleBody(300));
      EXPECT_TRUE(records.has(c.priority, c.log));
      EXPECT_EQ(records.records().size(), 1u);
    }
  }
}

// The sink answers TBXP_CLOSE for the frame with index 1. The reader closes with bySink, the third
// frame is not handed over, and the reader logs nothing of its own.
TEST(FrameReader, AFrameRefusedByItsReceiverClosesTheConnection) {
  Bytes stream;
  for (uint32_t i = 0; i < 3; ++i) append(stream, written(tbxtest::compressibleBody(3000, i), 0));
  for (const Split& split : splits()) {
    SCOPED_TRACE(split.name);
    tbxtest::LogCapture records;
    Outcome run = feedAll(stream, split.piece, 1);
    EXPECT_TRUE(run.closed);
    EXPECT_EQ(run.refusal, TBXFrameRefusal::bySink);
    EXPECT_EQ(run.frames.size(), 2u);  // the third is never read
    EXPECT_TRUE(records.records().empty());  // the receiver says why, not the reader
  }
}

namespace {

const TBXOBJID kOwn = [] {
  TBXOBJID id;
  id.fromString("1111111111111111111111111111111111111111");
  return id;
}();
TBXOBJID idOf(char digit) {
  TBXOBJID id;
  id.fromString(std::string(40, digit));
  return id;
}
const TBXOBJID kA = idOf('A');
const TBXOBJID kB = idOf('B');
const TBXOBJID kRelayed = idOf('C');
const TBXOBJID kOther = idOf('D');

// A hop-authentication chunk that proves `claimed` to each id in `to`.
std::function<bool(const TBXOBJID&, const TBXOBJID&)> proof(const TBXOBJID& claimed,
                                                            std::set<TBXOBJID> to) {
  // A chunk passes only when the id it claims equals claimed and the id it was signed for is in
  // to; any other pair fails.
  return [claimed, to](const TBXOBJID& c, const TBXOBJID& signedFor) {
    return c == claimed && to.count(signedFor) > 0;
  };
}

// Every fact set uses kOther as sender and kOwn as this node, and counts only kRelayed as relayed.
// A null valid means the frame carries no proof chunk.
TBXHopAuthFacts facts(const TBXOBJID& src, const TBXOBJID& target,
                      std::function<bool(const TBXOBJID&, const TBXOBJID&)> valid) {
  TBXHopAuthFacts f;
  f.src = src;
  f.target = target;
  f.sender = kOther;
  f.ownId = kOwn;
  f.valid = std::move(valid);
  f.relays = [](const TBXOBJID& id) { return id == kRelayed; };
  return f;
}

}  // namespace

// A frame without a proof before any hop is proved is refused as missing. Once kA proves itself to
// kOwn, frames from kA need no proof. A proofless kB is refused and peerId stays kA, while a proof
// from kB takes the connection over without firstProof, because a hop was already proved.
TEST(HopAuthentication, TheFirstFrameMustProveItsHopAndLaterOnesComeFromIt) {
  TBXTBXPState state;
  {
    tbxtest::LogCapture records;
    auto r = state.authenticateHop(facts(kA, kOther, nullptr));
    EXPECT_EQ(r.verdict, TBXHopAuth::refusedMissing);
    EXPECT_TRUE(records.has(LM_CRITICAL, "TBXP2: AUTH: No authentication when needed ! (from: " +
                                             kA.toString() + ")"));
    EXPECT_TRUE(state.peerId.isNull());
  }
  auto first = state.authenticateHop(facts(kA, kOther, proof(kA, {kOwn})));
  EXPECT_EQ(first.verdict, TBXHopAuth::proved);
  EXPECT_TRUE(first.firstProof);
  EXPECT_TRUE(first.accepted() && first.proof());
  EXPECT_EQ(state.peerId, kA);

  auto later = state.authenticateHop(facts(kA, kOther, nullptr));
  EXPECT_EQ(later.verdict, TBXHopAuth::sameHop);
  EXPECT_TRUE(later.accepted());
  // sameHop is accepted but does not count as a proof.
  EXPECT_FALSE(later.proof());
  {
    tbxtest::LogCapture records;
    auto other = state.authenticateHop(facts(kB, kOther, nullptr));
    EXPECT_EQ(other.verdict, TBXHopAuth::refusedOtherHop);
    EXPECT_TRUE(records.has(LM_CRITICAL, "TBXP2: AUTH: Invalid auth token for traffic ! (from: " +
                                             kB.toString() + ")"));
    EXPECT_EQ(state.peerId, kA);
  }
  // Another hop may take the connection over by proving itself.
  auto takeover = state.authenticateHop(facts(kB, kOther, proof(kB, {kOwn})));
  EXPECT_EQ(takeover.verdict, TBXHopAuth::proved);
  EXPECT_FALSE(takeover.firstProof);
  EXPECT_EQ(state.peerId, kB);
}

TEST(HopAuthentication, ProofsThatDoNotHold) {
  struct Case {
    const char* name;
    TBXOBJID src;
    TBXOBJID target;
    std::function<bool(const TBXOBJID&, const TBXOBJID&)> valid;
    TBXHopAuth verdict;
    const char* log;  // after the "normal case" line
  };
  // Each case starts from a fresh state, so any proof accepted here is the first. Every case first
  // logs the debug line of the failed normal check, then the line given here.
  const Case cases[] = {
      {"claims our own id", kOwn, kOther, proof(kA, {kOwn}), TBXHopAuth::refusedOwnId,
       "TBXP2: AUTH: auth does not validate, comes from previously relayed node pointing to our ip "
       "? (to: DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD)"},
      {"proved to a node we relay", kA, kRelayed, proof(kA, {kRelayed}),
       TBXHopAuth::provedForRelayed,
       "TBXP2: AUTH: accepted a auth targeted to a node which is relayed by me"},
      {"for a node we relay, forged", kA, kRelayed, proof(kB, {kRelayed}),
       TBXHopAuth::refusedForgedRelayed,
       "TBXP2: AUTH: Error NID Forgery detected, hackers in vicinity for relayed ! (from: "
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA)"},
      {"proved to a node we do not relay", kA, kOther, proof(kA, {kOther}),
       TBXHopAuth::refusedForged,
       "TBXP2: AUTH: Error NID Forgery detected, hackers in vicinity ! (from: "
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBXTBXPState state;
    tbxtest::LogCapture records;
    auto r = state.authenticateHop(facts(c.src, c.target, c.valid));
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_TRUE(records.has(LM_DEBUG, "TBXP2: AUTH: normal case does't validate src:" +
                                          c.src.toString() + " dst:" + c.target.toString() +
                                          " sender:" + kOther.toString()));
    EXPECT_TRUE(records.has(LM_DEBUG, c.log));
    // peerId moves only on a verdict that counts as a proof, and here that proof is always the
    // first.
    EXPECT_EQ(state.peerId, r.proof() ? c.src : TBXOBJID::Null);
    EXPECT_EQ(r.firstProof, r.proof());
  }
  // Without a way to tell what this node relays, nothing counts as relayed.
  TBXTBXPState state;
  auto f = facts(kA, kRelayed, proof(kA, {kRelayed}));
  // With relays null, the proof that gives provedForRelayed with relays set is refused as forged.
  f.relays = nullptr;
  EXPECT_EQ(state.authenticateHop(f).verdict, TBXHopAuth::refusedForged);
}

TEST(ConnectionFacts, BidirFlagAndIdleTimeOut) {
  TBXTBXPState state;
  // Before the connection is bidirectional, the idle timeout is passed through unchanged.
  EXPECT_EQ(state.idleTimeout(600), 600u);
  EXPECT_FALSE(state.markBidir(0));
  EXPECT_FALSE(state.bidir);
  // markBidir returns true only on the first frame carrying TBXP_FLAG_BIDIR.
  EXPECT_TRUE(state.markBidir(TBXP_FLAG_BIDIR));  // the caller registers the channel now
  EXPECT_FALSE(state.markBidir(TBXP_FLAG_BIDIR));
  EXPECT_FALSE(state.markBidir(0));
  EXPECT_TRUE(state.bidir);  // never goes back
  // Once bidir, the timeout is halved with integer division, so 600 and 601 both give 300.
  EXPECT_EQ(state.idleTimeout(600), 300u);
  EXPECT_EQ(state.idleTimeout(601), 300u);
}

TEST(ConnectionFacts, TheSinkCanRecordThemWhileAFrameIsHandedOver) {
  Bytes stream = written(tbxtest::compressibleBody(50), TBXP_FLAG_BIDIR);
  append(stream, written(tbxtest::compressibleBody(60), 0));
  TBXTBXPState state;
  std::vector<bool> turned;
  TBXFrameSink sink = [&](TBXTBXPState& s, const uint8_t*, uint32_t) {
    // The sink runs while the reader holds the frame, so it can read header() and update peerId
    // and bidir on the same state. The proof is supplied only while peerId is still null, so the
    // second frame passes as sameHop.
    auto auth = s.authenticateHop(facts(kA, kOther, s.peerId.isNull() ? proof(kA, {kOwn}) : nullptr));
    if (!auth.accepted()) return TBXP_CLOSE;
    turned.push_back(s.markBidir(s.header().flags));
    return TBXP_FRAME;
  };
  EXPECT_EQ(state.feed(stream.data(), stream.size(), sink), TBXP_FRAME);
  // Only the first frame turns the connection bidir; the second carries no flag.
  EXPECT_EQ(turned, (std::vector<bool>{true, false}));
  EXPECT_EQ(state.peerId, kA);
  EXPECT_TRUE(state.bidir);
}
