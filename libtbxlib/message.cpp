/*
 * Holds a message's chunks in a map keyed by class name and caches the first service chunk,
 * through which the header accessors read and write, giving zero or Null without one. Each chunk
 * is written as the marker, its class name and its body; decodeChunks scans for markers and builds
 * each chunk by class name, keeping unknown ones as raw bytes. Reply routing stores hops in a
 * back-trace chunk whose entries after the first are XOR-masked with a key.
 */
#include "message.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "cdr.h"
#include "rsapair.h"
#include "sha1id.h"
#include "stream.h"
#include "syschunk.h"

// ---------------------------------------------------------------------------

void TBXGenericChunk::serialHeader(TBXStream& s, const std::string& className) {
  // Reading does nothing here: decodeChunks has already consumed the marker and class name before
  // the chunk reads its body.
  if (!s.isWriting()) return;
  s.output()->writeBytes(TBX_MARKER, TBX_MARKER_SIZE);
  s.serial(className);
}

TBXStream& TBXGenericChunk::serial(TBXStream& s) {
  if (s.isWriting()) serialHeader(s, pomGetRuntimeClass()->className);
  return s;
}

void TBXGenericChunk::dump(std::ostream& os) const { os << "Not subclassed chunk\n"; }

// ---------------------------------------------------------------------------

TBXMessage::TBXMessage(const TBXClock& clock) : clock_(&clock), creationTime_(clock.now()) {}

TBXMessage::~TBXMessage() = default;

// If a service chunk is already present, the new one is stored too, but the cached header pointer
// stays on the first.
void TBXMessage::setDefaults() { addChunk(new TBXServiceDefChunk); }

namespace {
const std::string_view kServiceChunk = "TBXServiceDefChunk";
}  // namespace

bool TBXMessage::addChunk(TBXGenericChunk* chunk) {
  if (!chunk) return false;
  std::unique_ptr<TBXGenericChunk> owned(chunk);
  const std::string_view name = owned->chunkClassName();
  // Only the first chunk of the service class becomes the header; size_ grows by the fixed
  // kChunkSize per chunk, an estimate rather than the encoded length.
  if (name == kServiceChunk && service_ == nullptr) {
    service_ = static_cast<TBXServiceDefChunk*>(chunk);
  }
  chunks_.emplace(name, std::move(owned));  // after chunks of the same class
  size_ += kChunkSize;
  return true;
}

TBXMessage::ChunkMap::const_iterator TBXMessage::firstOf(std::string_view className) const {
  // lower_bound lands on the first key not below className; the equality test turns a miss into
  // end() instead of a chunk of the next class.
  auto it = chunks_.lower_bound(className);
  return (it != chunks_.end() && it->first == className) ? it : chunks_.end();
}

TBXGenericChunk* TBXMessage::getChunk(std::string_view className) const {
  auto it = firstOf(className);
  return it == chunks_.end() ? nullptr : it->second.get();
}

std::unique_ptr<TBXGenericChunk> TBXMessage::removeChunk(std::string_view className) {
  // Every chunk of the class is erased, but only the first is handed back; the rest are destroyed.
  auto range = chunks_.equal_range(className);
  if (range.first == range.second) return nullptr;
  if (className == kServiceChunk) service_ = nullptr;
  std::unique_ptr<TBXGenericChunk> first = std::move(range.first->second);
  size_t removed = static_cast<size_t>(std::distance(range.first, range.second));
  chunks_.erase(range.first, range.second);
  // The estimate may have been replaced by a received body size: never wrap.
  size_ -= static_cast<uint32_t>(std::min<size_t>(size_, removed * kChunkSize));
  return first;
}

bool TBXMessage::serial(TBXStream& s) {
  // Chunks are written in the order chunks_ iterates, so chunks of one class keep the order they
  // were added.
  for (auto& entry : chunks_) entry.second->serial(s);
  return true;
}

