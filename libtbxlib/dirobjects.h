// The directory-object classes beside the node object: objects with an owner,
// signed id lists, named binary containers, short-cuts served by several
// nodes, and raw objects of classes this node does not know.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "dirobject.h"

// An object published by one node, which alone counts as its origin. Only
// the SHA-1 of the owner's id travels.
class TBXOwnedDirectoryObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXOwnedDirectoryObject)

  TBXOwnedDirectoryObject();
  ~TBXOwnedDirectoryObject() override;

  void setOwner(const TBXOBJID& ownerNodeId);
  const TBXOBJID& getOwnerHash() const { return ownerHash; }

  // Whether the node is the owner. The digest of the last node asked about
  // is cached for the whole process, under a lock.
  bool isLocal(const TBXOBJID& nodeId) const override;
  // The base bytes, then the owner hash.
  void buildSignature(std::string& out) const override;
  // The base record (under the most derived class's name), then the owner
  // hash as 20 raw bytes. Subclasses call it first, then add their part.
  TBXStream& serial(TBXStream& s) override;
  using TBXBaseDirectoryObject::serial;

 private:
  TBXOBJID ownerHash;
};

// A signed set of ids (the certified node and object blacklists).
class TBXOBJIDListDirectoryObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXOBJIDListDirectoryObject)

  // Most ids a record may carry.
  static constexpr uint32_t kMaxIds = 5000;

  TBXOBJIDListDirectoryObject();
  ~TBXOBJIDListDirectoryObject() override;

  // True when the id was not there and was added; a list that holds kMaxIds
  // ids takes no more, since no node could read it.
  bool add(const TBXOBJID& id);
  bool isPresent(const TBXOBJID& id) const { return idSet.count(id) != 0; }
  std::set<TBXOBJID> getContent() const { return idSet; }

  // The base bytes, then every id in ascending order.
  void buildSignature(std::string& out) const override;
  // The base record, then u32 count and the ids in ascending order; a count
  // above kMaxIds throws "TBXStream::serialSTLiterator2() Map too big !".
  TBXStream& serial(TBXStream& s) override;
  using TBXBaseDirectoryObject::serial;

 private:
  std::set<TBXOBJID> idSet;
};

// Named binary entries (the certified file groups). The keys are not signed:
// whoever relays a container can rename its entries, so readers must not
// trust a key more than any text from the network.
class TBXBinaryContainerDirectoryObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXBinaryContainerDirectoryObject)

  // Most entries, and most bytes of one entry, a record may carry.
  static constexpr uint32_t kMaxEntries = 5000;
  static constexpr uint32_t kMaxDataLength = 0x80000;

  struct dataEntry {
    std::wstring kind;  // what the entry is; the container does not interpret it
    std::string data;
    // kind (wide string), u32 length and the bytes; a length above
    // kMaxDataLength throws "TBXBinaryContainerDirectoryObject: invalid len
    // => corrupted ?".
    TBXStream& serial(TBXStream& s);
  };
  using EntryMap = std::map<std::wstring, dataEntry>;

  TBXBinaryContainerDirectoryObject();
  ~TBXBinaryContainerDirectoryObject() override;

  // Adds a copy of the data under the key; false (nothing changed) when the
  // key is there already, and also when the entry could not be read back by
  // any node: data over kMaxDataLength, or a container already holding
  // kMaxEntries entries.
  bool add(const std::wstring& key, const uint8_t* data, uint32_t length, const std::wstring& kind);
  EntryMap::const_iterator begin() const { return entryMap.begin(); }
  EntryMap::const_iterator end() const { return entryMap.end(); }
  size_t size() const { return entryMap.size(); }
  // Copies the entry's data into the buffer; false when the key is missing or
  // the buffer is shorter than the data.
  bool getKeyData(const std::wstring& key, uint8_t* buffer, uint32_t bufferLength) const;
  // The entry's data length, 0 when the key is missing.
  uint32_t getKeyLen(const std::wstring& key) const;

  // The base bytes, then per entry in key order its kind as UTF-16LE cut to
  // two bytes per wide character, and its data. Keys are not signed.
  void buildSignature(std::string& out) const override;
  // The base record, then u32 count (above kMaxEntries: "TBXStream::
  // serialSTLmap2() Map too big !") and per entry its key and dataEntry. A
  // key met twice keeps its first entry.
  TBXStream& serial(TBXStream& s) override;
  using TBXBaseDirectoryObject::serial;
  uint32_t getSizeOnWire() const override;

 private:
  EntryMap entryMap;
};

