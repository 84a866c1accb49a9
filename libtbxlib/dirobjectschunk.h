// The chunk that carries directory objects in a message: publications and
// answers to object requests. On the wire: u32 count, then per object
// "@TBXMARK" and the object's own record (class name first). Objects of
// classes this node does not know travel on as raw objects.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <unordered_set>
#include <vector>

#include "dirobject.h"
#include "message.h"

class TBXObjectStore;

class TBXDirectoryObjectsChunk : public TBXGenericChunk {
  POM_DECLARE(TBXDirectoryObjectsChunk)

  // Most objects a chunk may announce.
  static constexpr uint32_t kMaxObjects = 32000;

  TBXDirectoryObjectsChunk() = default;
  // Drops the chunk's reference on every object.
  ~TBXDirectoryObjectsChunk() override;
  TBXDirectoryObjectsChunk(const TBXDirectoryObjectsChunk&) = delete;
  TBXDirectoryObjectsChunk& operator=(const TBXDirectoryObjectsChunk&) = delete;

  // Takes a reference on the object when it is not in the chunk yet; false
  // (nothing changes) when it is, or for null.
  bool addObj(TBXBaseDirectoryObject* object);
  uint32_t getNbrObjs() const { return static_cast<uint32_t>(objects.size()); }
  // The id of the i-th object, Null past the end.
  TBXOBJID getID(uint32_t i) const;
  // The objects in chunk order (not referenced for the caller).
  const std::vector<TBXBaseDirectoryObject*>& getObjects() const { return objects; }

  // Offers every publishable object to the store (each takes the store's
  // clock first if it has another), as another node's when fromPeer (bounded
  // by the store's limits); -1 when any object was not publishable (the
  // others are still offered), else the number the store accepted.
  int updateStore(TBXObjectStore& store, bool fromPeer);

  // Writes each object under its transaction lock. Reading refuses a count
  // above kMaxObjects and any object that is corrupt, cut short or does not
  // validate (std::runtime_error); a count larger than the records present
  // reads what there is.
  TBXStream& serial(TBXStream& s) override;
  void dump(std::ostream& os) const override;

 private:
  // In the order added (or read): an order by address would make what is
  // sent, and the order in which a store takes the objects, depend on the
  // heap, so that one seed could not replay a simulated overlay.
  std::vector<TBXBaseDirectoryObject*> objects;
  std::unordered_set<const TBXBaseDirectoryObject*> present;
};