int TBXMessage::decodeChunks(const uint8_t* body, size_t len) {
  TBXInputCDR in(body, len);
  TBXStream s(in);
  while (in.remaining() > 0) {
    // Bytes before the first marker are skipped, and a marker with nothing after it ends decoding
    // without error.
    if (!tbxSkipToMarker(in) || in.remaining() == 0) break;
    std::string className;
    s.serial(className);
    // An empty class name fails the whole decode; chunks already decoded stay in the message.
    if (className.empty()) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: no classname found, aborting\n")));
      return -1;
    }
    std::unique_ptr<TBXGenericChunk> chunk(
        static_cast<TBXGenericChunk*>(pomCreateObjectFromClass(className, pomKind::Chunk)));
    try {
      if (chunk) {
        chunk->serial(s);
      } else {
        // Unknown here, or not a chunk: keep the bytes up to the next marker.
        size_t rawSize = tbxFindMarker(in.current(), in.remaining());
        chunk.reset(new TBXRawChunk(className, static_cast<uint32_t>(rawSize), s));
      }
    } catch (const std::exception& e) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: exception during demarshalling, aborting (%C)\n"),
                 e.what()));
      return -1;
    } catch (...) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: exception during demarshalling, aborting\n")));
      return -1;
    }
    addChunk(std::move(chunk));
  }
  if (!s.good()) {
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXP2: bad demarshalling, aborting\n")));
    return -1;
  }
  return 0;
}

bool TBXMessage::isExpired() const {
  // A zero validity never expires; a message created at 100 with validity 30 is still valid at 130
  // and expired from 131, in clock units.
  return validityDuration_ != 0 && creationTime_ + validityDuration_ < clock_->now();
}

void TBXMessage::dump(std::ostream& os) const {
  os << "Dumping Message:\n";
  for (const auto& entry : chunks_) {
    os << entry.first << "\n";
    entry.second->dump(os);
  }
  os << "EOD\n";
}

// ---------------------------------------------------------------------------
// Header accessors.

TBXServiceDefChunk* TBXMessage::serviceChunk() const { return service_; }

const std::string& TBXMessage::getServiceName() const {
  // A static empty string is returned when there is no service chunk, so the reference stays valid
  // after the call.
  static const std::string kNone;
  auto* c = serviceChunk();
  return c ? c->getServiceName() : kNone;
}
void TBXMessage::setServiceName(const std::string& name) {
  if (auto* c = serviceChunk()) c->setServiceName(name);
}
uint32_t TBXMessage::getCommand() const {
  auto* c = serviceChunk();
  return c ? c->getCommand() : 0;
}
void TBXMessage::setCommand(uint32_t command) {
  if (auto* c = serviceChunk()) c->setCommand(command);
}
uint32_t TBXMessage::getCommandArg() const {
  auto* c = serviceChunk();
  return c ? c->getCommandArg() : 0;
}
void TBXMessage::setCommandArg(uint32_t arg) {
  if (auto* c = serviceChunk()) c->setCommandArg(arg);
}
uint32_t TBXMessage::getFlags() const {
  auto* c = serviceChunk();
  return c ? c->getFlags() : 0;
}
void TBXMessage::setFlags(uint32_t flags) {
  if (auto* c = serviceChunk()) c->setFlags(flags);
}
TBXOBJID TBXMessage::getSrc() const {
  auto* c = serviceChunk();
  return c ? c->getSrc() : TBXOBJID::Null;
}
void TBXMessage::setSrc(const TBXOBJID& id) {
  if (auto* c = serviceChunk()) c->setSrc(id);
}
TBXOBJID TBXMessage::getTarget() const {
  auto* c = serviceChunk();
  return c ? c->getTarget() : TBXOBJID::Null;
}
void TBXMessage::setTarget(const TBXOBJID& id) {
  if (auto* c = serviceChunk()) c->setTarget(id);
}
TBXOBJID TBXMessage::getNominalTarget() const {
  auto* c = serviceChunk();
  return c ? c->getNominalTarget() : TBXOBJID::Null;
}
void TBXMessage::setNominalTarget(const TBXOBJID& id) {
  if (auto* c = serviceChunk()) c->setNominalTarget(id);
}
uint16_t TBXMessage::getSrcPort() const {
  auto* c = serviceChunk();
  return c ? c->getSrcTCPPort() : 0;
}
void TBXMessage::setSrcPort(uint16_t port) {
  if (auto* c = serviceChunk()) c->setSrcTCPPort(port);
}
uint8_t TBXMessage::getTTL() const {
  auto* c = serviceChunk();
  return c ? c->getTTL() : 0;
}
void TBXMessage::setTTL(uint8_t ttl) {
  if (auto* c = serviceChunk()) c->setTTL(ttl);
}
const uint8_t* TBXMessage::getServicePubKey() const {
  auto* c = serviceChunk();
  return c && c->getPubKeySize() ? c->getPubKey() : nullptr;
}
uint32_t TBXMessage::getServicePubKeySize() const {
  auto* c = serviceChunk();
  return c ? c->getPubKeySize() : 0;
}

