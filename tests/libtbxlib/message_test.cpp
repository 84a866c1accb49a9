// Chunk-list encoding and decoding, message accessors, back trace and the
// service chunk's signature.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "cdr.h"
#include "cryptokeys.h"
#include "message.h"
#include "sha1id.h"
#include "stream.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "support/wire.h"
#include "syschunk.h"

using tbxtest::hex;
using tbxtest::LogCapture;

namespace {

// Produces the complete wire body of a message through the shared test helper.
std::vector<uint8_t> encode(TBXMessage& m) { return tbxtest::encodeMessage(m); }

// The bytes of the string, without a terminating NUL.
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Appends raw bytes, or CDR items aligned from the start of `body`.
struct BodyBuilder {
  // Declared before s so that it is constructed first: s writes into it, and alignment counts from
  // its first byte.
  TBXOutputCDR out;
  TBXStream s{out};
  // Adds no length prefix and no padding, which lets tests forge markers, truncated fields and
  // unaligned data.
  BodyBuilder& raw(const std::string& bytes) {
    out.writeBytes(bytes.data(), bytes.size());
    return *this;
  }
  BodyBuilder& str(const std::string& v) {
    s.serial(v);
    return *this;
  }
  BodyBuilder& u32(uint32_t v) {
    s.serial(v);
    return *this;
  }
  // The chunk writes itself in full, starting with its own marker.
  BodyBuilder& chunk(TBXGenericChunk& c) {
    c.serial(s);
    return *this;
  }
  std::vector<uint8_t> bytes() const { return out.toVector(); }
};

// In the cases below, decodeChunks returns 0 on success and -1 on refusal.
int decode(TBXMessage& m, const std::vector<uint8_t>& body) { return m.decodeChunks(body.data(), body.size()); }

// Layout traced from the checks: an 8-byte marker; a u32 of 19 for the 18-character class name
// plus its NUL (bytes 12 to 30), padded to 32; a u32 of 18 for the 17-character service name plus
// its NUL (bytes 36 to 53), padded to 56; three u32 fields; 60 bytes of 0xFF; a two-byte zero; and
// a final byte, for 131 bytes in total.
TEST(MessageWire, FreshServiceChunkIs131BytesAndDecodesToFreshValues) {
  TBXMessage m;
  m.setDefaults();
  auto body = encode(m);
  ASSERT_EQ(body.size(), 131u);
  EXPECT_EQ(std::string(body.begin(), body.begin() + 8), "@TBXMARK");
  auto u32At = [&](size_t off) {
    uint32_t v;
    std::memcpy(&v, &body[off], 4);
    return v;
  };
  EXPECT_EQ(u32At(8), 19u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&body[12])), "TBXServiceDefChunk");
  EXPECT_EQ(u32At(32), 18u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&body[36])), "TamberixSystem1.0");
  EXPECT_EQ(u32At(56), 0xFFFFFFFFu);
  EXPECT_EQ(u32At(60), 0u);
  EXPECT_EQ(u32At(64), 0u);
  EXPECT_EQ(hex(&body[68], 60), hex(std::vector<uint8_t>(60, 0xFF)));
  EXPECT_EQ(body[128] | body[129] << 8, 0);
  // The last byte is the TTL, as getTTL on the decoded copy confirms.
  EXPECT_EQ(body[130], 15);

  TBXMessage back;
  ASSERT_EQ(decode(back, body), 0);
  ASSERT_EQ(back.getNbrChunks(), 1u);
  EXPECT_EQ(back.getServiceName(), "TamberixSystem1.0");
  EXPECT_EQ(back.getCommand(), 0xFFFFFFFFu);
  EXPECT_EQ(back.getTTL(), 15);
  EXPECT_EQ(back.getTarget(), TBXOBJID::Null);
  // Re-encoding the decoded message reproduces the body byte for byte.
  EXPECT_EQ(encode(back), body);
}

