/*
 * Implements serialisation, dumping, signing and checking for the overlay's system chunks, each
 * registered with POM_IMPLEMENT under /tamberix/chunks. Most serial methods write the generic
 * chunk header first, then their own fields in one fixed order that the writer and the reader
 * share. A raw chunk writes a header carrying its kept class name instead. Each variable byte
 * field is preceded by a u32 length, which is bounded by TBX_MAX_CHUNK_KEY_BYTES on reading before
 * serialBytes allocates. The service chunk signs the text built by buildSignature, and the RSA
 * auth chunk checks key size, key id and signature in increasing order of cost.
 */
#include "syschunk.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "cryptokeys.h"
#include "nodeobject.h"
#include "sha1id.h"
#include "stream.h"

POM_IMPLEMENT(TBXServiceDefChunk, "/tamberix/chunks", pooled)
POM_IMPLEMENT(TBXBackTraceChunk2, "/tamberix/chunks", pooled)
POM_IMPLEMENT(TBXRawChunk, "/tamberix/chunks", pooled)
POM_IMPLEMENT(TBXAuthChunk, "/tamberix/chunks", pooled)
POM_IMPLEMENT(TBXAuthIDRSAChunk, "/tamberix/chunks", pooled)

namespace {

// A length-prefixed byte field of a chunk: the length has been read or written
// already; on reading it is bounded before anything is allocated.
void serialBytes(TBXStream& s, std::vector<uint8_t>& bytes, uint32_t length) {
  // On reading, the vector is sized to the already bounded length so the raw serial fills it in
  // place; on writing, its current size is what goes out.
  if (!s.isWriting()) bytes.assign(length, 0);
  if (!bytes.empty()) s.serial(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void checkLength(uint32_t length, const char* error) {
  if (length > TBX_MAX_CHUNK_KEY_BYTES) throw std::runtime_error(error);
}

}  // namespace

// ---------------------------------------------------------------------------

TBXStream& TBXServiceDefChunk::serial(TBXStream& s) {
  TBXGenericChunk::serial(s);
  // This field order is the wire format; reading fills the fields in the same order, so any change
  // must keep both directions aligned.
  s.serial(serviceName).serial(command).serial(commandArg).serial(flags);
  src.serial(s);
  target.serial(s);
  nominalTarget.serial(s);
  s.serial(srcTCPPort).serial(ttl);
  // The key and the signature are on the wire only when MSGFLAG_SIGNED is set in the flags just
  // serialised, so the reader and the writer agree on whether they follow.
  if (!(flags & MSGFLAG_SIGNED)) return s;
  // On writing, keySize is the vector's size; on reading, serial overwrites it with the wire
  // value, which is then checked.
  uint32_t keySize = getPubKeySize();
  s.serial(keySize);
  if (!s.isWriting()) checkLength(keySize, "TBXServiceDefChunk: invalid pubkey length => corrupted ?");
  serialBytes(s, pubKey, keySize);
  uint32_t signSize = getSignValSize();
  s.serial(signSize);
  if (!s.isWriting()) checkLength(signSize, "TBXServiceDefChunk: invalid signval length => corrupted ?");
  serialBytes(s, signVal, signSize);
  return s;
}

void TBXServiceDefChunk::dump(std::ostream& os) const {
  os << "SRC: " << src << " PORT:" << srcTCPPort << "\n";
  os << "TARGET: " << target << "\n";
  os << "COMMAND/ARG: " << command << "/" << commandArg << "\n";
  os << "FLAGS: " << flags << "\n";
}

void TBXServiceDefChunk::buildSignature(std::string& out) const {
  // The raw id bytes come first, then the numbers as decimal text with no separator, so flags 1,
  // command 3 and argument 0 append "130".
  out.append(reinterpret_cast<const char*>(target.data()), TBXOBJID::kSize);
  out.append(reinterpret_cast<const char*>(nominalTarget.data()), TBXOBJID::kSize);
  out += std::to_string(flags);
  out += std::to_string(command);
  out += std::to_string(commandArg);
  out += serviceName;
  out.append(pubKey.begin(), pubKey.end());
}

bool TBXServiceDefChunk::sign(const TBXSecretKey& secret, const TBXPublicKey& pub) {
  // Both fields are cleared so that a failed signing leaves no stale key or signature. The key
  // must be set before buildSignature, because the signed text ends with the key bytes.
  pubKey.clear();
  signVal.clear();
  pubKey.assign(pub.getKey(), pub.getKey() + pub.getKeySize());
  std::string text;
  buildSignature(text);
  std::string signature;
  if (!tbxSignText(secret, text, signature, "TBXServiceDefChunk", TBX_MAX_CHUNK_KEY_BYTES)) {
    pubKey.clear();
    return false;
  }
  signVal.assign(signature.begin(), signature.end());
  return true;
}

bool TBXServiceDefChunk::verify(const uint8_t* key, uint32_t keyLength) const {
  if (!key || keyLength == 0) return false;
  std::string text;
  buildSignature(text);
  TBXRSAPublicKey publicKey;
  publicKey.setPubKey(key, keyLength);
  try {
    return publicKey.verifyWithPublicKey(reinterpret_cast<const uint8_t*>(text.data()),
                                         static_cast<uint32_t>(text.size()), getSignVal(),
                                         getSignValSize());
  } catch (const std::exception&) {
    return false;  // a key from the wire that does not decode
  }
}

// ---------------------------------------------------------------------------

TBXStream& TBXBackTraceChunk2::serial(TBXStream& s) {
  TBXGenericChunk::serial(s);
  // The hops follow the header as a u32 count and then the ids; on reading they are appended after
  // any hops already held.
  return s.serialSTLiterator(hops);
}

void TBXBackTraceChunk2::dump(std::ostream& os) const {
  for (const auto& hop : hops) os << hop << "\n";
}

TBXOBJID TBXBackTraceChunk2::getAndRemoveLastHop() {
  // An empty trace yields the Null id rather than an error.
  if (hops.empty()) return TBXOBJID::Null;
  TBXOBJID last = hops.back();
  hops.pop_back();
  return last;
}

bool TBXBackTraceChunk2::isInBackTrace(const TBXOBJID& id) const {
  return std::find(hops.begin(), hops.end(), id) != hops.end();
}

// ---------------------------------------------------------------------------

TBXRawChunk::TBXRawChunk(const std::string& className, uint32_t size, TBXStream& s)
    : rawClassName(className) {
  // Allocates exactly size bytes and fills them from the stream's current position.
  serialBytes(s, rawBytes, size);
}

TBXStream& TBXRawChunk::serial(TBXStream& s) {
  if (!s.isWriting()) throw std::runtime_error("TBXRawChunk::serial() : called for read => ERROR");
  // The header carries the class name the chunk arrived with, so the forwarded bytes keep their
  // identity for the next node.
  serialHeader(s, rawClassName);
  if (!rawBytes.empty()) s.serial(rawBytes.data(), static_cast<uint32_t>(rawBytes.size()));
  return s;
}

// ---------------------------------------------------------------------------

TBXStream& TBXAuthChunk::serial(TBXStream& s) {
  TBXGenericChunk::serial(s);
  // The 20-byte value follows the header directly, serialised by the id itself.
  return authId.serial(s);
}

TBXAuthIDRSAChunk::TBXAuthIDRSAChunk(const std::string& publicKeyDer,
                                     const std::string& signatureBytes)
    : publicKey(publicKeyDer.begin(), publicKeyDer.end()),
      signature(signatureBytes.begin(), signatureBytes.end()) {}

TBXAuthIDRSAChunk::TBXAuthIDRSAChunk(TBXNodeDirectoryObject& nextHop, const TBXRSAPair& pair) {
  // When the node object cannot produce the value, both vectors stay empty and valid() refuses the
  // chunk at its first check.
  if (!nextHop.generateAuthValue(pair)) return;
  const std::string& key = nextHop.getAuthPublicKey();
  const std::string& sig = nextHop.getAuthSignature();
  publicKey.assign(key.begin(), key.end());
  signature.assign(sig.begin(), sig.end());
}

TBXStream& TBXAuthIDRSAChunk::serial(TBXStream& s) {
  TBXGenericChunk::serial(s);
  uint32_t signatureLength = static_cast<uint32_t>(signature.size());
  uint32_t publicKeyLength = static_cast<uint32_t>(publicKey.size());
  // The lengths go signature first, then key, while the bytes go key first, then signature;
  // reading follows this same order.
  s.serial(signatureLength).serial(publicKeyLength);
  if (!s.isWriting()) {
    checkLength(signatureLength, "TBXAuthIDRSAChunk: invalid lens => corrupted ?");
    checkLength(publicKeyLength, "TBXAuthIDRSAChunk: invalid lens => corrupted ?");
  }
  serialBytes(s, publicKey, publicKeyLength);
  serialBytes(s, signature, signatureLength);
  return s;
}

bool TBXAuthIDRSAChunk::valid(const TBXOBJID& claimedId, const TBXOBJID& signedId) const {
  try {
    // The cheap checks come first: a forged or foreign key is refused without
    // the cost of an RSA verification.
    if (publicKey.empty() || publicKey.size() > TBX_MAX_KEY_DER) return false;
    TBXRSAPublicKey key;
    key.setPubKey(publicKey.data(), static_cast<uint32_t>(publicKey.size()));
    // Keys under 4096 bits are logged at critical level and refused before any hashing or
    // verification.
    if (key.getBitCount() < 4096) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXAuthIDRSAChunk: key length is <4096 bits\n")));
      return false;
    }
    // The claimed id must equal the SHA-1 of the key bytes that the decoded key object reports.
    if (tbxSha1Id(key.getKey(), key.getKeySize()) != claimedId) return false;
    // The signed text is the received key bytes followed by the id bytes of signedId, so a
    // signature made for one next hop fails for any other.
    std::string text(publicKey.begin(), publicKey.end());
    text.append(reinterpret_cast<const char*>(signedId.data()), TBXOBJID::kSize);
    return key.verifyWithPublicKey(reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<uint32_t>(text.size()), signature.data(),
                                   static_cast<uint32_t>(signature.size()));
  } catch (...) {
    // Any exception, whether from decoding the key or from verifying, ends as false.
    ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXAuthIDRSAChunk: exception during valid()\n")));
    return false;
  }
}
