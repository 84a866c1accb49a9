/*
 * Implements the concrete directory-object classes and the decoder that turns a stream record into
 * one of them. Each class extends the base signed bytes with its own fields in buildSignature and
 * appends fields after the base record in serial. tbxReadDirectoryObject reads the class name and
 * builds the registered class. For an unknown name it builds a raw object that keeps the undecoded
 * rest of the record so that the record can be written out again. The decoder then sets the node's
 * clock and validates the result. Owned objects share one process-wide cache of the last node id
 * hashed by isLocal.
 */
#include "dirobjects.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "marker.h"
#include "sha1id.h"
#include "stream.h"
#include "wtext.h"

POM_IMPLEMENT(TBXOwnedDirectoryObject, "/tamberix/do", new)
POM_IMPLEMENT(TBXOBJIDListDirectoryObject, "/tamberix/do", new)
POM_IMPLEMENT(TBXBinaryContainerDirectoryObject, "/tamberix/do", pooled)
POM_IMPLEMENT(TBXRawDirectoryObject, "/tamberix/do", pooled)

namespace {

// These are the raw id bytes, laid out as in the base signature.
void appendId(std::string& out, const TBXOBJID& id) {
  out.append(reinterpret_cast<const char*>(id.data()), TBXOBJID::kSize);
}

// The last node asked about by TBXOwnedDirectoryObject::isLocal and its
// digest, shared by every owned object of the process. Constant-initialised,
// so objects made at load time find it ready.
struct OwnerCache {
  // cachedForID is the node id last asked about and cachedID is its SHA-1 digest; both are read
  // and written only under lock_.
  std::mutex lock_;
  TBXOBJID cachedForID;
  TBXOBJID cachedID;
};
OwnerCache ownerCache;

// The owner is kept as this digest of the node id, so isLocal compares digests, not ids.
TBXOBJID hashOfId(const TBXOBJID& id) { return tbxSha1Id(id.data(), TBXOBJID::kSize); }

[[noreturn]] void corrupted(const char* what) { throw std::runtime_error(what); }

}  // namespace

// -- owned ---------------------------------------------------------------------

TBXOwnedDirectoryObject::TBXOwnedDirectoryObject() {
  std::lock_guard guard(ownerCache.lock_);
  // Constructing any owned object clears the cached node id under the lock, so the next isLocal
  // for a non-Null node recomputes its digest.
  ownerCache.cachedForID = TBXOBJID::Null;
}

TBXOwnedDirectoryObject::~TBXOwnedDirectoryObject() = default;

void TBXOwnedDirectoryObject::setOwner(const TBXOBJID& ownerNodeId) {
  ownerHash = hashOfId(ownerNodeId);
}

bool TBXOwnedDirectoryObject::isLocal(const TBXOBJID& nodeId) const {
  std::lock_guard guard(ownerCache.lock_);
  // A node id that differs from the last one recomputes the digest, while repeated calls for the
  // same node hash it only once.
  if (nodeId != ownerCache.cachedForID) {
    ownerCache.cachedForID = nodeId;
    ownerCache.cachedID = hashOfId(nodeId);
  }
  return ownerCache.cachedID == ownerHash;
}

void TBXOwnedDirectoryObject::buildSignature(std::string& out) const {
  TBXBaseDirectoryObject::buildSignature(out);
  // The owner digest is part of the signed bytes, so changing the owner after signing makes
  // verification fail.
  appendId(out, ownerHash);
}

TBXStream& TBXOwnedDirectoryObject::serial(TBXStream& s) {
  TBXBaseDirectoryObject::serial(s, pomGetRuntimeClass()->className);
  // The owner digest follows the base record.
  return ownerHash.serial(s);
}

// -- id list -------------------------------------------------------------------

TBXOBJIDListDirectoryObject::TBXOBJIDListDirectoryObject() {
  // Id lists must be signed and may be published. They age after 3600 seconds, are republished
  // only by their origin and are persistent.
  signatureRequired = true;
  publishAllowed = true;
  aging = 3600;
  doFlags = DOFLAG_ORIGIN_REPUBLISH | DOFLAG_PERSISTENT;
}