// The message is handed the heap-allocated chunks and the test never deletes them. The four chunks
// expected back are the service chunk, the single back trace chunk that both addBackTrace calls
// share, and the two auth chunks.
TEST(MessageWire, RoundTripOfEveryChunkOfThisLayer) {
  TBXMessage m;
  m.setDefaults();
  TBXOBJID a, k;
  a.fromString("00112233445566778899AABBCCDDEEFF00112233");
  k.fromString("0102030405060708090A0B0C0D0E0F1011121314");
  m.setCommand(3);
  m.setCommandArg(7);
  m.setTarget(a);
  m.setSrcPort(4242);
  m.addBackTrace(a, k);
  m.addBackTrace(k, k);
  auto* auth = new TBXAuthChunk;
  auth->authId = k;
  m.addChunk(auth);
  m.addChunk(new TBXAuthIDRSAChunk(std::string(600, 'k'), std::string(512, 's')));
  auto body = encode(m);

  TBXMessage back;
  ASSERT_EQ(decode(back, body), 0);
  EXPECT_EQ(back.getNbrChunks(), 4u);
  EXPECT_EQ(back.getCommand(), 3u);
  EXPECT_EQ(back.getCommandArg(), 7u);
  EXPECT_EQ(back.getSrcPort(), 4242);
  // The first hop added to the back trace is what getSender reports.
  EXPECT_EQ(back.getSender(), a);
  EXPECT_EQ(static_cast<TBXAuthChunk*>(back.getChunk("TBXAuthChunk"))->authId, k);
  auto* rsa = static_cast<TBXAuthIDRSAChunk*>(back.getChunk("TBXAuthIDRSAChunk"));
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(rsa->getPublicKey().size(), 600u);
  EXPECT_EQ(rsa->getSignature().size(), 512u);
  EXPECT_EQ(encode(back), body);
}

// Each case gives a body, the value decode must return and how many chunks the message holds
// afterwards.
TEST(MessageWire, MarkerScanning) {
  TBXServiceDefChunk svc;
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    int result;
    uint32_t chunks;
  };
  std::vector<Case> cases;
  {
    BodyBuilder b;
    // The "@@@" just before the real marker exercises the same restart as the "@@TBXMARK" case.
    b.raw("garbage!!@@@");
    b.chunk(svc);
    cases.push_back({"garbage before the first marker", b.bytes(), 0, 1});
  }
  // A marker cut short at the end of the body is not a chunk, and it is not an error either.
  cases.push_back({"garbage only", bytesOf("no marker in here at all @TBXMAR"), 0, 0});
  cases.push_back({"empty body", {}, 0, 0});
  // A full marker with nothing after it is also skipped without error.
  cases.push_back({"marker at the very end", bytesOf("xx@TBXMARK"), 0, 0});
  {
    // "@@TBXMARK": the second "@" restarts the match.
    TBXOutputCDR out;
    TBXStream s(out);
    out.writeBytes("@", 1);
    svc.serial(s);
    cases.push_back({"@@TBXMARK", out.toVector(), 0, 1});
  }
  {
    BodyBuilder b;
    // A length of 1 covers only the NUL, so the name is empty and is refused like a length of 0.
    b.raw("@TBXMARK").u32(1).raw(std::string(1, '\0'));
    cases.push_back({"class name of length 1", b.bytes(), -1, 0});
  }
  {
    BodyBuilder b;
    b.raw("@TBXMARK").u32(0);
    cases.push_back({"class name of length 0", b.bytes(), -1, 0});
  }
  {
    BodyBuilder b;
    // The name TBXRawChunk itself is refused: its serial throws when reading, as the log text in
    // the next test shows.
    b.raw("@TBXMARK").str("TBXRawChunk").raw("abcd");
    cases.push_back({"a chunk named TBXRawChunk", b.bytes(), -1, 0});
  }
  {
    BodyBuilder b;
    // The chunk claims 2 hops, which is 40 bytes, but only 20 follow. Decoding returns -1, yet the
    // count shows the message is still left holding one chunk.
    b.raw("@TBXMARK").str("TBXBackTraceChunk2").u32(2).raw(std::string(20, 'a'));
    cases.push_back({"back trace running past the end", b.bytes(), -1, 1});
  }
  for (auto& c : cases) {
    // Collects whatever decoding logs while this one case runs.
    LogCapture log;
    TBXMessage m;
    EXPECT_EQ(decode(m, c.body), c.result) << c.name;
    EXPECT_EQ(m.getNbrChunks(), c.chunks) << c.name;
  }
}

