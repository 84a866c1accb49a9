/*
 * Implements the common directory-object record: how it is signed, encoded, checked and kept alive
 * locally. buildSignature lays out the bytes that sign() signs and verify() checks, and subclasses
 * extend those bytes with their own fields. serial writes or reads the same fields on a stream,
 * with serialBytes bounding the carried key and signature lengths. validate ties the two together
 * after decoding by refusing objects whose required or present signature fails against the carried
 * key. Liveness and republication times all come from the clock set by setClock, so callers set it
 * right after making or decoding an object.
 */
#include "dirobject.h"

#include <ace/Log_Msg.h>
#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <typeinfo>

#include "cryptokeys.h"
#include "rsapair.h"
#include "sha1id.h"
#include "stream.h"

TBXBaseDirectoryObject::TBXBaseDirectoryObject()
    : lastSeenAliveTime(TBXClock::real().now()), clock_(&TBXClock::real()) {}

TBXBaseDirectoryObject::~TBXBaseDirectoryObject() = default;

TBXOBJID TBXBaseDirectoryObject::getObjId(uint32_t i) const {
  // i is taken modulo TBXOBJID::kSize, so an index of kSize wraps back to a shift of 0, and i == 0
  // skips the rotation altogether.
  return i == 0 ? objId : objId.shiftLeft(i % TBXOBJID::kSize);
}

TBXOBJID TBXBaseDirectoryObject::getPubHash() const {
  // Without a key the answer is Null rather than a digest of no bytes, so an unsigned object has
  // no signer id.
  return publicKey.empty() ? TBXOBJID::Null : tbxSha1Id(publicKey);
}

void TBXBaseDirectoryObject::appendBigEndian(std::string& out, uint64_t v, unsigned bytes) {
  // Most significant byte first: i counts down from bytes-1 to 0. For example, v=0x0102 with
  // bytes=4 appends 00 00 01 02, and any bits above the requested width are dropped.
  for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void TBXBaseDirectoryObject::buildSignature(std::string& out) const {
  out.append(reinterpret_cast<const char*>(objId.data()), TBXOBJID::kSize);
  appendBigEndian(out, objectVersion, 8);
  appendBigEndian(out, doFlags, 4);
  out += publicKey;
}

bool TBXBaseDirectoryObject::isLocal(const TBXOBJID&) const { return createdLocally; }

bool TBXBaseDirectoryObject::isValid() const { return validState; }

void TBXBaseDirectoryObject::setValid(bool valid) {
  validState = valid;
  // Only true renews; setting false leaves lastSeenAliveTime as it was, so expiry still counts
  // from the last sign of life.
  if (valid) lastSeenAliveTime = now();
}

bool TBXBaseDirectoryObject::isExpired() const {
  // The comparison is strict. With aging 3600 and the last sign of life at t=1000, the object is
  // still alive at t=4600 and expired from t=4601 on.
  return int64_t{aging} + lastSeenAliveTime < now();
}

bool TBXBaseDirectoryObject::merge(const TBXBaseDirectoryObject*) { return false; }

TBXStream& TBXBaseDirectoryObject::serial(TBXStream& s) {
  // The record is written under the POM runtime class name, which is the most-derived registered
  // class.
  return serial(s, pomGetRuntimeClass()->className);
}

void TBXBaseDirectoryObject::serialBytes(TBXStream& s, std::string& bytes, uint32_t max,
                                         const char* tooLong) {
  if (s.isWriting()) {
    uint32_t n = static_cast<uint32_t>(bytes.size());
    // Writing does not check max; the bound applies only when reading.
    s.serial(n);
    s.output()->writeBytes(bytes.data(), n);
    return;
  }
  uint32_t n = 0;
  // If the length cannot be read, bytes stays untouched and the caller has to check s.good().
  if (!s.input()->read(n)) return;
  // The length is checked before take(n), so a huge announced length throws instead of being
  // requested from the input.
  if (n > max) throw std::runtime_error(tooLong);
  const uint8_t* p = s.input()->take(n);
  // A null from take means the announced length ran past the data.
  if (p) {
    bytes.assign(reinterpret_cast<const char*>(p), n);
  } else {
    bytes.clear();
  }
}

TBXStream& TBXBaseDirectoryObject::serial(TBXStream& s, const std::string& className) {
  // Only a writer emits the class name; on reading, the container has already consumed it to
  // choose the class.
  if (s.isWriting()) s.serial(className);
  objId.serial(s);
  s.serial(objectVersion);
  s.serial(doFlags);
  serialBytes(s, publicKey, kMaxKeyLength,
              "TBXBaseDirectoryObject: invalid pubkey length => corrupted ?");
  if (!s.good()) return s;  // what follows a short key is not a signature length
  serialBytes(s, signature, kMaxKeyLength,
              "TBXBaseDirectoryObject: invalid signval length => corrupted ?");
  return s;
}

bool TBXBaseDirectoryObject::signBytes(const TBXSecretKey& key, const std::string& bytes,
                                       std::string& signature) {
  return tbxSignText(key, bytes, signature, "TBXBaseDirectoryObject", kMaxKeyLength);
}

bool TBXBaseDirectoryObject::sign(const TBXSecretKey& secret, const TBXPublicKey& pub) {
  // Both are cleared first, and the new key is set before buildSignature, because the signed bytes
  // include the carried public key.
  publicKey.clear();
  signature.clear();
  publicKey.assign(reinterpret_cast<const char*>(pub.getKey()), pub.getKeySize());
  std::string bytes;
  buildSignature(bytes);
  if (signBytes(secret, bytes, signature)) return true;
  // On failure the key is dropped again, so the object does not carry a key without a signature.
  publicKey.clear();
  return false;
}

bool TBXBaseDirectoryObject::sign(const TBXRSAPair& pair) {
  return sign(pair.secretKey(), pair.publicKey());
}

bool TBXBaseDirectoryObject::verify(const uint8_t* key, uint32_t keyLength) const {
  // A null or empty key answers false before anything is decoded.
  if (!key || keyLength == 0) return false;
  std::string bytes;
  buildSignature(bytes);
  TBXRSAPublicKey pub;
  pub.setPubKey(key, keyLength);
  return pub.verifyWithPublicKey(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 static_cast<uint32_t>(bytes.size()), getSignature(),
                                 getSignatureSize());
}

void TBXBaseDirectoryObject::validate() {
  // Classes that require a signature must carry both a key and a signature; each is checked
  // separately so the message tells which one is missing.
  if (signatureRequired) {
    if (publicKey.empty())
      throw std::runtime_error(
          "TBXBaseDirectoryObject::validate() no public key on object where it must be");
    if (signature.empty())
      throw std::runtime_error(
          "TBXBaseDirectoryObject::validate() no signature on object where it must be");
  }
  // An unsigned object of a class without that requirement passes with no check at all.
  if (signature.empty()) return;
  if (publicKey.empty())
    throw std::runtime_error(
        "TBXBaseDirectoryObject::validate() no public key on object where it should be");
  bool good = false;
  try {
    good = verify(getPubKey(), getPubKeySize());
  } catch (const std::exception&) {
    // A carried key that does not even decode is a bad signature like any other.
    good = false;
  }
  if (!good) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXBaseDirectoryObject: Bad signature for an %C object (%C)\n"),
               runtimeTypeName().c_str(), objId.toString().c_str()));
    throw std::runtime_error(
        "TBXBaseDirectoryObject::validate() embedded signature is not valid");
  }
}