TBXOBJIDListDirectoryObject::~TBXOBJIDListDirectoryObject() = default;

bool TBXOBJIDListDirectoryObject::add(const TBXOBJID& id) {
  // A full list refuses new ids. add answers false both at kMaxIds and for an id that is already
  // present.
  if (idSet.size() >= kMaxIds) return false;
  return idSet.insert(id).second;
}

void TBXOBJIDListDirectoryObject::buildSignature(std::string& out) const {
  TBXBaseDirectoryObject::buildSignature(out);
  // Every id is appended after the base bytes, in the set's iteration order.
  for (const TBXOBJID& id : idSet) appendId(out, id);
}

TBXStream& TBXOBJIDListDirectoryObject::serial(TBXStream& s) {
  TBXBaseDirectoryObject::serial(s, pomGetRuntimeClass()->className);
  return s.serialSTLiterator2(idSet);
}

// -- binary container ----------------------------------------------------------

TBXStream& TBXBinaryContainerDirectoryObject::dataEntry::serial(TBXStream& s) {
  // Each entry travels as its kind, then its data bounded by kMaxDataLength, so an oversized entry
  // throws while decoding.
  s.serial(kind);
  serialBytes(s, data, kMaxDataLength,
              "TBXBinaryContainerDirectoryObject: invalid len => corrupted ?");
  return s;
}

TBXBinaryContainerDirectoryObject::TBXBinaryContainerDirectoryObject() {
  // Containers must be signed, may be published and are persistent; they keep the default aging.
  signatureRequired = true;
  publishAllowed = true;
  doFlags = DOFLAG_PERSISTENT;
}

TBXBinaryContainerDirectoryObject::~TBXBinaryContainerDirectoryObject() = default;

bool TBXBinaryContainerDirectoryObject::add(const std::wstring& key, const uint8_t* data,
                                            uint32_t length, const std::wstring& kind) {
  // The add is refused when the data exceeds kMaxDataLength or the container already holds
  // kMaxEntries. An existing key is refused by emplace rather than overwritten.
  if (length > kMaxDataLength || entryMap.size() >= kMaxEntries) return false;
  // Null data is accepted only when the length is 0.
  if (length > 0 && !data) return false;
  dataEntry e{kind, std::string(reinterpret_cast<const char*>(data), length)};
  return entryMap.emplace(key, std::move(e)).second;
}

bool TBXBinaryContainerDirectoryObject::getKeyData(const std::wstring& key, uint8_t* buffer,
                                                   uint32_t bufferLength) const {
  auto it = entryMap.find(key);
  // A buffer shorter than the entry fails rather than truncating. For example, an entry of 10
  // bytes with bufferLength 8 returns false and copies nothing.
  if (it == entryMap.end() || bufferLength < it->second.data.size()) return false;
  // memcpy is skipped for an empty entry, so buffer may be null when the data is empty.
  if (!it->second.data.empty()) std::memcpy(buffer, it->second.data.data(), it->second.data.size());
  return true;
}

uint32_t TBXBinaryContainerDirectoryObject::getKeyLen(const std::wstring& key) const {
  auto it = entryMap.find(key);
  // The answer is 0 both for a missing key and for an empty entry.
  return it == entryMap.end() ? 0 : static_cast<uint32_t>(it->second.data.size());
}

void TBXBinaryContainerDirectoryObject::buildSignature(std::string& out) const {
  TBXBaseDirectoryObject::buildSignature(out);
  // Only each entry's kind and data enter the signed bytes, in map order; the map keys themselves
  // do not.
  for (const auto& [key, entry] : entryMap) {
    // The kind's UTF-16 text cut to as many units as it has characters: a
    // character above U+FFFF takes two units, so the text loses its tail.
    TBXUCSToUTF conv(entry.kind);
    const char16_t* units = conv.getUTF16();
    bool ended = false;
    for (size_t i = 0; i < entry.kind.size(); ++i) {
      const char16_t u = ended ? 0 : units[i];
      ended = ended || u == 0;  // a NUL inside the kind ends the converted text
      // Each unit goes low byte first; for example, L"ab" appends 61 00 62 00.
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    }
    out += entry.data;
  }
}

