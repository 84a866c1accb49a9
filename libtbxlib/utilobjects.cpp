/*
 * Implements two directory object kinds and their helpers: a generic user object that holds opaque
 * bytes with a name and extra text, and a torrent object that holds bencoded metainfo. Each
 * object's id is the SHA-1 of its content: the bytes as given for the generic object, and the
 * canonical form of the metainfo's info dictionary for the torrent. validate() works the id out
 * again and throws when it differs. For each kind there is an extracter that builds a wide-text
 * summary and an adapter that converts to and from a string property map. Extracters and adapters
 * attach through setObject(), which stays null for an object of the wrong kind, so their later
 * calls answer empty or false.
 */
#include "utilobjects.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <exception>
#include <istream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bencode.h"
#include "sha1id.h"
#include "stream.h"
#include "wtext.h"

POM_IMPLEMENT(TBXUserGenericDirectoryObject, "/tamberix/do", new)
POM_IMPLEMENT(TBXTorrentDirectoryObject, "/tamberix/do", new)
POM_IMPLEMENT(TBXMSInfoExtracterForTBXUserGenericDirectoryObject, "/tamberix/do/extracters", pooled)
POM_IMPLEMENT(TBXMSInfoExtracterForTBXTorrentDirectoryObject, "/tamberix/do/extracters", pooled)
POM_IMPLEMENT(TBXPropsAdapterForTBXUserGenericDirectoryObject, "/tamberix/do/adapters", pooled)
POM_IMPLEMENT(TBXPropsAdapterForTBXTorrentDirectoryObject, "/tamberix/do/adapters", pooled)

