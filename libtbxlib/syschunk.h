// The overlay's own chunks: the routing header (service chunk), the back
// trace, raw chunks of unknown classes, and the hop-authentication chunks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "message.h"
#include "objid.h"

class TBXSecretKey;
class TBXPublicKey;
class TBXNodeDirectoryObject;
class TBXRSAPair;

// Longest key or signature a chunk accepts from the wire.
inline constexpr uint32_t TBX_MAX_CHUNK_KEY_BYTES = 0x20000;

class TBXServiceDefChunk : public TBXGenericChunk {
  POM_DECLARE(TBXServiceDefChunk)

  static constexpr const char* kSystemService = "TamberixSystem1.0";

  TBXServiceDefChunk() = default;

  TBXStream& serial(TBXStream& s) override;
  void dump(std::ostream& os) const override;

  const std::string& getServiceName() const { return serviceName; }
  void setServiceName(const std::string& v) { serviceName = v; }
  uint32_t getCommand() const { return command; }
  void setCommand(uint32_t v) { command = v; }
  uint32_t getCommandArg() const { return commandArg; }
  void setCommandArg(uint32_t v) { commandArg = v; }
  uint32_t getFlags() const { return flags; }
  void setFlags(uint32_t v) { flags = v; }
  const TBXOBJID& getSrc() const { return src; }
  void setSrc(const TBXOBJID& v) { src = v; }
  const TBXOBJID& getTarget() const { return target; }
  void setTarget(const TBXOBJID& v) { target = v; }
  const TBXOBJID& getNominalTarget() const { return nominalTarget; }
  void setNominalTarget(const TBXOBJID& v) { nominalTarget = v; }
  uint16_t getSrcTCPPort() const { return srcTCPPort; }
  void setSrcTCPPort(uint16_t v) { srcTCPPort = v; }
  uint8_t getTTL() const { return ttl; }
  void setTTL(uint8_t v) { ttl = v; }
  const uint8_t* getPubKey() const { return pubKey.empty() ? nullptr : pubKey.data(); }
  uint32_t getPubKeySize() const { return static_cast<uint32_t>(pubKey.size()); }
  const uint8_t* getSignVal() const { return signVal.empty() ? nullptr : signVal.data(); }
  uint32_t getSignValSize() const { return static_cast<uint32_t>(signVal.size()); }

  // The signed text: target, nominal target, flags, command and argument in
  // decimal, service name, key bytes. The per-hop fields (src, port, ttl) and
  // the other chunks are not covered, so relaying keeps the signature valid.
  void buildSignature(std::string& out) const;
  // Carries the public key and signs; on failure holds neither. Does not set
  // MSGFLAG_SIGNED: the sender does.
  bool sign(const TBXSecretKey& secret, const TBXPublicKey& pub);
  // Checks the signature with the given key; false for no key, an
  // undecodable key or a bad signature.
  bool verify(const uint8_t* key, uint32_t keyLength) const;

 private:
  std::string serviceName = kSystemService;
  uint32_t command = 0xFFFFFFFF;
  uint32_t commandArg = 0;
  uint32_t flags = 0;
  TBXOBJID src;
  TBXOBJID target;
  TBXOBJID nominalTarget;
  uint16_t srcTCPPort = 0;
  uint8_t ttl = 15;
  std::vector<uint8_t> pubKey;
  std::vector<uint8_t> signVal;
};

class TBXBackTraceChunk2 : public TBXGenericChunk {
  POM_DECLARE(TBXBackTraceChunk2)

  TBXBackTraceChunk2() = default;

  TBXStream& serial(TBXStream& s) override;
  void dump(std::ostream& os) const override;

  void addBackTrace(const TBXOBJID& id) { hops.push_back(id); }
  TBXOBJID getFirstHop() const { return hops.empty() ? TBXOBJID::Null : hops.front(); }
  TBXOBJID getAndRemoveLastHop();
  bool isInBackTrace(const TBXOBJID& id) const;
  bool isEmpty() const { return hops.empty(); }
  const std::vector<TBXOBJID>& getHops() const { return hops; }

 private:
  std::vector<TBXOBJID> hops;
};

// A chunk of a class this node does not know, forwarded byte for byte.
class TBXRawChunk : public TBXGenericChunk {
  POM_DECLARE(TBXRawChunk)

  TBXRawChunk() = default;
  // Reads exactly `size` bytes from the stream's position.
  TBXRawChunk(const std::string& className, uint32_t size, TBXStream& s);

  // Writes the header with the kept class name, then the kept bytes; refuses
  // to read (a peer cannot send a chunk under this name).
  TBXStream& serial(TBXStream& s) override;
  std::string_view chunkClassName() const override { return rawClassName; }

  const std::string& getRawClassName() const { return rawClassName; }
  const std::vector<uint8_t>& getRawBytes() const { return rawBytes; }

 private:
  std::string rawClassName;
  std::vector<uint8_t> rawBytes;
};

// A 20-byte value shared by a request and its acknowledgement (join and
// multicast authentication values, ping nonces).
class TBXAuthChunk : public TBXGenericChunk {
  POM_DECLARE(TBXAuthChunk)

  TBXAuthChunk() = default;
  TBXStream& serial(TBXStream& s) override;

  TBXOBJID authId;
};

// Hop authentication: the sender's public key and its signature over that key
// followed by the next hop's node id.
class TBXAuthIDRSAChunk : public TBXGenericChunk {
  POM_DECLARE(TBXAuthIDRSAChunk)

  TBXAuthIDRSAChunk() = default;
  // From a hop authentication value made for the next hop.
  TBXAuthIDRSAChunk(const std::string& publicKeyDer, const std::string& signatureBytes);
  // The value for the next hop's node object, made once and cached there. The
  // chunk stays empty (and fails every check) when the pair cannot sign.
  TBXAuthIDRSAChunk(TBXNodeDirectoryObject& nextHop, const TBXRSAPair& pair);

  TBXStream& serial(TBXStream& s) override;

  // True only when the key has at least 4096 bits, its SHA-1 is claimedId,
  // and the signature over key || signedId verifies. Never throws.
  bool valid(const TBXOBJID& claimedId, const TBXOBJID& signedId) const;

  const std::vector<uint8_t>& getPublicKey() const { return publicKey; }
  const std::vector<uint8_t>& getSignature() const { return signature; }

 private:
  std::vector<uint8_t> publicKey;
  std::vector<uint8_t> signature;
};
