// A message of the overlay: a set of owned chunks keyed by class name. On the
// wire it is nothing but its chunk records, each "@TBXMARK", the class name
// and the chunk's fields, so that receivers create chunks by name and forward
// the ones they do not know byte for byte.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "clock.h"
#include "marker.h"
#include "objid.h"
#include "pom.h"

class TBXStream;
class TBXInputCDR;
class TBXRSAPair;
class TBXServiceDefChunk;

// Message flags (the service chunk's `flags`).
inline constexpr uint32_t MSGFLAG_NONROUTABLE = 0x01;
inline constexpr uint32_t MSGFLAG_ANSWER = 0x02;
inline constexpr uint32_t MSGFLAG_FAILED = 0x04;
inline constexpr uint32_t MSGFLAG_WANT_FAILURE_ANSWER = 0x08;
inline constexpr uint32_t MSGFLAG_NO_SERVICE = 0x10;
inline constexpr uint32_t MSGFLAG_SIGNED = 0x40;


class TBXGenericChunk : public pomCoreObject {
 public:
  POM_DECLARE_KIND(TBXGenericChunk, Chunk)

  // Every override calls this first: on a writing stream it writes the chunk
  // header (marker and class name); on a reading stream it does nothing,
  // because the decoder has consumed both already.
  virtual TBXStream& serial(TBXStream& s) = 0;
  virtual void dump(std::ostream& os) const;
  // The class name the chunk is stored and written under. It stays valid as
  // long as the chunk lives: the message keys its chunks by it.
  virtual std::string_view chunkClassName() const { return pomGetRuntimeClass()->className; }

 protected:
  // The header with a given class name (raw chunks keep the name they came with).
  static void serialHeader(TBXStream& s, const std::string& className);
};

class TBXMessage : public pomCoreObject {
 public:
  static constexpr uint32_t kBaseSize = 68;
  static constexpr uint32_t kChunkSize = 32;
  static constexpr int32_t kDefaultValidity = 240;

  explicit TBXMessage(const TBXClock& clock = TBXClock::real());
  ~TBXMessage() override;
  TBXMessage(const TBXMessage&) = delete;
  TBXMessage& operator=(const TBXMessage&) = delete;

  // Adds a fresh service chunk (an existing one stays).
  void setDefaults();
  // Takes ownership; false (nothing changes) for null.
  bool addChunk(TBXGenericChunk* chunk);
  bool addChunk(std::unique_ptr<TBXGenericChunk> chunk) { return addChunk(chunk.release()); }
  // The first chunk stored under exactly that class name, or null.
  TBXGenericChunk* getChunk(std::string_view className) const;
  // Takes every chunk of that class out; hands back the first, destroys the others.
  std::unique_ptr<TBXGenericChunk> removeChunk(std::string_view className);
  uint32_t getNbrChunks() const { return static_cast<uint32_t>(chunks_.size()); }

  // Writes every chunk in class-name order.
  bool serial(TBXStream& s);
  // Decodes a chunk list into this message: 0, or -1 when the body is
  // refused (the chunks read so far stay in the message).
  int decodeChunks(const uint8_t* body, size_t len);

  uint32_t getSize() const { return size_; }
  void setSize(uint32_t size) { size_ = size; }
  int64_t getCreationTime() const { return creationTime_; }
  void setValidityDuration(int32_t seconds) { validityDuration_ = seconds; }
  int32_t getValidityDuration() const { return validityDuration_; }
  bool isExpired() const;
  void dump(std::ostream& os) const;

  // Header accessors: without a service chunk, getters answer 0, empty or
  // Null and setters do nothing.
  TBXServiceDefChunk* serviceChunk() const;
  // Valid until the service chunk is changed or removed.
  const std::string& getServiceName() const;
  void setServiceName(const std::string& name);
  uint32_t getCommand() const;
  void setCommand(uint32_t command);
  uint32_t getCommandArg() const;
  void setCommandArg(uint32_t arg);
  uint32_t getFlags() const;
  void setFlags(uint32_t flags);
  bool isAnswer() const { return (getFlags() & MSGFLAG_ANSWER) != 0; }
  TBXOBJID getSrc() const;
  void setSrc(const TBXOBJID& id);
  TBXOBJID getTarget() const;
  void setTarget(const TBXOBJID& id);
  TBXOBJID getNominalTarget() const;
  void setNominalTarget(const TBXOBJID& id);
  uint16_t getSrcPort() const;
  void setSrcPort(uint16_t port);
  uint8_t getTTL() const;
  void setTTL(uint8_t ttl);
  const uint8_t* getServicePubKey() const;
  uint32_t getServicePubKeySize() const;

  // Back trace. `key` is the acting node's session key: every hop after the
  // first is stored masked with the key of the node that added it.
  void addBackTrace(const TBXOBJID& hop, const TBXOBJID& key);
  TBXOBJID getNextBackTraceHopAndRemove(const TBXOBJID& fallback, const TBXOBJID& key);
  bool isInBackTrace2(const TBXOBJID& id, const TBXOBJID& key) const;
  // The originator (the first hop), or Null.
  TBXOBJID getSender() const;
  // Turns the message into an answer heading back to its originator.
  void backToSender(const TBXOBJID& fallback);
  void resetAnswerStatus();

  // Set by the receive path on every message decoded from a peer's frame,
  // and kept wherever the message goes in this node: what it carries is
  // another node's, bounded as such.
  void markFromPeer() { fromPeer_ = true; }
  bool isFromPeer() const { return fromPeer_; }

  // Signs the service chunk with the pair; nothing without a service chunk.
  bool signServiceChunk(const TBXRSAPair& pair);
  // Checks the service chunk's signature against the key it carries. Whose key
  // that is must be decided by the caller (see getServiceSignerId).
  bool verifyServiceSign() const;
  // SHA-1 of the key the service chunk carries (the signer's node id), or Null.
  TBXOBJID getServiceSignerId() const;

 private:
  // Keyed by each chunk's own name (see chunkClassName), so that adding and
  // finding a chunk, done many times for every frame, builds no string.
  using ChunkMap = std::multimap<std::string_view, std::unique_ptr<TBXGenericChunk>, std::less<>>;
  ChunkMap::const_iterator firstOf(std::string_view className) const;

  ChunkMap chunks_;
  // The first service chunk of chunks_, which every header accessor reads:
  // set by addChunk, cleared by removeChunk, the only two that change chunks_.
  TBXServiceDefChunk* service_ = nullptr;
  uint32_t size_ = kBaseSize;
  const TBXClock* clock_;
  int64_t creationTime_;
  int32_t validityDuration_ = kDefaultValidity;
  bool fromPeer_ = false;
};
