/*
 * Implements the test directory objects and helpers that make them. Each constructor and
 * destructor moves liveStoreObjects, and each overridden method calls noteCall before forwarding
 * to its base class, so tests can count calls the store makes under its lock. makeStored and
 * makeServed build fresh objects with id and version, signing them when given a pair.
 */
#include "support/storeobjects.h"

#include <gtest/gtest.h>

#include "objectstore.h"
#include "rsapair.h"
#include "stream.h"

POM_IMPLEMENT(TBXTestStoredObject, "/tests/do", new)
POM_IMPLEMENT(TBXTestServedObject, "/tests/do", new)

namespace tbxtest {

std::atomic<long> liveStoreObjects{0};
std::atomic<long> callsUnderStoreLock{0};

namespace {

void noteCall() {
  // Only calls from a thread holding the store lock are counted; other calls leave the counter
  // unchanged.
  if (TBXObjectStore::lockHeldByThisThread()) callsUnderStoreLock.fetch_add(1);
}

}  // namespace

TBXOBJID idFromText(const std::string& hex40) {
  TBXOBJID id;
  // Text that fromString rejects fails the current test, naming the text.
  EXPECT_TRUE(id.fromString(hex40)) << hex40;
  return id;
}

TBXOBJID idOfByte(uint8_t b) {
  TBXOBJID id;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = b;
  return id;
}

pomTransactionPtrManager<TBXTestStoredObject> makeStored(const TBXOBJID& id, uint64_t version,
                                                         const std::string& text,
                                                         const TBXRSAPair* signer) {
  auto o = pomTransactionPtrManager<TBXTestStoredObject>::adopt(new TBXTestStoredObject);
  o->setObjId(id);
  o->setVersion(version);
  o->setText(text);
  // Without a signer the object stays unsigned; a failed signing fails the test, yet the object is
  // still returned.
  if (signer) {
    EXPECT_TRUE(o->sign(*signer));
  }
  return o;
}

pomTransactionPtrManager<TBXTestServedObject> makeServed(const TBXOBJID& id, uint64_t version,
                                                         const TBXOBJID& server,
                                                         const TBXRSAPair* signer) {
  auto o = pomTransactionPtrManager<TBXTestServedObject>::adopt(new TBXTestServedObject);
  o->setObjId(id);
  o->setVersion(version);
  o->setServerId(server);
  if (signer) {
    EXPECT_TRUE(o->sign(*signer));
  }
  return o;
}

}  // namespace tbxtest

TBXTestStoredObject::TBXTestStoredObject() {
  // Persistent and publishable, whereas the served object is mergeable and persistent and leaves
  // publishAllowed as its base sets it.
  doFlags = DOFLAG_PERSISTENT;
  publishAllowed = true;
  tbxtest::liveStoreObjects.fetch_add(1);
}

TBXTestStoredObject::~TBXTestStoredObject() { tbxtest::liveStoreObjects.fetch_sub(1); }

void TBXTestStoredObject::buildSignature(std::string& out) const {
  tbxtest::noteCall();
  TBXBaseDirectoryObject::buildSignature(out);
  // The text follows the base's signature bytes, so a change of text changes what is signed.
  out += text;
}

TBXStream& TBXTestStoredObject::serial(TBXStream& s) {
  tbxtest::noteCall();
  // The base fields go first, under the runtime class name, then the text.
  TBXBaseDirectoryObject::serial(s, pomGetRuntimeClass()->className);
  return s.serial(text);
}

bool TBXTestStoredObject::isLocal(const TBXOBJID& nodeId) const {
  tbxtest::noteCall();
  return TBXBaseDirectoryObject::isLocal(nodeId);
}

bool TBXTestStoredObject::isValid() const {
  tbxtest::noteCall();
  return TBXBaseDirectoryObject::isValid();
}

void TBXTestStoredObject::setValid(bool valid) {
  tbxtest::noteCall();
  TBXBaseDirectoryObject::setValid(valid);
}

TBXTestServedObject::TBXTestServedObject() {
  doFlags = DOFLAG_MERGEABLE | DOFLAG_PERSISTENT;
  tbxtest::liveStoreObjects.fetch_add(1);
}

TBXTestServedObject::~TBXTestServedObject() { tbxtest::liveStoreObjects.fetch_sub(1); }

bool TBXTestServedObject::merge(const TBXBaseDirectoryObject* other) {
  tbxtest::noteCall();
  return TBXShortCutDirectoryObject::merge(other);
}

bool TBXTestServedObject::isValid() const {
  tbxtest::noteCall();
  return TBXShortCutDirectoryObject::isValid();
}

void TBXTestServedObject::setValid(bool valid) {
  tbxtest::noteCall();
  TBXShortCutDirectoryObject::setValid(valid);
}