TBXStream& TBXBinaryContainerDirectoryObject::serial(TBXStream& s) {
  TBXBaseDirectoryObject::serial(s, pomGetRuntimeClass()->className);
  return s.serialSTLmap2(entryMap);
}

uint32_t TBXBinaryContainerDirectoryObject::getSizeOnWire() const {
  uint64_t n = TBXBaseDirectoryObject::getSizeOnWire();
  // The estimate counts two bytes per key and kind character, plus the data. It is summed in 64
  // bits and capped at UINT32_MAX, so a large container does not wrap.
  for (const auto& [key, entry] : entryMap) n += 2 * (key.size() + entry.kind.size()) + entry.data.size();
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// -- short-cut -----------------------------------------------------------------

TBXShortCutDirectoryObject::TBXShortCutDirectoryObject()
    : alternates(100), alternateRefreshTimes(100) {
  // Both tables start with 100 buckets and a maximum load factor of 1.
  alternates.max_load_factor(1.0f);
  alternateRefreshTimes.max_load_factor(1.0f);
  publishAllowed = true;
}

TBXShortCutDirectoryObject::~TBXShortCutDirectoryObject() = default;

// A shortcut is local only at the node named as its server; unlike owned objects, the ids are
// compared directly, not their digests.
bool TBXShortCutDirectoryObject::isLocal(const TBXOBJID& nodeId) const { return serverId == nodeId; }

bool TBXShortCutDirectoryObject::merge(const TBXBaseDirectoryObject* other) {
  const int64_t t = now();
  // Every merge first prunes alternates that have not been refreshed within aging, before the copy
  // is even checked. With aging 21600 and a refresh at t=1000, a merge drops the alternate from
  // t=22601 on.
  for (auto it = alternateRefreshTimes.begin(); it != alternateRefreshTimes.end();) {
    if (t - it->second > int64_t{aging}) {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXShortCutDirectoryObject: Suppressed alternate %C \n"),
                 it->first.toString().c_str()));
      alternates.erase(it->first);
      it = alternateRefreshTimes.erase(it);
    } else {
      ++it;
    }
  }
  const auto* copy = dynamic_cast<const TBXShortCutDirectoryObject*>(other);
  // A copy of another class merges nothing, but the pruning above has already happened.
  if (!copy) return false;
  const TBXOBJID& server = copy->serverId;
  // Neither the primary server nor a Null server is ever taken as an alternate.
  if (server == serverId || server.isNull()) return false;
  // An alternate that is already known is refreshed even from an unsigned copy.
  if (alternates.count(server)) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXShortCutDirectoryObject: Merge: refreshed alternate %C to %C\n"),
               server.toString().c_str(), objId.toString().c_str()));
    alternateRefreshTimes[server] = t;
    return true;
  }
  // A new alternate is taken only from a copy that carries a signature.
  if (copy->getSignatureSize() == 0) return false;
  alternates.insert(server);
  alternateRefreshTimes[server] = t;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXShortCutDirectoryObject: Merge: added alternate %C to %C\n"),
             server.toString().c_str(), objId.toString().c_str()));
  return true;
}

void TBXShortCutDirectoryObject::buildSignature(std::string& out) const {
  TBXBaseDirectoryObject::buildSignature(out);
  // Only serverId is signed; the alternates stay out of the signed bytes.
  appendId(out, serverId);
}

TBXStream& TBXShortCutDirectoryObject::serial(TBXStream& s) {
  TBXBaseDirectoryObject::serial(s, pomGetRuntimeClass()->className);
  serverId.serial(s);
  // Reading fills alternates straight from the stream. Their refresh times are not carried, so
  // decoded alternates have no refresh time and are not pruned by merge until they are refreshed.
  if (!s.isWriting()) return s.serialSTLiterator2(alternates);
  // In id order, so that one set always gives the same record: a hash set's
  // own order depends on the order its ids arrived in.
  std::vector<TBXOBJID> ordered(alternates.begin(), alternates.end());
  std::sort(ordered.begin(), ordered.end());
  return s.serialSTLiterator2(ordered);
}