// Each kind of refusal is logged once at LM_CRITICAL with its exact text, and the exception case
// also carries the exception's message.
TEST(MessageWire, RefusalsAreLoggedWithTheirTexts) {
  struct Case {
    std::vector<uint8_t> body;
    const char* text;
  };
  BodyBuilder noName;
  noName.raw("@TBXMARK").u32(0);
  BodyBuilder rawName;
  rawName.raw("@TBXMARK").str("TBXRawChunk");
  BodyBuilder shortBody;
  // "short" is fewer bytes than a TBXAuthChunk reads.
  shortBody.raw("@TBXMARK").str("TBXAuthChunk").raw("short");
  for (const Case& c : {Case{noName.bytes(), "TBXP2: no classname found, aborting"},
                        Case{rawName.bytes(),
                             "TBXP2: exception during demarshalling, aborting (TBXRawChunk::serial() : "
                             "called for read => ERROR)"},
                        Case{shortBody.bytes(), "TBXP2: bad demarshalling, aborting"}}) {
    LogCapture log;
    TBXMessage m;
    EXPECT_EQ(decode(m, c.body), -1);
    EXPECT_EQ(log.count(LM_CRITICAL, c.text), 1u) << c.text;
  }
}

TEST(MessageWire, UnknownChunksTravelOnByteExact) {
  TBXServiceDefChunk svc;
  TBXAuthChunk auth;
  // A class this node does not know, between two known ones, with bytes that
  // are not aligned the way a re-encoding would align them.
  BodyBuilder b;
  b.chunk(auth);
  // Written raw, so these bytes skip the alignment a re-encoding would add. The raw chunk must
  // replay them unchanged, up to the next full marker.
  b.raw("@TBXMARK").str("TBXFutureChunk").raw("\x01\x02\x03 whatever it holds");
  b.chunk(svc);
  auto body = b.bytes();
  TBXMessage m;
  ASSERT_EQ(decode(m, body), 0);
  ASSERT_EQ(m.getNbrChunks(), 3u);
  auto* raw = static_cast<TBXRawChunk*>(m.getChunk("TBXFutureChunk"));
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(std::string(raw->getRawBytes().begin(), raw->getRawBytes().end()),
            "\x01\x02\x03 whatever it holds");
  // Sorted by class name, TBXAuthChunk, then TBXFutureChunk, then TBXServiceDefChunk is exactly
  // the order in which the body was built.
  EXPECT_EQ(encode(m), body) << "class-name order puts the chunks back where they were";
}

// An unknown last chunk runs to the end of the body, and a trailing partial marker is kept as
// data.
TEST(MessageWire, UnknownLastChunkKeepsEverythingIncludingAPartialMarker) {
  BodyBuilder b;
  b.raw("@TBXMARK").str("TBXZZZ").raw("tail bytes @TBXMA");
  TBXMessage m;
  ASSERT_EQ(decode(m, b.bytes()), 0);
  auto* raw = static_cast<TBXRawChunk*>(m.getChunk("TBXZZZ"));
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(std::string(raw->getRawBytes().begin(), raw->getRawBytes().end()), "tail bytes @TBXMA");
}

