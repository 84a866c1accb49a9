/*
 * Builds, checks and serializes the folder object. The constructor copies the file set, computes
 * the id from it with idOf, takes the name from the path's last part and sums up the members'
 * metadata through the object store; defaultSetup gives both constructors the same publishing
 * flags and aging. serial writes the members sorted by id, and validate recomputes idOf to compare
 * with the stored id, so the file set must not change once the id is set.
 */
#include "FileShare/fsfolder.h"

#include <algorithm>
#include <cwctype>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include "FileShare/filesummary.h"
#include "objectstore.h"
#include "stream.h"

POM_IMPLEMENT(TBXFileFolderDirectoryObject, "/tamberix/do/FileShare", pooled)

namespace {

// A running time in seconds: the leading decimal digits after white space.
// Anything else, a sign included, and values beyond 32 bits add nothing,
// since no number can be told from them.
uint64_t runningTimeOf(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  uint64_t value = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    digits = true;
    value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
    // Checked on every digit, so the value is at most 4294967295 before the next multiply and
    // value * 10 + 9 always fits in 64 bits; " 245 min" gives 245, while "4294967296" gives 0.
    if (value > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return digits ? value : 0;
}

}  // namespace

TBXFileFolderDirectoryObject::TBXFileFolderDirectoryObject() : fileSet(100) { defaultSetup(); }

TBXFileFolderDirectoryObject::TBXFileFolderDirectoryObject(const FileSet& files, uint64_t totalSize,
                                                           const std::wstring& path, TBXObjectStore& store)
    : fileSet(100) {
  fileSet.insert(files.begin(), files.end());
  size = totalSize;
  // The count is taken after the copy, so the throw comes before any id, name or metadata is set.
  if (fileSet.size() < kMinFiles) throw std::runtime_error("TBXFileFolderDirectoryObject::Not enough file");
  setObjId(idOf(fileSet));
  defaultSetup();
  const size_t sep = path.find_last_of(L"/\\");
  // For the path C:\music\album the name is album; a path ending in a separator gives an empty
  // name.
  name = sep == std::wstring::npos ? path : path.substr(sep + 1);
  createMetadata(store);
}

TBXFileFolderDirectoryObject::~TBXFileFolderDirectoryObject() = default;

void TBXFileFolderDirectoryObject::defaultSetup() {
  publishAllowed = true;
  aging = kAging;
  doFlags = DOFLAG_ORIGIN_REPUBLISH | DOFLAG_EXPIRE_AT_TARGET | DOFLAG_PERSISTENT;
}

TBXOBJID TBXFileFolderDirectoryObject::idOf(const FileSet& files) {
  uint8_t bytes[TBXOBJID::kSize];
  // Every byte starts at 0xFF and each member id is XORed in, so byte i of a two-file folder is
  // 0xFF ^ a[i] ^ b[i], the same in either order.
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) bytes[i] = 0xFF;
  for (const auto& member : files) {
    const uint8_t* id = member.first.data();
    for (size_t i = 0; i < TBXOBJID::kSize; ++i) bytes[i] ^= id[i];
  }
  return TBXOBJID(bytes);
}

void TBXFileFolderDirectoryObject::createMetadata(TBXObjectStore& store) {
  static const wchar_t* const kTallied[] = {L"artist", L"albumid", L"audio_bitrate", L"video_bitrate"};
  constexpr size_t kTallies = sizeof kTallied / sizeof kTallied[0];
  // One map per tallied tag, from each value seen to its count.
  std::map<std::wstring, uint32_t> tallies[kTallies];
  uint64_t runningTime = 0;
  const uint64_t members = fileSet.size();

  for (const auto& member : fileSet) {
    // The store's lock is held only inside get: the summary is read under
    // its own lock alone.
    TBXDirectoryObjectPtr held = store.get(member.first);
    auto* summary = dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get());
    if (!summary) continue;
    held.lock();
    runningTime += runningTimeOf(summary->getTagFromMetadataString(L"runningtime"));
    for (size_t t = 0; t < kTallies; ++t) {
      auto inserted = tallies[t].emplace(summary->getTagFromMetadataString(kTallied[t]), 0);
      if (!inserted.second) ++inserted.first->second;
    }
  }

  for (size_t t = 0; t < kTallies; ++t) {
    for (const auto& [value, count] : tallies[t]) {
      // Multiplying out keeps the 3/5 test in integers: with 5 members, a value found on 4
      // summaries counts 3, and 15 is not below 15, so it is written; found on 3 summaries it
      // counts 2, and 10 below 15 drops it. Empty values are never written.
      if (value.empty() || 5 * uint64_t{count} < 3 * members) continue;
      metaData += L'<';
      metaData += kTallied[t];
      metaData += L'>';
      metaData += value;
      metaData += L"</";
      metaData += kTallied[t];
      metaData += L'>';
    }
  }
  if (runningTime != 0) metaData += L"<runningtime>" + std::to_wstring(runningTime) + L"</runningtime>";
}

TBXStream& TBXFileFolderDirectoryObject::serial(TBXStream& s) {
  TBXOwnedDirectoryObject::serial(s);
  if (!s.good()) return s;
  s.serial(name);
  s.serial(metaData);
  s.serial(size);
  // Reading takes the map back through serialSTLmap3; only writing needs the sorting below.
  if (!s.isWriting()) return s.serialSTLmap3(fileSet);
  // Any order is the record's; ascending ids make one folder's record the
  // same bytes every time it is written, whatever the set's history.
  std::vector<const FileSet::value_type*> members;
  members.reserve(fileSet.size());
  for (const auto& member : fileSet) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  uint32_t count = static_cast<uint32_t>(members.size());
  // The count goes first as 32 bits, followed by each id and its name.
  s.serial(count);
  for (const auto* member : members) {
    TBXOBJID id = member->first;
    id.serial(s);
    s.serial(member->second);
  }
  return s;
}

void TBXFileFolderDirectoryObject::validate() {
  TBXBaseDirectoryObject::validate();
  // Recomputed from the set as read, so a record whose members were changed without its id fails
  // here.
  if (idOf(fileSet) != objId)
    throw std::runtime_error("TBXFileFolderDirectoryObject::validate() objid does not match content");
}

uint32_t TBXFileFolderDirectoryObject::getSizeOnWire() const {
  // Strings count 2 bytes per character: a 10-character name and 40-character metadata add 100
  // bytes to the base size. The sum is kept in 64 bits and capped at UINT32_MAX.
  uint64_t total = uint64_t{TBXBaseDirectoryObject::getSizeOnWire()} + 2 * (uint64_t{name.size()} + metaData.size());
  for (const auto& member : fileSet) total += TBXOBJID::kSize + 2 * uint64_t{member.second.size()};
  return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}