// ---------------------------------------------------------------------------
// Back trace, answers and signatures.

namespace {

// XOR with the key, so masking twice restores the id.
TBXOBJID masked(const TBXOBJID& id, const TBXOBJID& key) {
  TBXOBJID out;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) out[i] = id[i] ^ key[i];
  return out;
}

const std::string kBackTrace2 = "TBXBackTraceChunk2";

}  // namespace

void TBXMessage::addBackTrace(const TBXOBJID& hop, const TBXOBJID& key) {
  auto* chunk = static_cast<TBXBackTraceChunk2*>(getChunk(kBackTrace2));
  if (!chunk) {
    chunk = new TBXBackTraceChunk2;
    addChunk(chunk);
  }
  // The first hop, the sender, is stored plain and every later one masked, which lets getSender
  // read it directly.
  chunk->addBackTrace(chunk->isEmpty() ? hop : masked(hop, key));
}

TBXOBJID TBXMessage::getNextBackTraceHopAndRemove(const TBXOBJID& fallback, const TBXOBJID& key) {
  auto* chunk = static_cast<TBXBackTraceChunk2*>(getChunk(kBackTrace2));
  if (!chunk) return fallback;
  TBXOBJID hop = chunk->getAndRemoveLastHop();
  if (hop.isNull()) return fallback;
  // Once the chunk is empty, the hop just taken was the plain first one, so it is returned
  // unmasked; a missing chunk or a Null hop gives fallback.
  return chunk->isEmpty() ? hop : masked(hop, key);
}

bool TBXMessage::isInBackTrace2(const TBXOBJID& id, const TBXOBJID& key) const {
  auto* chunk = static_cast<TBXBackTraceChunk2*>(getChunk(kBackTrace2));
  // Both forms are tested because the first hop is stored plain and the rest masked.
  return chunk && (chunk->isInBackTrace(masked(id, key)) || chunk->isInBackTrace(id));
}

TBXOBJID TBXMessage::getSender() const {
  auto* chunk = static_cast<TBXBackTraceChunk2*>(getChunk(kBackTrace2));
  return chunk ? chunk->getFirstHop() : TBXOBJID::Null;
}

void TBXMessage::backToSender(const TBXOBJID& fallback) {
  setFlags(getFlags() | MSGFLAG_ANSWER);
  auto* chunk = static_cast<TBXBackTraceChunk2*>(getChunk(kBackTrace2));
  // The target becomes the first, plain hop; fallback is used when there is no back-trace chunk or
  // its first hop is Null.
  TBXOBJID target = chunk ? chunk->getFirstHop() : fallback;
  setTarget(target.isNull() ? fallback : target);
}

void TBXMessage::resetAnswerStatus() {
  setFlags(getFlags() & ~MSGFLAG_ANSWER);
  // Both back-trace chunk classes go, so the next addBackTrace starts a new chunk whose first hop
  // is stored plain.
  removeChunk("TBXBackTraceChunk");
  removeChunk(kBackTrace2);
}

bool TBXMessage::signServiceChunk(const TBXRSAPair& pair) {
  auto* c = serviceChunk();
  return c && c->sign(pair.secretKey(), pair.publicKey());
}

bool TBXMessage::verifyServiceSign() const {
  auto* c = serviceChunk();
  // The signature is checked against the public key carried in the same chunk; getServiceSignerId
  // derives an id from that key, or Null when none is carried.
  return c && c->verify(c->getPubKey(), c->getPubKeySize());
}

TBXOBJID TBXMessage::getServiceSignerId() const {
  auto* c = serviceChunk();
  if (!c || c->getPubKeySize() == 0) return TBXOBJID::Null;
  return tbxSha1Id(c->getPubKey(), c->getPubKeySize());
}