void TBXBaseDirectoryObject::dump(std::ostream& os) const {
  os << runtimeTypeName() << ":" << objId << "\n";
}

uint32_t TBXBaseDirectoryObject::getSizeOnWire() const {
  // A fixed allowance is added to the key and signature sizes; subclasses add their own fields on
  // top of this.
  return getPubKeySize() + getSignatureSize() + 132;
}

bool TBXBaseDirectoryObject::operator==(const TBXBaseDirectoryObject& other) const {
  return objId == other.objId;
}

bool TBXBaseDirectoryObject::operator!=(const TBXBaseDirectoryObject& other) const {
  return !(*this == other);
}

bool TBXBaseDirectoryObject::operator<(const TBXBaseDirectoryObject& other) const {
  return objId < other.objId;
}

bool TBXBaseDirectoryObject::republishIfNeeded(TBXObjectPublisher& node, bool force, bool defer) {
  const int64_t t = now();
  if (!force) {
    if (lastPublishTime != 0) {
      // With the default aging 21600 and the last publish at t=1000, two thirds is 14400. At
      // t=15400 the >= test still declines, so the object is due from t=15401.
      if (lastPublishTime + (2 * int64_t{aging}) / 3 >= t) return false;
    } else if (t % 5 != 0) {
      return false;
    }
  }
  // The time is noted before sending, so a failed publishObject still counts as a publish: unless
  // forced, the object waits a full interval before it is tried again.
  lastPublishTime = t;
  // With defer the caller batches the object itself, so the answer is true without any send.
  if (!defer && !node.publishObject(this, false, TBXOBJID::Null)) return false;
  if (force) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXBaseDirectoryObject: FORCED Publishing object %C - %C.\n"),
               objId.toString().c_str(), runtimeTypeName().c_str()));
  } else {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXBaseDirectoryObject: Publishing object %C - %C.\n"),
               objId.toString().c_str(), runtimeTypeName().c_str()));
  }
  return true;
}

void TBXBaseDirectoryObject::setClock(const TBXClock& clock) {
  clock_ = &clock;
  // lastSeenAliveTime is renewed from the new clock so that it and later now() readings share one
  // time base.
  lastSeenAliveTime = clock.now();
}

std::string TBXBaseDirectoryObject::runtimeTypeName() const {
  // typeid on *this gives the dynamic type's mangled name.
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}