// Names of classes that are not chunks, or are abstract, are kept as raw chunks rather than
// refused. The 7 bytes expected are "payload".
TEST(MessageWire, WrongKindAndAbstractNamesAreKeptRaw) {
  for (const char* name : {"pomCoreObject", "TBXNodeDirectoryObject", "pomCoreObjectWithTransaction"}) {
    BodyBuilder b;
    b.raw("@TBXMARK").str(name).raw("payload");
    TBXMessage m;
    ASSERT_EQ(decode(m, b.bytes()), 0) << name;
    auto* raw = static_cast<TBXRawChunk*>(m.getChunk(name));
    ASSERT_NE(raw, nullptr) << name;
    EXPECT_EQ(raw->getRawBytes().size(), 7u);
  }
}

// The raw chunk ends where the next full marker starts, so it holds only "head", and the auth
// chunk that follows decodes normally.
TEST(MessageWire, UnknownChunkEmbeddingAMarkerIsCutThere) {
  TBXAuthChunk auth;
  BodyBuilder b;
  b.raw("@TBXMARK").str("TBXHolder").raw("head");
  b.chunk(auth);
  TBXMessage m;
  ASSERT_EQ(decode(m, b.bytes()), 0);
  EXPECT_EQ(m.getNbrChunks(), 2u);
  auto* raw = static_cast<TBXRawChunk*>(m.getChunk("TBXHolder"));
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->getRawBytes().size(), 4u);
  EXPECT_NE(m.getChunk("TBXAuthChunk"), nullptr);
}

// Builds a service chunk flagged as signed, which writes two zero lengths last. It then cuts those
// 8 bytes off and writes the chosen lengths with filler bytes, so the lengths can go beyond
// anything sign would produce.
std::vector<uint8_t> signedServiceBody(uint32_t keyLength, uint32_t signLength) {
  TBXServiceDefChunk svc;
  svc.setFlags(MSGFLAG_SIGNED);
  BodyBuilder b;
  b.chunk(svc);  // flags say signed but no key: writes two zero lengths
  auto body = b.bytes();
  body.resize(body.size() - 8);
  TBXOutputCDR out;
  out.writeBytes(body.data(), body.size());
  // The new buffer starts with the copied prefix, so alignment continues at the same offsets as in
  // the original body.
  TBXStream s(out);
  s.serial(keyLength);
  std::vector<uint8_t> key(keyLength, 0x30);
  if (keyLength) s.serial(key.data(), keyLength);
  s.serial(signLength);
  std::vector<uint8_t> sig(signLength, 0x55);
  if (signLength) s.serial(sig.data(), signLength);
  return out.toVector();
}

// Each cap is tested at its limit and one past it: key and signature lengths of at most 0x20000
// bytes, and at most 5000 back trace hops of 20 bytes each.
TEST(MessageWire, ChunkCaps) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    int result;
  };
  BodyBuilder hops5000, hops5001;
  hops5000.raw("@TBXMARK").str("TBXBackTraceChunk2").u32(5000).raw(std::string(5000 * 20, 'h'));
  hops5001.raw("@TBXMARK").str("TBXBackTraceChunk2").u32(5001).raw(std::string(5001 * 20, 'h'));
  BodyBuilder authBig;
  // An auth RSA chunk whose first length is 0x20001 is refused before any of its data is read.
  authBig.raw("@TBXMARK").str("TBXAuthIDRSAChunk").u32(0x20001).u32(10);
  const std::vector<Case> cases = {
      {"key 0x20000", signedServiceBody(0x20000, 512), 0},
      {"key 0x20001", signedServiceBody(0x20001, 512), -1},
      {"signature 0x20001", signedServiceBody(16, 0x20001), -1},
      {"5000 hops", hops5000.bytes(), 0},
      {"5001 hops", hops5001.bytes(), -1},
      {"auth lengths over 0x20000", authBig.bytes(), -1},
  };
  for (const auto& c : cases) {
    LogCapture log;
    TBXMessage m;
    EXPECT_EQ(decode(m, c.body), c.result) << c.name;
  }
  TBXMessage m;
  ASSERT_EQ(decode(m, signedServiceBody(0x20000, 512)), 0);
  // A key at exactly the cap is kept whole.
  EXPECT_EQ(m.getServicePubKeySize(), 0x20000u);
}

