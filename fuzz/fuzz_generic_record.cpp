// Generic user objects arrive from any peer as records, and from clients as
// property maps. Arbitrary bytes are decoded as the record (after its class
// name), validated, described and shown as properties; what decodes must
// encode to bytes that decode to the same encoding. The bytes also fill a
// fresh object through the adapter, split into a name and the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cdr.h"
#include "clock.h"
#include "stream.h"
#include "utilobjects.h"

namespace {

const TBXManualClock fuzzClock;

using GenericPtr = pomTransactionPtrManager<TBXUserGenericDirectoryObject>;

GenericPtr makeGeneric() {
  GenericPtr o = GenericPtr::adopt(new TBXUserGenericDirectoryObject());
  o->setClock(fuzzClock);
  return o;
}

std::vector<uint8_t> encode(TBXUserGenericDirectoryObject& o) {
  TBXOutputCDR out;
  TBXStream s(out);
  o.serial(s);
  return out.toVector();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto extracter = tbxCreateInfoExtracter("TBXUserGenericDirectoryObject");
  auto adapter = tbxCreatePropsAdapter("TBXUserGenericDirectoryObject");
  if (!extracter || !adapter) std::abort();

  GenericPtr o = makeGeneric();
  TBXInputCDR in(data, size);
  TBXStream s(in);
  bool decoded = true;
  try {
    o->serial(s);
  } catch (const std::exception&) {
    decoded = false;
  }
  if (decoded && s.good()) {
    if (o->getDataLength() > TBXUserGenericDirectoryObject::kMaxDataLength) std::abort();
    try {
      o->validate();
    } catch (const std::exception&) {
    }
    std::string signedBytes;
    o->buildSignature(signedBytes);
    o->getSizeOnWire();
    extracter->setObject(o.get());
    extracter->getShortName();
    if (extracter->getInfo().rfind(L"<size>", 0) != 0) std::abort();
    adapter->setObject(o.get());
    if (adapter->getProps().at("binary") != o->getData()) std::abort();

    const std::vector<uint8_t> first = encode(*o);
    TBXInputCDR in2(first.data(), first.size());
    TBXStream s2(in2);
    std::string className;
    s2.serial(className);
    GenericPtr back = makeGeneric();
    back->serial(s2);
    if (className != "TBXUserGenericDirectoryObject" || !s2.good() || s2.length() != 0) std::abort();
    if (encode(*back) != first) std::abort();
  }

  // Properties from a client: the first byte says where the name ends.
  const size_t cut = size == 0 ? 0 : data[0] % size;
  const std::string name(reinterpret_cast<const char*>(data), cut);
  const std::string binary(reinterpret_cast<const char*>(data) + cut, size - cut);
  GenericPtr filled = makeGeneric();
  adapter->setObject(filled.get());
  const bool set = adapter->setProps({{"binary", binary}, {"name", name}});
  if (set && filled->getData() != binary) std::abort();
  if (!set && filled->getDataLength() != 0) std::abort();
  return 0;
}
