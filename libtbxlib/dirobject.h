// Directory objects: the signed, versioned records of the distributed
// directory, named by a 160-bit id and kept on the nodes responsible for
// their three replica ids. This is the base every directory-object class
// derives from: the common record, the signing scheme, and the local
// bookkeeping of liveness and republication.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "clock.h"
#include "objid.h"
#include "pom.h"

class TBXStream;
class TBXSecretKey;
class TBXPublicKey;
class TBXRSAPair;
class TBXBaseDirectoryObject;
class TBXNodeDirectoryObject;

// Bits of the flag word.
inline constexpr uint32_t DOFLAG_ORIGIN_REPUBLISH = 0x01;  // only the origin republishes it
inline constexpr uint32_t DOFLAG_EXPIRE_AT_TARGET = 0x02;  // the target drops expired copies too
inline constexpr uint32_t DOFLAG_PERSISTENT = 0x04;        // written to the datastore
inline constexpr uint32_t DOFLAG_MERGEABLE = 0x08;         // merged into the stored copy
inline constexpr uint32_t DOFLAG_REFRESH_ON_GET = 0x10;    // a GET for it renews it

// What republication needs from the node: sending one object towards its
// replica ids (target Null) or to one target. The node facade implements it.
class TBXObjectPublisher {
 public:
  virtual bool publishObject(TBXBaseDirectoryObject* object, bool local,
                             const TBXOBJID& target) = 0;

 protected:
  ~TBXObjectPublisher() = default;
};

class TBXBaseDirectoryObject : public pomCoreObjectWithTransaction {
 public:
  POM_DECLARE_KIND(TBXBaseDirectoryObject, DirectoryObject)

  // Longest carried public key or signature a record may announce.
  static constexpr uint32_t kMaxKeyLength = 0x20000;
  static constexpr uint32_t kDefaultAging = 21600;
  // Replicas 0, 1 and 2 exist.
  static constexpr uint32_t kReplicas = 3;

  TBXBaseDirectoryObject();
  ~TBXBaseDirectoryObject() override;

  // Appends the signed bytes: id, version (8 bytes big-endian), flags (4
  // bytes big-endian) and the carried public key. Subclasses append their
  // own fields after calling the base.
  virtual void buildSignature(std::string& out) const;
  // This object as a node object, or null: a virtual call where a
  // dynamic_cast would walk the class tree (the store asks it for every
  // route entry it answers with).
  virtual TBXNodeDirectoryObject* asNodeObject() { return nullptr; }
  // Whether this node counts as the object's origin.
  virtual bool isLocal(const TBXOBJID& nodeId) const;
  virtual bool isValid() const;
  // True also renews the object: its last sign of life becomes now.
  virtual void setValid(bool valid);
  // One second after aging has run out since the last sign of life.
  virtual bool isExpired() const;
  // Folds another copy of the same object into this one; false when nothing
  // was merged (the base never merges).
  virtual bool merge(const TBXBaseDirectoryObject* other);
  // The whole record under the class's own name (see the two-argument form).
  virtual TBXStream& serial(TBXStream& s);
  // Run on every decoded object: refuses a missing key or signature where one
  // is required, a signature without a key and a signature that does not
  // verify against the carried key, with std::runtime_error. It proves only
  // that the object is consistent with the key it carries; who may sign an
  // id is the store's and the certificates' business.
  virtual void validate();
  virtual void dump(std::ostream& os) const;
  // A cheap estimate of the encoded size, to fill publication batches.
  virtual uint32_t getSizeOnWire() const;
  // Objects are the same object when their ids are equal, whatever else.
  virtual bool operator==(const TBXBaseDirectoryObject& other) const;
  virtual bool operator!=(const TBXBaseDirectoryObject& other) const;
  // Bytewise order of the ids.
  virtual bool operator<(const TBXBaseDirectoryObject& other) const;

  // The 20 id bytes, the store's key.
  const uint8_t* getObjIdPtr() const { return objId.data(); }
  void setObjId(const TBXOBJID& id) { objId = id; }
  // Replica i: the id rotated left by i whole bytes; replica 0 is the id.
  TBXOBJID getObjId(uint32_t i = 0) const;

  uint64_t getVersion() const { return objectVersion; }
  void setVersion(uint64_t v) { objectVersion = v; }
  uint32_t getFlags() const { return doFlags; }
  void setFlags(uint32_t f) { doFlags = f; }
  bool isPersistent() const { return (doFlags & DOFLAG_PERSISTENT) != 0; }
  uint32_t getAging() const { return aging; }
  void setAging(uint32_t seconds) { aging = seconds; }
  int64_t getLastSeenAliveTime() const { return lastSeenAliveTime; }
  void setLastSeenAliveTime(int64_t t) { lastSeenAliveTime = t; }
  // 0 until republishIfNeeded first found the object due.
  int64_t getLastPublishTime() const { return lastPublishTime; }