// An empty message has size 68, and two auth chunks add 64. Adding a null chunk returns false.
// getChunk returns the first chunk of a name. removeChunk hands back that first chunk, but the
// count of 0 and the size of 68 show it drops every chunk of that name.
TEST(Message, ChunkBookkeeping) {
  TBXMessage m;
  EXPECT_EQ(m.getSize(), 68u);
  EXPECT_FALSE(m.addChunk(static_cast<TBXGenericChunk*>(nullptr)));
  auto* first = new TBXAuthChunk;
  m.addChunk(first);
  m.addChunk(new TBXAuthChunk);
  EXPECT_EQ(m.getSize(), 68u + 64u);
  EXPECT_EQ(m.getChunk("TBXAuthChunk"), first);
  auto removed = m.removeChunk("TBXAuthChunk");
  EXPECT_EQ(removed.get(), first);
  EXPECT_EQ(m.getSize(), 68u);
  EXPECT_EQ(m.getNbrChunks(), 0u);
  EXPECT_EQ(m.removeChunk("TBXAuthChunk"), nullptr);
  EXPECT_EQ(m.getSize(), 68u);

  // After the frame reader set a small body size, removing never wraps.
  m.addChunk(new TBXAuthChunk);
  m.addChunk(new TBXAuthChunk);
  // A size of 40 is smaller than the 64 the two chunks would subtract, so the size stops at 0.
  m.setSize(40);
  m.removeChunk("TBXAuthChunk");
  EXPECT_EQ(m.getSize(), 0u);
}

// The header accessors read the first service chunk the message holds, kept
// aside as chunks come and go: never a removed one, never a later one.
TEST(Message, HeaderAccessorsFollowTheServiceChunkAsItComesAndGoes) {
  TBXMessage m;
  auto* first = new TBXServiceDefChunk;
  first->setCommand(7);
  auto* second = new TBXServiceDefChunk;
  second->setCommand(9);
  m.addChunk(new TBXAuthChunk);
  m.addChunk(first);
  m.addChunk(second);
  EXPECT_EQ(m.serviceChunk(), first);
  EXPECT_EQ(m.getCommand(), 7u);
  // The setter writes through to the kept service chunk.
  m.setCommand(8);
  EXPECT_EQ(first->getCommand(), 8u);

  // Removing a chunk of another class leaves the kept service chunk in place.
  m.removeChunk("TBXAuthChunk");
  EXPECT_EQ(m.getCommand(), 8u);
  // Removing by name also drops the second service chunk, so there is nothing to fall back to and
  // the accessors return 0.
  auto removed = m.removeChunk("TBXServiceDefChunk");
  EXPECT_EQ(removed.get(), first);
  EXPECT_EQ(m.serviceChunk(), nullptr);
  EXPECT_EQ(m.getCommand(), 0u);

  // setDefaults adds a new service chunk and keeps it aside as the one the accessors use.
  m.setDefaults();
  ASSERT_NE(m.serviceChunk(), nullptr);
  EXPECT_EQ(m.serviceChunk(), m.getChunk("TBXServiceDefChunk"));
  m.setCommand(12);
  EXPECT_EQ(m.serviceChunk()->getCommand(), 12u);

  // A decoded message: its service chunk is the one read from the wire.
  TBXMessage sent;
  sent.setDefaults();
  sent.setCommand(11);
  sent.addChunk(new TBXAuthChunk);
  TBXOutputCDR out(256);
  TBXStream stream(out);
  ASSERT_TRUE(sent.serial(stream));
  TBXMessage received;
  ASSERT_EQ(received.decodeChunks(out.data(), out.length()), 0);
  EXPECT_EQ(received.serviceChunk(), received.getChunk("TBXServiceDefChunk"));
  EXPECT_EQ(received.getCommand(), 11u);
}

