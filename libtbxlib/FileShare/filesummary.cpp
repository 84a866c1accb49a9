/*
 * Implements the summary directory object for one shared file. The constructor fixes the signing,
 * aging and flag settings. Setup and the accessors fill the name, metadata, size, codec id, codec
 * state and checksums, which serial then reads or writes in a fixed order. buildSignature feeds a
 * chosen subset of those fields to the signature, validate ties the server id to the carried key,
 * and getForwardee rotates block requests between the server and the merged alternates.
 */
#include "FileShare/filesummary.h"

#include <ostream>
#include <stdexcept>

#include "MetaSearch/mstags.h"
#include "sha1id.h"
#include "stream.h"
#include "wtext.h"

POM_IMPLEMENT(TBXFileSummaryDirectoryObject, "/tamberix/do/FileShare", pooled)

TBXFileSummaryDirectoryObject::TBXFileSummaryDirectoryObject() {
  signatureRequired = true;
  publishAllowed = true;
  aging = kAging;
  doFlags = DOFLAG_ORIGIN_REPUBLISH | DOFLAG_EXPIRE_AT_TARGET | DOFLAG_PERSISTENT | DOFLAG_MERGEABLE;
}

TBXFileSummaryDirectoryObject::~TBXFileSummaryDirectoryObject() = default;

void TBXFileSummaryDirectoryObject::setupFile(const std::wstring& path, const std::wstring& meta,
                                              uint64_t fileSize) {
  // Either separator counts. For example, L"C:\\dir/a.txt" gives L"a.txt", and L"a.txt" stays
  // whole.
  const size_t sep = path.find_last_of(L"/\\");
  name = sep == std::wstring::npos ? path : path.substr(sep + 1);
  metaData = meta;
  size = fileSize;
}

std::stringstream& TBXFileSummaryDirectoryObject::getCodecParms() {
  codecParms.clear();
  codecParms.seekp(0);
  codecParms.seekg(0);
  return codecParms;
}

// Rewinding after str() leaves both read and write positions at byte 0 with no error state carried
// over from earlier use.
void TBXFileSummaryDirectoryObject::setCodecState(const std::string& bytes) {
  codecParms.str(bytes);
  getCodecParms();
}

TBXOBJID TBXFileSummaryDirectoryObject::getForwardee(bool restart) {
  merge(nullptr);  // only drops the alternates that were not refreshed in time
  const AlternateSet& alternates = getAlternates();
  const TBXOBJID server = getServerId();
  // With no alternates the server is returned and forwardee is left as it was.
  if (alternates.empty()) return server;
  if (restart) forwardee = TBXOBJID::Null;
  if (forwardee.isNull()) {
    forwardee = server;
    return forwardee;
  }
  // Example with server S and alternates {A, B} in set order: a null forwardee gives S. S is not
  // among the alternates, so the next call gives A, then B, and after B the end is reached, giving
  // S again. A forwardee dropped by the merge is not found either, so the round restarts at the
  // first alternate.
  auto it = alternates.find(forwardee);
  if (it == alternates.end()) {
    forwardee = *alternates.begin();
  } else if (++it == alternates.end()) {
    forwardee = server;
  } else {
    forwardee = *it;
  }
  return forwardee;
}

std::wstring TBXFileSummaryDirectoryObject::getTagFromMetadataString(const std::wstring& tag) const {
  return tbxGetTagFromMetadataString(tag, metaData);
}

TBXStream& TBXFileSummaryDirectoryObject::serial(TBXStream& s) {
  TBXShortCutDirectoryObject::serial(s);
  s.serial(name);
  s.serial(metaData);
  s.serial(size);
  s.serial(codecId);
  if (s.isWriting()) {
    const std::string state = codecParms.str();
    uint32_t n = static_cast<uint32_t>(state.size());
    s.serial(n);
    s.output()->writeBytes(state.data(), n);
  } else {
    uint32_t n = 0;
    // A failed length read returns before the codec state or checksums are touched.
    if (!s.input()->read(n)) return s;
    if (n > kMaxCodecState)
      throw std::runtime_error("TBXFileSummaryDirectoryObject: invalid codec size=> object corrupted ?");
    // take hands back a pointer into the stream's buffer, so the bytes are copied into the
    // stringstream before the stream moves on.
    const uint8_t* p = s.input()->take(n);
    if (!p) return s;  // the stream is bad now; the reader discards the object
    setCodecState(std::string(reinterpret_cast<const char*>(p), n));
    crcs.clear();
  }
  return s.serialSTLiterator(crcs);
}

// Signer and verifier must append exactly these bytes in this order. The size goes as 8 bytes, so
// 1 becomes seven zero bytes and then 0x01.
void TBXFileSummaryDirectoryObject::buildSignature(std::string& out) const {
  TBXShortCutDirectoryObject::buildSignature(out);
  out += codecId;
  out += codecParms.str();
  TBXUCSToUTF utf8(name);
  out += utf8.getUTF8();
  for (uint32_t crc : crcs) appendBigEndian(out, crc, 4);
  appendBigEndian(out, size, 8);
}

// The base checks run first, so the server-id check sees an object that already passed them.
void TBXFileSummaryDirectoryObject::validate() {
  TBXBaseDirectoryObject::validate();
  if (getPubHash() != getServerId())
    throw std::runtime_error(
        "TBXFileSummaryDirectoryObject::validate() serverid does not match public key");
}

void TBXFileSummaryDirectoryObject::dump(std::ostream& os) const {
  TBXUCSToUTF utf8(name);
  os << "        " << utf8.getUTF8() << " (" << size << " bytes)\n";
}

uint32_t TBXFileSummaryDirectoryObject::getSizeOnWire() const {
  // The wide strings count 2 bytes per character, and the checksums 4 each. For example, a
  // 10-character name, 20 characters of metadata and 3 checksums add 60 + 12 bytes. The sum is
  // taken in 64 bits so it cannot wrap before the clamp.
  const uint64_t total = uint64_t{TBXBaseDirectoryObject::getSizeOnWire()} +
                         2 * (uint64_t{name.size()} + metaData.size()) + codecId.size() +
                         codecParms.str().size() + 4 * uint64_t{crcs.size()};
  return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}