// An object served by one node that gathers further serving nodes
// (alternates) as other nodes publish signed copies of their own. Used only
// through subclasses, which register their own class names. Alternates are
// not signed: they are hints, to be checked by whoever uses them.
class TBXShortCutDirectoryObject : public TBXBaseDirectoryObject {
 public:
  using AlternateSet = std::unordered_set<TBXOBJID, TBXOBJIDHash>;

  // Most alternates a record may carry.
  static constexpr uint32_t kMaxAlternates = 5000;

  TBXShortCutDirectoryObject();
  ~TBXShortCutDirectoryObject() override;

  void setServerId(const TBXOBJID& id) { serverId = id; }
  TBXOBJID getServerId() const { return serverId; }
  const AlternateSet& getAlternates() const { return alternates; }

  // The serving node counts as the origin.
  bool isLocal(const TBXOBJID& nodeId) const override;
  // Drops alternates not refreshed within aging, then takes the other copy's
  // server as an alternate: refreshed when known, added when the copy is
  // signed. False when nothing was added or refreshed.
  bool merge(const TBXBaseDirectoryObject* other) override;
  // The base bytes, then the server id.
  void buildSignature(std::string& out) const override;
  // The base record, then the server id (20 raw bytes), u32 count of
  // alternates (above kMaxAlternates: "TBXStream::serialSTLiterator2() Map
  // too big !") and each alternate, in id order.
  TBXStream& serial(TBXStream& s) override;
  using TBXBaseDirectoryObject::serial;

 private:
  TBXOBJID serverId;
  AlternateSet alternates;
  // When merge last added or refreshed each alternate; local only.
  std::unordered_map<TBXOBJID, int64_t, TBXOBJIDHash> alternateRefreshTimes;
};

// A record of a class this node does not know, kept so that it can be stored
// and passed on: the base part is read (and re-encoded at its new position),
// the rest of the record is kept byte for byte. Its signature is not checked
// here, since what it signs is unknown.
class TBXRawDirectoryObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXRawDirectoryObject)

  // Empty: no class name, no body. Raw objects with content come from the
  // decoding constructor only.
  TBXRawDirectoryObject();
  // Reads a record of class `className` whose bytes after the class name
  // are the next `length` bytes of the stream (up to the next marker or the
  // end of the data). A base part that does not fit in them, or a stream
  // that ends first, throws std::runtime_error ("... => corrupted ?").
  TBXRawDirectoryObject(const std::string& className, uint32_t length, TBXStream& s);
  ~TBXRawDirectoryObject() override;

  const std::string& getRawClassName() const { return rawClassName; }
  const std::string& getBody() const { return body; }
  uint32_t getBodyLength() const { return static_cast<uint32_t>(body.size()); }

  // Writes the base record under the class name it arrived with, then the
  // body unchanged. Reading throws "TBXRawDirectoryObject::serial() : called
  // for read => ERROR".
  TBXStream& serial(TBXStream& s) override;
  using TBXBaseDirectoryObject::serial;
  // Nothing to check.
  void validate() override;
  uint32_t getSizeOnWire() const override;

 private:
  std::string rawClassName;
  std::string body;
};

// Reads one directory-object record whose marker has been consumed: the class
// name, then the object, made by name when it is a directory-object class
// and kept raw otherwise (up to the next marker); the object takes the
// node's clock and is validated. Throws std::runtime_error for a record that
// is corrupt, cut short or does not validate.
TBXDirectoryObjectPtr tbxReadDirectoryObject(TBXStream& s, const TBXClock& clock);
