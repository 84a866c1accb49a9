// Shared documents: small directory objects that many nodes write to (file
// ratings). Each record belongs to one writer node and one user id; a node
// writes by sending an update chunk to the document's id, and copies that
// meet in an object store merge.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dirobject.h"
#include "message.h"

// What a writer sends: one record's user id and data text.
class TBXSharedDocumentUpdateChunk : public TBXGenericChunk {
  POM_DECLARE(TBXSharedDocumentUpdateChunk)

  TBXSharedDocumentUpdateChunk() = default;
  ~TBXSharedDocumentUpdateChunk() override;

  const std::wstring& getUserId() const { return userId; }
  void setUserId(const std::wstring& id) { userId = id; }
  const std::wstring& getData() const { return data; }
  void setData(const std::wstring& text) { data = text; }

  // userId, then data (wide strings).
  TBXStream& serial(TBXStream& s) override;

 private:
  std::wstring userId;
  std::wstring data;
};

// One record as handed to a reader.
struct TBXSharedDocumentEntry {
  TBXOBJID id;  // the writer's sender key
  std::wstring userId;
  std::wstring data;
  int64_t time = 0;
};

class TBXSharedDocumentDirectoryObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXSharedDocumentDirectoryObject)

  static constexpr uint32_t kAging = 604800;
  // Updates add records while the document holds at most this many.
  static constexpr size_t kMaxRecordsBeforeUpdate = 74;
  // A merge brings the document to at most this many records, or adds none.
  static constexpr size_t kMaxRecordsAfterMerge = 74;
  // The record format carries no more.
  static constexpr uint32_t kMaxRecords = 1000;

  struct dataRecord {
    int64_t time = 0;  // when an update last wrote it, by the applying node's clock
    std::wstring userId;
    std::wstring data;
    // Time as u32, userId, data.
    TBXStream& serial(TBXStream& s);
  };
  using RecordMap = std::multimap<TBXOBJID, dataRecord>;

  // Publishable, persistent, mergeable, refreshed by GETs, aging kAging,
  // unsigned. Empties the class-wide isLocal cache.
  TBXSharedDocumentDirectoryObject();
  ~TBXSharedDocumentDirectoryObject() override;

  // The key a writer's records are filed under: SHA-1 of
  // "/tamberix/shareddocument/1.0/" and the writer's id in 40 hex digits.
  static TBXOBJID getOID(const TBXOBJID& writer);

  // Stores the chunk's record for the writer: rewrites the writer's record of
  // that user id, or adds one while the document holds at most
  // kMaxRecordsBeforeUpdate records; the version goes up by one unless the
  // document was full. False, and nothing changes, for a missing chunk or an
  // empty user id, which no node could read back.
  bool update(const TBXOBJID& writer, const TBXSharedDocumentUpdateChunk* chunk);
  // Folds another copy in, under both copies' locks: a record both hold
  // takes the other copy's data and time when that copy's is at least as
  // recent; records new to this copy are added, all of them when the result
  // stays within kMaxRecordsAfterMerge records (the version then goes up by
  // one), else none. False for null or another class.
  bool merge(const TBXBaseDirectoryObject* other) override;
  // Whether the document holds a record written by that node. The sender key
  // of the last node asked about is cached for the whole process.
  bool isLocal(const TBXOBJID& node) const override;

  // Records in key order; callers hold the transaction lock.
  RecordMap::const_iterator begin() const { return records.begin(); }
  RecordMap::const_iterator end() const { return records.end(); }
  size_t size() const { return records.size(); }
  // Appends every record in key order, under the transaction lock.
  void appendEntries(std::vector<TBXSharedDocumentEntry>& out) const;

  // The base record, u32 record count, then per record in key order its
  // sender key (20 bytes), time (u32), userId and data (wide strings). More
  // than kMaxRecords records throw "TBXSharedDocumentDirectoryObject::
  // serial() too much items !", an empty userId throws "TBXShared
  // DocumentDirectoryObject::dataRecord::serial() userId is empty !" (both
  // directions; writing checks before it writes), and more than 5000 throw
  // the map reader's text. Reading adds to the records already held.
  TBXStream& serial(TBXStream& s) override;
  using TBXBaseDirectoryObject::serial;
  // The base listing, then "OWNER:" key and "Time:... Key:... data:..." per record.
  void dump(std::ostream& os) const override;
  uint32_t getSizeOnWire() const override;

 private:
  std::recursive_mutex& lockRef() const {
    return const_cast<TBXSharedDocumentDirectoryObject*>(this)->pomGetTransactionLock();
  }

  RecordMap records;
};
