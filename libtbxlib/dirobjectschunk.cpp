/*
 * Keeps the directory objects one message carries, in the order they were added or read, and holds
 * one reference on each that the destructor drops. addObj refuses an object already present, so
 * each object appears once. updateStore hands every publishable object to an object store, moving
 * it onto the store's clock first. serial writes or reads the count and the marker-prefixed
 * records, reading each one through tbxReadDirectoryObject on the real clock. Each object's
 * contents are only touched under its transaction lock.
 */
#include "dirobjectschunk.h"

#include <ace/Log_Msg.h>

#include <mutex>
#include <ostream>
#include <stdexcept>

#include "cdr.h"
#include "dirobjects.h"
#include "objectstore.h"
#include "stream.h"

POM_IMPLEMENT(TBXDirectoryObjectsChunk, "/tamberix/chunks", pooled)

TBXDirectoryObjectsChunk::~TBXDirectoryObjectsChunk() {
  for (TBXBaseDirectoryObject* object : objects) object->pomReleaseRef();
}

bool TBXDirectoryObjectsChunk::addObj(TBXBaseDirectoryObject* object) {
  // insert().second is false for an object already in the chunk, so a second add neither adds a
  // second entry nor takes a second reference.
  if (!object || !present.insert(object).second) return false;
  objects.push_back(object);
  object->pomAddRef();
  return true;
}

TBXOBJID TBXDirectoryObjectsChunk::getID(uint32_t i) const {
  if (i >= objects.size()) return TBXOBJID::Null;
  TBXBaseDirectoryObject* object = objects[i];
  std::lock_guard<std::recursive_mutex> held(object->pomGetTransactionLock());
  return object->getObjId(0);
}

int TBXDirectoryObjectsChunk::updateStore(TBXObjectStore& store, bool fromPeer) {
  int result = 0;
  for (TBXBaseDirectoryObject* object : objects) {
    bool publishable;
    {
      std::lock_guard<std::recursive_mutex> held(object->pomGetTransactionLock());
      publishable = object->isPublishable();
      // Decoded objects age on the node's clock from the moment they arrive.
      if (publishable && &object->getClock() != &store.getClock()) object->setClock(store.getClock());
    }
    if (!publishable) {
      ACE_DEBUG((LM_CRITICAL,
                 ACE_TEXT("TBXDirectoryObjectsChunk: Tried to publish unpublishable objects, dropped\n")));
      result = -1;
      continue;
    }
    const bool taken = fromPeer ? store.addFromPeer(object) : store.add(object);
    // Once result is -1 it stays -1, so objects accepted after an unpublishable one are no longer
    // counted.
    if (taken && result >= 0) ++result;
  }
  return result;
}

TBXStream& TBXDirectoryObjectsChunk::serial(TBXStream& s) {
  TBXGenericChunk::serial(s);
  if (s.isWriting()) {
    uint32_t count = getNbrObjs();
    s.serial(count);
    for (TBXBaseDirectoryObject* object : objects) {
      std::lock_guard<std::recursive_mutex> held(object->pomGetTransactionLock());
      s.output()->writeBytes(TBX_MARKER, TBX_MARKER_SIZE);
      object->serial(s);
    }
    return s;
  }
  uint32_t count = 0;
  // A stream that fails while reading the count leaves the chunk empty and does not throw.
  if (!s.serial(count).good()) return s;
  if (count > kMaxObjects)
    throw std::runtime_error("TBXDirectoryObjectsChunk: invalid len => corrupted ?");
  for (uint32_t i = 0; i < count; ++i) {
    if (!tbxSkipToMarker(*s.input())) break;  // fewer records than announced
    // The objects age on the real clock until a store takes them.
    TBXDirectoryObjectPtr object = tbxReadDirectoryObject(s, TBXClock::real());
    // addObj takes the chunk's own reference on the decoded object.
    addObj(object.get());
  }
  return s;
}

void TBXDirectoryObjectsChunk::dump(std::ostream& os) const {
  for (TBXBaseDirectoryObject* object : objects) {
    std::lock_guard<std::recursive_mutex> held(object->pomGetTransactionLock());
    object->dump(os);
  }
}