// With no service chunk, the setters have no effect and the getters return empty, zero or Null.
// Verification fails.
TEST(Message, AccessorsWithoutServiceChunk) {
  TBXMessage m;
  m.setCommand(5);
  m.setTarget(TBXOBJID());
  m.setTTL(3);
  EXPECT_EQ(m.getServiceName(), "");
  EXPECT_EQ(m.getCommand(), 0u);
  EXPECT_EQ(m.getCommandArg(), 0u);
  EXPECT_EQ(m.getFlags(), 0u);
  EXPECT_FALSE(m.isAnswer());
  EXPECT_EQ(m.getSrc(), TBXOBJID::Null);
  EXPECT_EQ(m.getTarget(), TBXOBJID::Null);
  EXPECT_EQ(m.getNominalTarget(), TBXOBJID::Null);
  EXPECT_EQ(m.getSrcPort(), 0);
  EXPECT_EQ(m.getTTL(), 0);
  EXPECT_EQ(m.getServicePubKey(), nullptr);
  EXPECT_EQ(m.getServicePubKeySize(), 0u);
  EXPECT_FALSE(m.verifyServiceSign());
  EXPECT_EQ(m.getServiceSignerId(), TBXOBJID::Null);
}

// Created at 1000, the message is still valid 240 seconds later and expired at 241. A validity
// duration of 0 turns expiry off.
TEST(Message, Expiry) {
  TBXManualClock clock(1000);
  TBXMessage m(clock);
  clock.advance(240);
  EXPECT_FALSE(m.isExpired());
  clock.advance(1);
  EXPECT_TRUE(m.isExpired());
  m.setValidityDuration(0);
  clock.advance(1000000);
  EXPECT_FALSE(m.isExpired());
}

