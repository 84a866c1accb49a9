/*
 * Keeps a shared document as a multimap of records keyed by the writer's sender key, each with a
 * user id, a data text and a time. update applies one writer's chunk, and merge folds another copy
 * in, with the newer time winning. serial checks the record count and the user ids before writing
 * and after reading. Methods touching the records take the transaction lock through lockRef, and
 * isLocal also consults a process-wide cache that each new document empties.
 */
#include "SharedDoc/sdobjs.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <stdexcept>

#include "logger.h"
#include "sha1id.h"
#include "stream.h"
#include "wtext.h"

POM_IMPLEMENT(TBXSharedDocumentUpdateChunk, "/tamberix/chunks/SharedDocument", pooled)
POM_IMPLEMENT(TBXSharedDocumentDirectoryObject, "/tamberix/do/SharedDocument", pooled)

namespace {

// The last node isLocal was asked about and its sender key, shared by every
// document of the process: the store asks with its own id, object after object.
struct SenderKeyCache {
  std::mutex lock_;
  // cachedForID is the node last asked about and cachedID is its getOID result; both change only
  // together, under lock_.
  TBXOBJID cachedForID;
  TBXOBJID cachedID;
};
SenderKeyCache senderKeyCache;

[[noreturn]] void tooManyItems() {
  throw std::runtime_error("TBXSharedDocumentDirectoryObject::serial() too much items !");
}
[[noreturn]] void emptyUserId() {
  throw std::runtime_error("TBXSharedDocumentDirectoryObject::dataRecord::serial() userId is empty !");
}

}  // namespace

// -- update chunk ---------------------------------------------------------------

TBXSharedDocumentUpdateChunk::~TBXSharedDocumentUpdateChunk() = default;

TBXStream& TBXSharedDocumentUpdateChunk::serial(TBXStream& s) {
  TBXGenericChunk::serial(s);
  s.serial(userId);
  return s.serial(data);
}

// -- document -------------------------------------------------------------------

TBXStream& TBXSharedDocumentDirectoryObject::dataRecord::serial(TBXStream& s) {
  // The time travels as 32 bits: writing narrows the 64-bit value, and only a read stores the
  // value that came back into time.
  uint32_t wireTime = static_cast<uint32_t>(time);
  s.serial(wireTime);
  if (!s.isWriting()) time = wireTime;
  s.serial(userId);
  return s.serial(data);
}

TBXSharedDocumentDirectoryObject::TBXSharedDocumentDirectoryObject() {
  publishAllowed = true;
  doFlags = DOFLAG_PERSISTENT | DOFLAG_MERGEABLE | DOFLAG_REFRESH_ON_GET;
  aging = kAging;
  // Cleared so that the next isLocal call recomputes the key instead of reusing one.
  std::lock_guard guard(senderKeyCache.lock_);
  senderKeyCache.cachedForID = TBXOBJID::Null;
}

TBXSharedDocumentDirectoryObject::~TBXSharedDocumentDirectoryObject() = default;

TBXOBJID TBXSharedDocumentDirectoryObject::getOID(const TBXOBJID& writer) {
  // Every copy files the same writer under the same key, because the key depends only on the
  // writer's id text.
  return tbxSha1Id("/tamberix/shareddocument/1.0/" + writer.toString());
}

bool TBXSharedDocumentDirectoryObject::update(const TBXOBJID& writer,
                                              const TBXSharedDocumentUpdateChunk* chunk) {
  // A record without user id would make the whole document unreadable for
  // every node, and every rating in it lost.
  if (!chunk || chunk->getUserId().empty()) return false;
  std::lock_guard guard(lockRef());
  const TBXOBJID key = getOID(writer);
  bool found = false;
  // One writer's records share a key and are told apart by user id, so a writer may hold one
  // record per user id.
  auto [first, last] = records.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second.userId == chunk->getUserId()) {
      it->second.data = chunk->getData();
      it->second.time = now();
      found = true;
      break;
    }
  }
  // This check comes after the rewrite, so a full document still takes new data for an existing
  // user id but neither adds a record nor raises the version. With 74 records a new one is still
  // added, making 75; from 75 on, none is.
  if (records.size() > kMaxRecordsBeforeUpdate) return true;
  // Inserted after the records of the same key: they keep their order.
  if (!found) records.emplace(key, dataRecord{now(), chunk->getUserId(), chunk->getData()});
  ++objectVersion;
  return true;
}

