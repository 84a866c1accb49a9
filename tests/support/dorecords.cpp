#include "support/dorecords.h"

#include "cdr.h"
#include "dirobject.h"
#include "stream.h"

namespace tbxtest {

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
  in.readBytes(skip.data(), offset);
  TBXStream s(in);
  std::string name;
  s.serial(name);
  if (className) *className = name;
  object.serial(s);
  return s.good();
}

std::vector<uint8_t> signedBytes(const TBXBaseDirectoryObject& object) {
  std::string b;
  object.buildSignature(b);
  return {b.begin(), b.end()};
}

}  // namespace tbxtest