  // The carried public key (DER SubjectPublicKeyInfo) and signature; null
  // pointers when there are none.
  const uint8_t* getPubKey() const { return bytesOf(publicKey); }
  uint32_t getPubKeySize() const { return static_cast<uint32_t>(publicKey.size()); }
  const uint8_t* getSignature() const { return bytesOf(signature); }
  uint32_t getSignatureSize() const { return static_cast<uint32_t>(signature.size()); }
  // The signer's node id (SHA-1 of the carried key), Null without a key.
  TBXOBJID getPubHash() const;

  bool getRepublish() const { return republishRequested; }
  void setRepublish(bool r) { republishRequested = r; }
  bool isPublishable() const { return publishAllowed; }
  void setPublishable(bool p) { publishAllowed = p; }
  void setLocal(bool l) { createdLocally = l; }

  // The next hop towards each replica id (getObjId(i)), as the holder's
  // router answered it. Local bookkeeping, neither sent nor stored: the
  // store scan compares what it sees with what it saw last time to tell
  // when a replica id may have a new claimant.
  using ReplicaHops = std::array<TBXOBJID, kReplicas>;
  // Notes the hops seen now; answers those noted before (none at first).
  std::optional<ReplicaHops> swapReplicaHops(const ReplicaHops& now) {
    std::optional<ReplicaHops> before = replicaHops;
    replicaHops = now;
    return before;
  }
  bool isSignatureRequired() const { return signatureRequired; }

  // The record: when writing, the class name; then id (20 raw bytes),
  // version (u64), flags (u32), key length (u32) and key, signature length
  // (u32) and signature. The marker before it belongs to the container, and
  // so does reading the class name. A key or signature length above
  // kMaxKeyLength throws std::runtime_error ("... => corrupted ?"); one that
  // runs past the data leaves the stream bad.
  TBXStream& serial(TBXStream& s, const std::string& className);

  // Signs with the secret key and carries the public one. On failure the
  // object carries neither key nor signature and the answer is false.
  bool sign(const TBXSecretKey& secret, const TBXPublicKey& pub);
  bool sign(const TBXRSAPair& pair);
  // Checks the signature against the given key (the carried one, a
  // certificate's or a stored copy's); false without a key. A key that does
  // not decode raises the key library's error.
  bool verify(const uint8_t* key, uint32_t keyLength) const;

  // Republication timing: a never-published object is due in a second
  // divisible by 5, afterwards once two thirds of its aging have passed;
  // force makes it due now. When due, the publish time is noted and, unless
  // defer is set (the store scan batches the objects itself), the object is
  // sent through the node. True when due and, without defer, sent.
  bool republishIfNeeded(TBXObjectPublisher& node, bool force, bool defer);

  // The clock of the node that made or decoded the object (the process's
  // real clock until told otherwise). Setting it also takes the last sign of
  // life afresh from it: call it right after making or decoding an object.
  void setClock(const TBXClock& clock);
  const TBXClock& getClock() const { return *clock_; }

  // The C++ class name of the object, for log lines and dump.
  std::string runtimeTypeName() const;

 protected:
  int64_t now() const { return clock_->now(); }

  // A byte string that travels as u32 length then the bytes; a length above
  // max throws std::runtime_error(tooLong) before anything is allocated, one
  // that runs past the data leaves the stream bad and the bytes empty.
  static void serialBytes(TBXStream& s, std::string& bytes, uint32_t max, const char* tooLong);
  static const uint8_t* bytesOf(const std::string& b) {
    return b.empty() ? nullptr : reinterpret_cast<const uint8_t*>(b.data());
  }
  static void appendBigEndian(std::string& out, uint64_t v, unsigned bytes);
  // Signs the bytes; false (and the signer's error logged) when no whole
  // signature came out.
  static bool signBytes(const TBXSecretKey& key, const std::string& bytes, std::string& signature);

  std::string publicKey;
  std::string signature;
  TBXOBJID objId;
  uint64_t objectVersion = 0;
  bool validState = true;
  bool signatureRequired = false;
  bool republishRequested = false;
  bool publishAllowed = false;
  bool createdLocally = false;
  int64_t lastSeenAliveTime;
  int64_t lastPublishTime = 0;
  uint32_t doFlags = 0;
  uint32_t aging = kDefaultAging;
  std::optional<ReplicaHops> replicaHops;

 private:
  const TBXClock* clock_;
};

using TBXDirectoryObjectPtr = pomTransactionPtrManager<TBXBaseDirectoryObject>;

// The node object a stored object is, or null (none, or another class).
inline TBXNodeDirectoryObject* tbxAsNodeObject(const TBXDirectoryObjectPtr& object) {
  return object ? object->asNodeObject() : nullptr;
}