bool TBXSharedDocumentDirectoryObject::merge(const TBXBaseDirectoryObject* other) {
  const auto* copy = dynamic_cast<const TBXSharedDocumentDirectoryObject*>(other);
  if (!copy) return false;
  // The store locks both already; a direct caller may not have.
  std::unique_lock<std::recursive_mutex> mine(lockRef(), std::defer_lock);
  std::unique_lock<std::recursive_mutex> theirs;
  if (copy == this) {
    mine.lock();
  } else {
    theirs = std::unique_lock<std::recursive_mutex>(copy->lockRef(), std::defer_lock);
    std::lock(mine, theirs);
  }

  // New records wait here so that the size limit is judged for all of them at once. Because
  // nothing is inserted during the loop, equal_range only sees records this copy already held.
  std::vector<RecordMap::value_type> aside;
  for (const auto& entry : copy->records) {
    const TBXOBJID& key = entry.first;
    const dataRecord& r = entry.second;
    auto [first, last] = records.equal_range(key);
    if (first == last) {
      aside.emplace_back(key, r);
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXSharedDocumentDirectoryObject: Inserted new: %C - %C:%C\n"),
                 key.toString().c_str(), tbxLogPrintable(r.userId).c_str(),
                 tbxLogPrintable(r.data).c_str()));
      continue;
    }
    auto same = std::find_if(first, last, [&](const auto& e) { return e.second.userId == r.userId; });
    if (same == last) {
      aside.emplace_back(key, r);
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXSharedDocumentDirectoryObject: Inserted: %C - %C:%C\n"),
                 key.toString().c_str(), tbxLogPrintable(r.userId).c_str(),
                 tbxLogPrintable(r.data).c_str()));
      continue;
    }
    // The newer record wins; a copy that went round the overlay and comes
    // back stale never undoes a later rating.
    if (r.time >= same->second.time) {
      same->second.time = r.time;
      same->second.data = r.data;
    }
  }
  // Example: 70 held and 5 aside gives 75, above kMaxRecordsAfterMerge, so none of the 5 is added.
  // The rewrites made above stay, and the call still answers true.
  if (aside.size() + records.size() <= kMaxRecordsAfterMerge) {
    for (auto& e : aside) records.insert(std::move(e));
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXSharedDocumentDirectoryObject: Merged\n")));
    ++objectVersion;
  }
  return true;
}

bool TBXSharedDocumentDirectoryObject::isLocal(const TBXOBJID& node) const {
  TBXOBJID key;
  {
    std::lock_guard guard(senderKeyCache.lock_);
    // A repeated node skips the hash. The key is copied out so that the document lock is taken
    // without holding the cache lock.
    if (node != senderKeyCache.cachedForID) {
      senderKeyCache.cachedForID = node;
      senderKeyCache.cachedID = getOID(node);
    }
    key = senderKeyCache.cachedID;
  }
  std::lock_guard guard(lockRef());
  return records.count(key) != 0;
}

void TBXSharedDocumentDirectoryObject::appendEntries(std::vector<TBXSharedDocumentEntry>& out) const {
  std::lock_guard guard(lockRef());
  for (const auto& [key, r] : records) out.push_back({key, r.userId, r.data, r.time});
}

TBXStream& TBXSharedDocumentDirectoryObject::serial(TBXStream& s) {
  TBXBaseDirectoryObject::serial(s, pomGetRuntimeClass()->className);
  if (!s.good()) return s;
  auto check = [this] {
    if (records.size() > kMaxRecords) tooManyItems();
    for (const auto& e : records) {
      if (e.second.userId.empty()) emptyUserId();
    }
  };
  // Nothing a reader would refuse is written.
  if (s.isWriting()) check();
  // serialSTLmap appends on reading, so records already held stay and count toward kMaxRecords in
  // the check that follows.
  s.serialSTLmap(records);
  if (!s.isWriting()) check();
  return s;
}

void TBXSharedDocumentDirectoryObject::dump(std::ostream& os) const {
  TBXBaseDirectoryObject::dump(os);
  std::lock_guard guard(lockRef());
  for (const auto& [key, r] : records) {
    os << "OWNER:" << key << "\n";
    os << "Time:" << r.time << " Key:" << tbxNarrow(r.userId) << " data:" << tbxNarrow(r.data) << "\n";
  }
}

uint32_t TBXSharedDocumentDirectoryObject::getSizeOnWire() const {
  std::lock_guard guard(lockRef());
  // Count, then per record key, time and two wide strings (count, units, NUL).
  size_t size = TBXBaseDirectoryObject::getSizeOnWire() + 4;
  for (const auto& e : records) {
    size += TBXOBJID::kSize + 4 + 4 + 2 * (e.second.userId.size() + 1) + 4 +
            2 * (e.second.data.size() + 1);
  }
  // Clamped so that a very large document reports UINT32_MAX instead of wrapping.
  return static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
}
