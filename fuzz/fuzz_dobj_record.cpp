// Directory-object records arrive from peers (PUBLISH and GET answers) and
// from the datastore file. Arbitrary bytes are decoded as the record of every
// registered directory-object class, and once more through the record reader
// that picks the class by the name the bytes carry. Whatever decodes must
// re-encode to bytes that decode to the same encoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cdr.h"
#include "clock.h"
#include "dirobjects.h"
#include "nodeobject.h"
#include "stream.h"

namespace {

const TBXManualClock fuzzClock;

std::vector<std::string> directoryObjectClasses() {
  std::vector<std::string> names;
  pomNameServer* ns = nullptr;
  pomGetNameServer(&ns);
  pomClassInfo info{};
  for (unsigned i = 0; ns->IterateClassesDirectory(i, info) == 0; ++i) {
    if (info.kind == pomKind::DirectoryObject && info.create) names.emplace_back(info.className);
  }
  return names;
}

TBXDirectoryObjectPtr make(const std::string& className) {
  auto o = TBXDirectoryObjectPtr::adopt(dynamic_cast<TBXBaseDirectoryObject*>(
      pomCreateObjectFromClass(className, pomKind::DirectoryObject)));
  if (!o) std::abort();  // registered as a directory object, so always made
  o->setClock(fuzzClock);
  return o;
}

std::vector<uint8_t> encode(TBXBaseDirectoryObject& o) {
  TBXOutputCDR out;
  TBXStream s(out);
  o.serial(s);
  return out.toVector();
}

// Decoding what was encoded and encoding it again gives the same bytes.
void checkStable(const std::vector<uint8_t>& encoded) {
  TBXInputCDR in(encoded.data(), encoded.size());
  TBXStream s(in);
  TBXDirectoryObjectPtr again;
  try {
    again = tbxReadDirectoryObject(s, fuzzClock);
  } catch (const std::exception&) {
    // Validation may refuse what the input's object carried; that is not a fault.
    return;
  }
  if (encode(*again) != encoded) std::abort();
}

// One class: its part after the class name, without validation first.
void decodeAs(const std::string& className, const uint8_t* data, size_t size) {
  TBXDirectoryObjectPtr o = make(className);
  TBXInputCDR in(data, size);
  TBXStream s(in);
  try {
    o->serial(s);
  } catch (const std::exception&) {
    return;
  }
  if (!s.good()) return;
  try {
    o->validate();
  } catch (const std::exception&) {
  }
  o->getSizeOnWire();
  // Re-encoding writes the class name first, so the reader finds the class.
  const std::vector<uint8_t> first = encode(*o);
  TBXInputCDR in2(first.data(), first.size());
  TBXStream s2(in2);
  std::string name;
  s2.serial(name);
  if (name != className) std::abort();
  TBXDirectoryObjectPtr back = make(className);
  back->serial(s2);
  if (!s2.good() || s2.length() != 0 || encode(*back) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> classes = directoryObjectClasses();
  for (const std::string& name : classes) {
    if (name == "TBXRawDirectoryObject") continue;  // read only through its decoding constructor
    decodeAs(name, data, size);
  }
  TBXInputCDR in(data, size);
  TBXStream s(in);
  TBXDirectoryObjectPtr o;
  try {
    o = tbxReadDirectoryObject(s, fuzzClock);
  } catch (const std::exception&) {
    return 0;
  }
  checkStable(encode(*o));
  return 0;
}