// The first hop is stored in clear and later hops are masked with k. Hops come back most recent
// first, and f is returned once the trace is empty.
TEST(Message, BackTraceAndAnswers) {
  TBXOBJID a, b, k, f;
  a.fromString("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  b.fromString("BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");
  k.fromString("0123456789ABCDEF0123456789ABCDEF01234567");
  f.fromString("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF01");
  TBXMessage m;
  m.setDefaults();
  m.addBackTrace(a, k);
  m.addBackTrace(b, k);
  auto* trace = static_cast<TBXBackTraceChunk2*>(m.getChunk("TBXBackTraceChunk2"));
  ASSERT_NE(trace, nullptr);
  EXPECT_EQ(trace->getHops()[0], a) << "the first hop is in clear";
  EXPECT_NE(trace->getHops()[1], b) << "later hops are masked";
  EXPECT_TRUE(m.isInBackTrace2(b, k));
  EXPECT_TRUE(m.isInBackTrace2(a, k));
  EXPECT_EQ(m.getSender(), a);
  EXPECT_EQ(m.getNextBackTraceHopAndRemove(f, k), b);
  EXPECT_EQ(m.getNextBackTraceHopAndRemove(f, k), a);
  EXPECT_EQ(m.getNextBackTraceHopAndRemove(f, k), f);

  m.addBackTrace(a, k);
  // backToSender targets the first hop and marks the message as an answer. Without a back trace,
  // it targets the id it is given. resetAnswerStatus clears the answer flag and drops the trace.
  m.backToSender(f);
  EXPECT_TRUE(m.isAnswer());
  EXPECT_EQ(m.getTarget(), a);
  m.resetAnswerStatus();
  EXPECT_FALSE(m.isAnswer());
  EXPECT_EQ(m.getChunk("TBXBackTraceChunk2"), nullptr);

  TBXMessage plain;
  plain.setDefaults();
  plain.backToSender(f);
  EXPECT_EQ(plain.getTarget(), f);
  EXPECT_TRUE(plain.isAnswer());
}

// An old-style back trace, kept as a raw chunk, is dropped as well.
TEST(Message, ResetAnswerStatusDropsRawOldBackTraces) {
  BodyBuilder b;
  b.raw("@TBXMARK").str("TBXBackTraceChunk").raw("old");
  TBXMessage m;
  ASSERT_EQ(decode(m, b.bytes()), 0);
  ASSERT_NE(m.getChunk("TBXBackTraceChunk"), nullptr);
  m.resetAnswerStatus();
  EXPECT_EQ(m.getChunk("TBXBackTraceChunk"), nullptr);
}

// Reads a secret key from a fixture file under rsa/.
TBXRSASecretKey loadKey(const char* name) {
  std::ifstream in(tbxtest::fixture(std::string("rsa/") + name), std::ios::binary);
  return TBXRSASecretKey(in);
}

// The signature covers command, command arg, flags, target, nominal target and service name. It
// does not cover TTL, src, src port or the back trace, which change from hop to hop. The signer id
// stays the SHA-1 id of the public key either way.
TEST(ServiceSignature, SurvivesHopFieldsAndBreaksOnSignedOnes) {
  TBXRSASecretKey secret = loadKey("secret1024.key");
  TBXRSAPublicKey pub(secret);
  struct Change {
    const char* name;
    std::function<void(TBXMessage&)> apply;
    bool stillValid;
  };
  TBXOBJID other;
  other.fromString("1111111111111111111111111111111111111111");
  const std::vector<Change> changes = {
      {"nothing", [](TBXMessage&) {}, true},
      {"ttl", [](TBXMessage& m) { m.setTTL(2); }, true},
      {"src", [&](TBXMessage& m) { m.setSrc(other); }, true},
      {"src port", [](TBXMessage& m) { m.setSrcPort(99); }, true},
      {"back trace", [&](TBXMessage& m) { m.addBackTrace(other, other); }, true},
      {"command arg", [](TBXMessage& m) { m.setCommandArg(1); }, false},
      {"command", [](TBXMessage& m) { m.setCommand(4); }, false},
      {"flags", [](TBXMessage& m) { m.setFlags(m.getFlags() | MSGFLAG_ANSWER); }, false},
      {"target", [&](TBXMessage& m) { m.setTarget(other); }, false},
      {"nominal target", [&](TBXMessage& m) { m.setNominalTarget(other); }, false},
      {"service", [](TBXMessage& m) { m.setServiceName("TamberixFileShare1.0"); }, false},
  };
  for (const auto& c : changes) {
    TBXMessage m;
    m.setDefaults();
    m.setCommand(3);
    m.setFlags(MSGFLAG_SIGNED);
    auto* svc = m.serviceChunk();
    ASSERT_TRUE(svc->sign(secret, pub));
    // Through the wire, so that the carried key and signature are what is checked.
    auto body = encode(m);
    TBXMessage received;
    ASSERT_EQ(decode(received, body), 0);
    c.apply(received);
    EXPECT_EQ(received.verifyServiceSign(), c.stillValid) << c.name;
    EXPECT_EQ(received.getServiceSignerId(), tbxSha1Id(pub.getKey(), pub.getKeySize())) << c.name;
  }
}

TEST(ServiceSignature, SignedTextAndFailure) {
  TBXServiceDefChunk svc;
  svc.setFlags(64);
  svc.setCommand(3);
  svc.setCommandArg(0);
  std::string text;
  svc.buildSignature(text);
  // After the first 40 characters come flags 64, command 3, command arg 0 and then the service
  // name.
  EXPECT_EQ(text.substr(40), "6430TamberixSystem1.0");
  EXPECT_FALSE(svc.verify(nullptr, 0));

  // A key that cannot sign leaves the chunk without key and signature.
  TBXRSASecretKey empty;
  TBXRSAPublicKey pub(loadKey("secret1024.key"));
  EXPECT_FALSE(svc.sign(empty, pub));
  EXPECT_EQ(svc.getPubKeySize(), 0u);
  EXPECT_EQ(svc.getSignValSize(), 0u);

  // A carried key that does not decode is a failed check, not an exception.
  std::string garbage(300, 'g');
  EXPECT_FALSE(svc.verify(reinterpret_cast<const uint8_t*>(garbage.data()), 300));
}

}  // namespace
