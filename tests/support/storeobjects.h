// Directory objects for the object-store tests: a plain persistent object with
// a text field, and a mergeable short-cut object. Both count their live
// instances and note any call the store makes while holding its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dirobjects.h"

class TBXRSAPair;

// Persistent and publishable; its text is signed.
class TBXTestStoredObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXTestStoredObject)

  TBXTestStoredObject();
  ~TBXTestStoredObject() override;

  void requireSignature(bool required) { signatureRequired = required; }
  void setText(const std::string& t) { text = t; }
  const std::string& getText() const { return text; }
  // Carries these bytes as key and signature, whatever they are.
  void carry(const std::string& key, const std::string& sig) {
    publicKey = key;
    signature = sig;
  }

  void buildSignature(std::string& out) const override;
  TBXStream& serial(TBXStream& s) override;
  using TBXBaseDirectoryObject::serial;
  bool isLocal(const TBXOBJID& nodeId) const override;
  bool isValid() const override;
  void setValid(bool valid) override;

 private:
  std::string text;
};

// A served object as the file-sharing service makes them: mergeable, so that
// signed copies from other servers become alternates; persistent.
class TBXTestServedObject : public TBXShortCutDirectoryObject {
  POM_DECLARE(TBXTestServedObject)

  TBXTestServedObject();
  ~TBXTestServedObject() override;

  bool merge(const TBXBaseDirectoryObject* other) override;
  bool isValid() const override;
  void setValid(bool valid) override;
};

namespace tbxtest {

// Instances of the two classes alive now.
extern std::atomic<long> liveStoreObjects;
// Calls into an object made while the calling thread held a store lock.
extern std::atomic<long> callsUnderStoreLock;

TBXOBJID idFromText(const std::string& hex40);
// An id whose bytes are all `b` (never Null for b != 0xFF).
TBXOBJID idOfByte(uint8_t b);

// A fresh object (its creator's reference handed to the handle), signed with
// the pair when one is given.
pomTransactionPtrManager<TBXTestStoredObject> makeStored(const TBXOBJID& id, uint64_t version,
                                                         const std::string& text = "",
                                                         const TBXRSAPair* signer = nullptr);
pomTransactionPtrManager<TBXTestServedObject> makeServed(const TBXOBJID& id, uint64_t version,
                                                         const TBXOBJID& server,
                                                         const TBXRSAPair* signer = nullptr);

}  // namespace tbxtest
