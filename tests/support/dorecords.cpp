/*
 * Test helpers that write directory-object records into CDR buffers, read them back into objects,
 * and hand-build base records field by field.
 */
#include "support/dorecords.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "cdr.h"
#include "dirobject.h"
#include "stream.h"
#include "support/testutil.h"

namespace tbxtest {

TBXOBJID idOf(const std::string& hex40) {
  TBXOBJID id;
  // A malformed text records a test failure but still returns the id as fromString left it.
  EXPECT_TRUE(id.fromString(hex40)) << hex40;
  return id;
}

std::string asciiHex(const std::string& s) {
  return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::vector<uint8_t> encodeObject(TBXBaseDirectoryObject& object, size_t offset) {
  TBXOutputCDR out;
  const std::vector<uint8_t> pad(offset, 0);
  out.writeBytes(pad.data(), pad.size());
  TBXStream s(out);
  object.serial(s);
  return out.toVector();
}

bool decodeInto(TBXBaseDirectoryObject& object, const std::vector<uint8_t>& bytes, size_t offset,
                std::string* className) {
  TBXInputCDR in(bytes.data(), bytes.size());
  std::vector<uint8_t> skip(offset);
  // The leading bytes are read and dropped. The class name is then read here, so object.serial
  // sees only the fields after it.
  in.readBytes(skip.data(), offset);
  TBXStream s(in);
  std::string name;
  s.serial(name);
  if (className) *className = name;
  object.serial(s);
  return s.good();
}

std::string decodeError(TBXBaseDirectoryObject& object, const std::vector<uint8_t>& bytes) {
  try {
    // Only std::runtime_error is caught. A record that ends with a bad stream but does not throw
    // also gives "".
    decodeInto(object, bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

std::vector<uint8_t> signedBytes(const TBXBaseDirectoryObject& object) {
  std::string b;
  object.buildSignature(b);
  return {b.begin(), b.end()};
}

void writeBasePart(TBXStream& s, const std::string& className, uint32_t flags, uint32_t keyLength,
                   uint32_t sigLength) {
  s.serial(className);
  TBXOBJID id = kSequenceId;
  id.serial(s);
  uint64_t version = 1;
  // Field order: name, id, version, flags, key length, key bytes, signature length, signature
  // bytes. A length of 0 writes no bytes.
  s.serial(version).serial(flags).serial(keyLength);
  std::vector<uint8_t> key(keyLength, 'K');
  s.serial(key.data(), keyLength);
  s.serial(sigLength);
  std::vector<uint8_t> sig(sigLength, 'S');
  s.serial(sig.data(), sigLength);
}

}  // namespace tbxtest