// -- raw -----------------------------------------------------------------------

TBXRawDirectoryObject::TBXRawDirectoryObject() { publishAllowed = true; }

TBXRawDirectoryObject::TBXRawDirectoryObject(const std::string& className, uint32_t length,
                                             TBXStream& s)
    : rawClassName(className) {
  publishAllowed = true;
  // This constructor only decodes: it reads the base record and keeps the rest of the record as
  // the body.
  if (s.isWriting()) throw std::logic_error("TBXRawDirectoryObject: decoding from a writing stream");
  const size_t start = s.rd_offset();
  TBXBaseDirectoryObject::serial(s, rawClassName);
  if (!s.good()) corrupted("TBXRawDirectoryObject: record cut short => corrupted ?");
  // used counts the base record's bytes from the same start as length, the read position just
  // after the class name.
  const size_t used = s.rd_offset() - start;
  // A key or signature length that reaches past the record's end.
  if (used > length) corrupted("TBXRawDirectoryObject: base part runs past the record => corrupted ?");
  // For example, a length of 300 and a base part of 180 bytes leave a 120-byte body.
  const size_t rest = length - used;
  const uint8_t* p = s.input()->take(rest);
  if (!p) corrupted("TBXRawDirectoryObject: record cut short => corrupted ?");
  body.assign(reinterpret_cast<const char*>(p), rest);
}

TBXRawDirectoryObject::~TBXRawDirectoryObject() = default;

TBXStream& TBXRawDirectoryObject::serial(TBXStream& s) {
  if (!s.isWriting())
    throw std::runtime_error("TBXRawDirectoryObject::serial() : called for read => ERROR");
  // The base record is re-encoded under the original class name and the body follows verbatim, so
  // the record goes out in the layout it came in.
  TBXBaseDirectoryObject::serial(s, rawClassName);
  s.output()->writeBytes(body.data(), body.size());
  return s;
}

// Nothing is checked here, so a raw object is accepted whatever its signature.
void TBXRawDirectoryObject::validate() {}

uint32_t TBXRawDirectoryObject::getSizeOnWire() const {
  // The class name and the body are added to the base estimate.
  return TBXBaseDirectoryObject::getSizeOnWire() + static_cast<uint32_t>(rawClassName.size()) +
         getBodyLength();
}

// -- decoding ------------------------------------------------------------------

TBXDirectoryObjectPtr tbxReadDirectoryObject(TBXStream& s, const TBXClock& clock) {
  if (s.isWriting()) throw std::logic_error("tbxReadDirectoryObject: writing stream");
  std::string className;
  // The class name comes first; a stream that runs out here throws before any object is built.
  s.serial(className);
  if (!s.good()) corrupted("TBXBaseDirectoryObject: record cut short => corrupted ?");
  TBXDirectoryObjectPtr object;
  // An unregistered name gives null and falls through to the raw branch below.
  pomCoreObject* made = pomCreateObjectFromClass(className, pomKind::DirectoryObject);
  if (made) {
    object = TBXDirectoryObjectPtr::adopt(dynamic_cast<TBXBaseDirectoryObject*>(made));
    if (!object) {  // cannot happen for a class of this kind; never leak it
      delete made;
      corrupted("TBXBaseDirectoryObject: not a directory object => corrupted ?");
    }
    // The clock is set before serial, so lastSeenAliveTime comes from the node's clock.
    object->setClock(clock);
    object->serial(s);
    if (!s.good()) corrupted("TBXBaseDirectoryObject: record cut short => corrupted ?");
  } else {
    // The record's length is found by searching for the next marker from the read position, and
    // the raw object takes exactly that many bytes.
    const size_t length = tbxFindMarker(s.current_rd(), s.length());
    object = TBXDirectoryObjectPtr::adopt(new TBXRawDirectoryObject(
        className, static_cast<uint32_t>(length), s));
    object->setClock(clock);
  }
  // Every decoded object, known or raw, is validated before it is returned, and a failure throws.
  object->validate();
  return object;
}