namespace {

// Saturates instead of wrapping: 5,000,000,000 becomes 4,294,967,295.
uint32_t clampToU32(uint64_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(n);
}

std::string utf8Of(const std::wstring& text) {
  TBXUCSToUTF conv(text);
  return conv.getUTF8();  // never null: unconvertible characters become U+FFFD
}

// Text from metainfo that claims to be UTF-8. Text cut inside a sequence has
// no decoding; its bytes are widened one by one instead, as names without a
// UTF-8 claim are.
std::wstring fromUtf8OrBytes(const std::string& bytes) {
  TBXUTF8ToUCS conv(bytes);
  const wchar_t* text = conv.getUCS();
  return text ? std::wstring(text) : cast_xstring(bytes);
}

// Nothing for bytes that are no bencoded value at all.
std::optional<TBXBencode> parseMetainfo(const uint8_t* bytes, uint32_t length) {
  // Only runtime_error becomes "nothing"; any other exception type from the parser reaches the
  // caller.
  try {
    return TBXBencode::parse(bytes, length);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace

// -- generic user object ------------------------------------------------------------

TBXUserGenericDirectoryObject::TBXUserGenericDirectoryObject() {
  // Unlike the torrent object, the generic object asks for a signature.
  publishAllowed = true;
  aging = kDefaultAging;
  signatureRequired = true;
  doFlags = DOFLAG_PERSISTENT | DOFLAG_REFRESH_ON_GET;
}

TBXUserGenericDirectoryObject::~TBXUserGenericDirectoryObject() = default;

// Null bytes change nothing. Length 0 sets a Null id but leaves data empty, so a later call may
// still set it. Once data is set, any further call with bytes throws. The size check comes before
// any state changes, so a refused call leaves the object as it was.
void TBXUserGenericDirectoryObject::setData(const uint8_t* bytes, uint32_t length) {
  if (!bytes) return;
  if (!data.empty()) throw std::runtime_error("TBXUserGenericDirectoryObject::setData() object already set");
  if (length > kMaxDataLength) throw std::runtime_error("TBXUserGenericDirectoryObject::setData() too much data");
  if (length == 0) {
    objId = TBXOBJID::Null;
    return;
  }
  data.assign(reinterpret_cast<const char*>(bytes), length);
  objId = tbxSha1Id(data);
}

void TBXUserGenericDirectoryObject::buildSignature(std::string& out) const {
  // Name and extraInfo are appended as UTF-8 after the base part, in that order. Changing the
  // order or the encoding changes every signature.
  TBXBaseDirectoryObject::buildSignature(out);
  out += utf8Of(name);
  out += utf8Of(extraInfo);
}

bool TBXUserGenericDirectoryObject::isLocal(const TBXOBJID& nodeId) const {
  // An object without a public key is never local, whatever its key hash would give.
  return !publicKey.empty() && getPubHash() == nodeId;
}

TBXStream& TBXUserGenericDirectoryObject::serial(TBXStream& s) {
  // The layout is base fields, data (bounded by kMaxDataLength), name, then extraInfo. If the base
  // part leaves the stream bad, nothing more is touched.
  TBXBaseDirectoryObject::serial(s, pomGetRuntimeClass()->className);
  if (!s.good()) return s;
  serialBytes(s, data, kMaxDataLength, "TBXUserGenericDirectoryObject: invalid length => object corrupted ?");
  s.serial(name);
  return s.serial(extraInfo);
}

void TBXUserGenericDirectoryObject::validate() {
  TBXBaseDirectoryObject::validate();
  if (objId != tbxSha1Id(data))
    throw std::runtime_error("TBXUserGenericDirectoryObject::validate() objId does not match content");
}

uint32_t TBXUserGenericDirectoryObject::getSizeOnWire() const {
  // Summed in 64 bits, counting two bytes per name character, and then clamped.
  return clampToU32(uint64_t{TBXBaseDirectoryObject::getSizeOnWire()} + data.size() +
                    2 * (uint64_t{name.size()} + extraInfo.size()));
}

// -- torrent object --------------------------------------------------------------------

TBXTorrentDirectoryObject::TBXTorrentDirectoryObject() { init(); }

TBXTorrentDirectoryObject::TBXTorrentDirectoryObject(const std::wstring& n, const uint8_t* bytes,
                                                     uint32_t length) {
  init();
  loadData(n, bytes, length);
}

TBXTorrentDirectoryObject::TBXTorrentDirectoryObject(std::istream& in) {
  init();
  if (!in) throw std::runtime_error("TBXTorrentDirectoryObject::Invalid torrent stream");
  // One byte more than any metainfo may have tells a torrent too large from
  // one of exactly the limit, without reading the rest of a huge stream.
  std::vector<char> buffer(size_t{kMaxMetainfoLength} + 1);
  // Up to kMaxMetainfoLength + 1 bytes are read. A stream of exactly the limit gives gcount equal
  // to the limit and is accepted; one byte more makes loadData throw "Torrent too large". An empty
  // stream gives 0, and loadData throws "Invalid torrent data".
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  // Only bad() is fatal. The eof and fail bits set by a short read are expected.
  if (in.bad()) throw std::runtime_error("TBXTorrentDirectoryObject::Invalid torrent stream");
  // A short read is the end of the stream, not an error.
  const auto length = static_cast<uint32_t>(in.gcount());
  loadData(L"noname", reinterpret_cast<const uint8_t*>(buffer.data()), length);
}

TBXTorrentDirectoryObject::~TBXTorrentDirectoryObject() = default;

void TBXTorrentDirectoryObject::init() {
  publishAllowed = true;
  aging = kDefaultAging;
  doFlags = DOFLAG_PERSISTENT | DOFLAG_REFRESH_ON_GET;
}

// The name `n` only has to be non-empty, because getTorrentInfo replaces it with the name from the
// metainfo. metainfo is stored last, so if parsing throws it stays empty and loadData may be
// called again, though name and creationDate may already have changed.
void TBXTorrentDirectoryObject::loadData(const std::wstring& n, const uint8_t* bytes, uint32_t length) {
  if (length == 0 || !bytes || n.empty())
    throw std::runtime_error("TBXTorrentDirectoryObject::Invalid torrent data specified");
  if (!metainfo.empty())
    throw std::runtime_error("TBXTorrentDirectoryObject::cannot call loadData() on already setup objects");
  if (length > kMaxMetainfoLength) throw std::runtime_error("TBXTorrentDirectoryObject::Torrent too large");
  name = n;
  const std::string info = getTorrentInfo(bytes, length);
  objId = tbxSha1Id(info);
  metainfo.assign(reinterpret_cast<const char*>(bytes), length);
}

// Besides returning the info bytes, this sets name and creationDate as side effects. Because
// validate() calls it too, validate also resets them from the stored metainfo.
std::string TBXTorrentDirectoryObject::getTorrentInfo(const uint8_t* bytes, uint32_t length) {
  const std::optional<TBXBencode> parsed = parseMetainfo(bytes, length);
  if (!parsed || !parsed->isDictionary()) throw std::runtime_error("TBXTorrentDirectoryObject::Invalid torrent map");
  const TBXBencode& root = *parsed;
  const TBXBencode info = root.getKey("info");
  // The name.utf-8 key wins over name when both are present.
  if (info.hasKey("name.utf-8")) {
    name = fromUtf8OrBytes(info.getKey("name.utf-8").asString());
  } else {
    name = cast_xstring(info.getKey("name").asString());
  }
  // Written again in canonical form, not the bytes as they stand: every node
  // must give one torrent one id, however its metainfo was written. For the
  // canonical metainfo that BitTorrent tools write, the two are the same
  // bytes, and the id is the info-hash those tools show.
  std::string infoBytes = info.canonical();
  creationDate = 0;
  // A missing or non-integer creation date leaves 0, and isExpired then uses the base rule.
  if (root.hasKey("creation date")) {
    const TBXBencode date = root.getKey("creation date");
    if (date.isInteger()) creationDate = static_cast<uint32_t>(static_cast<uint64_t>(date.asValue()));
  }
  return infoBytes;
}

bool TBXTorrentDirectoryObject::isExpired() const {
  if (creationDate == 0) return TBXBaseDirectoryObject::isExpired();
  // Worked in doubles, so a creation date after now gives a negative age and does not expire. For
  // example, now 100 and created 200 gives -100.
  return static_cast<double>(now()) - static_cast<double>(creationDate) > static_cast<double>(kLifetime);
}

void TBXTorrentDirectoryObject::validate() {
  TBXBaseDirectoryObject::validate();
  const std::string info = getTorrentInfo(torrentData(), torrentSize());
  if (tbxSha1Id(info) != objId)
    throw std::runtime_error("TBXTorrentDirectoryObject::validate() objid does not match content");
}

TBXStream& TBXTorrentDirectoryObject::serial(TBXStream& s) {
  // The torrent uses the owned-object layout, then metainfo, then name. There is no extraInfo
  // field.
  TBXOwnedDirectoryObject::serial(s);
  if (!s.good()) return s;
  serialBytes(s, metainfo, kMaxMetainfoLength, "TBXTorrentDirectoryObject: invalid length => object corrupted ?");
  return s.serial(name);
}

uint32_t TBXTorrentDirectoryObject::getSizeOnWire() const {
  return clampToU32(uint64_t{TBXBaseDirectoryObject::getSizeOnWire()} + metainfo.size() + 2 * uint64_t{name.size()});
}

// -- extracters ------------------------------------------------------------------------------

void TBXMSInfoExtracterForTBXUserGenericDirectoryObject::setObject(TBXBaseDirectoryObject* o) {
  // For an object of another kind the cast gives null, and every getter then answers empty.
  object = dynamic_cast<TBXUserGenericDirectoryObject*>(o);
}

std::wstring TBXMSInfoExtracterForTBXUserGenericDirectoryObject::getShortName() const {
  return object ? object->getName() : std::wstring();
}

std::wstring TBXMSInfoExtracterForTBXUserGenericDirectoryObject::getInfo() const {
  if (!object) return {};
  // For 12 bytes of data and extra info "x", this gives "<size>12</size>x".
  return L"<size>" + std::to_wstring(object->getDataLength()) + L"</size>" + object->getExtraInfo();
}

void TBXMSInfoExtracterForTBXTorrentDirectoryObject::setObject(TBXBaseDirectoryObject* o) {
  object = dynamic_cast<TBXTorrentDirectoryObject*>(o);
}

std::wstring TBXMSInfoExtracterForTBXTorrentDirectoryObject::getShortName() const {
  return object ? object->torrentName() : std::wstring();
}

namespace {

// How the torrent extracter reads bencoded texts: W widens byte by byte, U
// decodes UTF-8.
std::wstring W(const TBXBencode& v) { return cast_xstring(v.asString()); }
std::wstring U(const TBXBencode& v) { return fromUtf8OrBytes(v.asString()); }

// The excerpt stops growing once it holds more than this many characters.
constexpr size_t kExcerptLength = 1023;

// Adds the path elements of one file entry, each followed by " -- ".
void appendPath(std::wstring& excerpt, const TBXBencode& path, std::wstring (*text)(const TBXBencode&)) {
  for (size_t i = 0; i < path.listSize(); ++i) {
    // The check runs before each element, so the excerpt can pass 1023 characters by one element
    // plus its separator.
    if (excerpt.size() > kExcerptLength) return;
    excerpt += text(path.listAt(i));
    excerpt += L" -- ";
  }
}

uint64_t fileLength(const TBXBencode& entry) {
  const int64_t length = entry.getKey("length").asValue();
  // A negative length throws. In getInfo that ends the walk through the files, and the outer catch
  // keeps the total and excerpt gathered so far.
  if (length < 0) throw std::runtime_error("negative file length " + std::to_string(length));
  return static_cast<uint64_t>(length);
}

uint64_t addSaturating(uint64_t a, uint64_t b) {
  // For a = max - 5 and b = 10, the sum sticks at max instead of wrapping to 4.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

std::wstring TBXMSInfoExtracterForTBXTorrentDirectoryObject::getInfo() const {
  if (!object || object->torrentSize() == 0) return {};
  std::wstring out;
  tbxAppendElement(out, L"ownerid", cast_xstring(object->getOwnerHash().toString()));
  uint64_t total = 0;
  std::wstring excerpt;
  try {
    const std::optional<TBXBencode> parsed = parseMetainfo(object->torrentData(), object->torrentSize());
    // Metainfo that does not parse, or whose root is not a dictionary, gives only the ownerid
    // element, with no size or excerpt.
    if (!parsed || !parsed->isDictionary()) return out;
    const TBXBencode& root = *parsed;
    // Each of these may be missing or mistyped on its own; only its element is lost.
    try {
      const std::wstring tracker = W(root.getKey("announce"));
      tbxAppendElement(out, L"albumid", tracker);
    } catch (const std::exception&) {
    }
    try {
      const std::wstring creator = W(root.getKey("created by"));
      tbxAppendElement(out, L"artist", creator);
    } catch (const std::exception&) {
    }
    try {
      if (root.hasKey("comment.utf-8")) {
        // The excerpt starts with the comment, preferring comment.utf-8. If reading it throws, the
        // excerpt starts empty.
        excerpt = U(root.getKey("comment.utf-8"));
        excerpt += L" -- ";
      } else if (root.hasKey("comment")) {
        excerpt = W(root.getKey("comment"));
        excerpt += L" -- ";
      }
    } catch (const std::exception&) {
      excerpt.clear();
    }
    try {
      const int64_t date = root.getKey("creation date").asValue();
      tbxAppendElement(out, L"creationdate", std::to_wstring(static_cast<uint64_t>(date)));
    } catch (const std::exception&) {
    }
    const TBXBencode info = root.getKey("info");
    // A length key marks a single-file torrent, whose excerpt gets its name. Otherwise a files
    // list is summed and each entry's path is added to the excerpt, preferring path.utf-8 when it
    // is a list.
    if (info.hasKey("length")) {
      excerpt += info.hasKey("name.utf-8") ? U(info.getKey("name.utf-8")) : W(info.getKey("name"));
      total = fileLength(info);
    } else if (info.hasKey("files")) {
      const TBXBencode files = info.getKey("files");
      for (size_t i = 0; i < files.listSize(); ++i) {
        const TBXBencode entry = files.listAt(i);
        total = addSaturating(total, fileLength(entry));
        if (entry.hasKey("path.utf-8") && entry.getKey("path.utf-8").isList()) {
          appendPath(excerpt, entry.getKey("path.utf-8"), U);
        } else if (entry.hasKey("path") && entry.getKey("path").isList()) {
          appendPath(excerpt, entry.getKey("path"), W);
        }
      }
    }
  } catch (const std::exception& e) {
    // Any error in the info part is logged only, and the size and excerpt below are still appended
    // with what was gathered.
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXMSInfoExtracterForTBXTorrentDirectoryObject:: %C\n"), e.what()));
  }
  tbxAppendElement(out, L"size", std::to_wstring(total));
  tbxAppendElement(out, L"excerpt", excerpt);
  return out;
}

// -- property adapters -------------------------------------------------------------------

namespace {

// A missing key reads as the empty value.
const std::string& valueOf(const TBXPropertiesAdapterInterface::Props& props, const char* key) {
  // A static empty string, so the returned reference stays valid after the call.
  static const std::string empty;
  auto it = props.find(key);
  return it == props.end() ? empty : it->second;
}

const uint8_t* bytesOfValue(const std::string& v) { return reinterpret_cast<const uint8_t*>(v.data()); }

}  // namespace

void TBXPropsAdapterForTBXUserGenericDirectoryObject::setObject(TBXBaseDirectoryObject* o) {
  object = dynamic_cast<TBXUserGenericDirectoryObject*>(o);
}

TBXPropertiesAdapterInterface::Props TBXPropsAdapterForTBXUserGenericDirectoryObject::getProps() const {
  if (!object) return {};
  // The name is given as UTF-8 and the data bytes as they are.
  return {{"binary", object->getData()},
          {"name", utf8Of(object->getName())},
          {"version", cast_stream<std::string>(object->getVersion())}};
}

bool TBXPropsAdapterForTBXUserGenericDirectoryObject::setProps(const Props& props) const {
  if (!object) return false;
  try {
    // The name is decoded first so that a refused one leaves the object untouched.
    const std::string& utf8Name = valueOf(props, "name");
    TBXUTF8ToUCS conv(utf8Name);
    const wchar_t* decoded = conv.getUCS();
    if (!decoded) throw std::runtime_error("the name is cut inside a UTF-8 sequence");
    const std::string& binary = valueOf(props, "binary");
    // Sizes above UINT32_MAX are clamped so the cast cannot wrap to a small length. A missing
    // "binary" gives length 0, which sets a Null id.
    object->setData(bytesOfValue(binary), static_cast<uint32_t>(std::min<size_t>(binary.size(), UINT32_MAX)));
    object->setName(decoded);
    return true;
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT(" TBXPropsAdapterForTBXUserGenericDirectoryObject::setProps() exception: %C\n"),
               e.what()));
    return false;
  }
}

void TBXPropsAdapterForTBXTorrentDirectoryObject::setObject(TBXBaseDirectoryObject* o) {
  object = dynamic_cast<TBXTorrentDirectoryObject*>(o);
}

TBXPropertiesAdapterInterface::Props TBXPropsAdapterForTBXTorrentDirectoryObject::getProps() const {
  // A torrent with no metainfo gives an empty map, not a map with empty values.
  if (!object || object->torrentSize() == 0) return {};
  return {{"binary", std::string(reinterpret_cast<const char*>(object->torrentData()), object->torrentSize())},
          {"name", utf8Of(object->torrentName())}};
}

bool TBXPropsAdapterForTBXTorrentDirectoryObject::setProps(const Props& props) const {
  if (!object) return false;
  try {
    const std::string& binary = valueOf(props, "binary");
    // "noname" only satisfies loadData's non-empty check; the name comes from the metainfo. A
    // missing "binary" makes loadData throw, so the call answers false.
    object->loadData(L"noname", bytesOfValue(binary), static_cast<uint32_t>(std::min<size_t>(binary.size(), UINT32_MAX)));
    return true;
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT(" TBXPropsAdapterForTBXTorrentDirectoryObject::setProps() exception: %C\n"),
               e.what()));
    return false;
  }
}
