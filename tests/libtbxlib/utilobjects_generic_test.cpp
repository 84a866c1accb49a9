// Generic user objects, their extracter and the property adapters' interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdr.h"
#include "objectstore.h"
#include "sha1id.h"
#include "stream.h"
#include "support/dorecords.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "utilobjects.h"

using tbxtest::decodeError;
using tbxtest::decodeInto;
using tbxtest::encodeObject;
using tbxtest::LogCapture;
using tbxtest::signedBytes;
using Generic = TBXUserGenericDirectoryObject;
using GenericPtr = pomTransactionPtrManager<Generic>;
using Props = TBXPropertiesAdapterInterface::Props;

namespace {

// This is the message setData throws on data above the bound. It is matched inside the logged
// adapter text.
const char* const kTooMuch = "TBXUserGenericDirectoryObject::setData() too much data";

// The pointer takes ownership of the freshly allocated object.
GenericPtr makeGeneric() { return GenericPtr::adopt(new Generic()); }

// The bytes vary along the buffer: i = 1 gives 131 and i = 2 gives 262 & 0xFF = 6. The i / 251
// term adds one more every 251 bytes, so the pattern never settles into a short cycle.
std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

void setData(Generic& o, const std::string& bytes) {
  o.setData(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

// The lookup by class name can return null, so setObject is called only on an adapter that was
// found.
std::unique_ptr<TBXPropertiesAdapterInterface> adapterFor(Generic& o) {
  auto adapter = tbxCreatePropsAdapter("TBXUserGenericDirectoryObject");
  if (adapter) adapter->setObject(&o);
  return adapter;
}

// A record of the object's base part (key and signature included) and data,
// with the given name and extra info: what a peer could send after changing
// the unsigned-looking fields.
std::vector<uint8_t> recordWith(Generic& o, std::wstring name, std::wstring extra) {
  TBXOutputCDR out;
  TBXStream s(out);
  // The qualified call skips virtual dispatch, so only the base part (id, version, key, signature)
  // is written under the class name. The data length, the raw data, the name and the extra info
  // follow in that order.
  o.TBXBaseDirectoryObject::serial(s, "TBXUserGenericDirectoryObject");
  uint32_t n = o.getDataLength();
  s.serial(n);
  std::string data = o.getData();
  s.serial(data.data(), n);
  s.serial(name).serial(extra);
  return out.toVector();
}

// EXPECT is used rather than ASSERT because gtest's ASSERT macros only compile in functions
// returning void. A failed decode is still reported, and the object is returned as it is.
GenericPtr decoded(const std::vector<uint8_t>& record) {
  GenericPtr o = makeGeneric();
  EXPECT_TRUE(decodeInto(*o, record));
  return o;
}

// The result is an empty string when validate() throws nothing, and otherwise the exception's
// message.
std::string validateError(Generic& o) {
  try {
    o.validate();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

class GenericSigned : public tbxtest::TwoKeyPairs {};

}  // namespace

TEST(GenericObject, DefaultsAndRegistration) {
  // The dynamic_cast yields null if the class is not registered or is not a directory object, and
  // the ASSERT catches that.
  auto o = TBXDirectoryObjectPtr::adopt(dynamic_cast<TBXBaseDirectoryObject*>(
      pomCreateObjectFromClass("TBXUserGenericDirectoryObject", pomKind::DirectoryObject)));
  ASSERT_TRUE(o);
  EXPECT_STREQ(o->pomGetRuntimeClass()->namespacePath, "/tamberix/do");
  EXPECT_EQ(o->getFlags(), DOFLAG_PERSISTENT | DOFLAG_REFRESH_ON_GET);
  // 604800 seconds is seven days.
  EXPECT_EQ(o->getAging(), 604800u);
  EXPECT_TRUE(o->isSignatureRequired());
  EXPECT_TRUE(o->isPublishable());
  EXPECT_TRUE(o->getObjId().isNull());
  EXPECT_EQ(o->getVersion(), 0u);
  for (const char* name : {"TBXMSInfoExtracterForTBXUserGenericDirectoryObject",
                           "TBXPropsAdapterForTBXUserGenericDirectoryObject"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<pomCoreObject> helper(pomCreateObjectFromClass(name));
    ASSERT_TRUE(helper);
    EXPECT_STREQ(helper->pomGetRuntimeClass()->namespacePath,
                 std::string(name).find("Props") != std::string::npos ? "/tamberix/do/adapters" : "/tamberix/do/extracters");
  }
}

TEST(GenericObject, IdIsTheSha1OfTheDataAsSha1sumComputesIt) {
  tbxtest::TempDir dir;
  for (size_t n : {size_t{1}, size_t{1000}, size_t{Generic::kMaxDataLength}}) {
    SCOPED_TRACE(n);
    const std::string bytes = patternBytes(n);
    tbxtest::writeFile(dir.file("data"), std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // sha1sum prints 40 hex digits before the file name, which is why only the first 40 characters
    // are parsed.
    const tbxtest::CommandResult sum = tbxtest::runCommand("sha1sum " + tbxtest::shellQuote(dir.file("data")));
    ASSERT_EQ(sum.status, 0);
    TBXOBJID expected;
    ASSERT_TRUE(expected.fromString(sum.out.substr(0, 40)));
    GenericPtr o = makeGeneric();
    setData(*o, bytes);
    EXPECT_EQ(o->getObjId(), expected);
    EXPECT_EQ(o->getData(), bytes);
  }
}

TEST(GenericObject, SetDataOnceWithinTheBound) {
  GenericPtr o = makeGeneric();
  // A null pointer is ignored whatever length comes with it, so the id stays null and a later
  // setData can still set the data.
  o->setData(nullptr, 5);  // nothing to set: nothing happens
  EXPECT_TRUE(o->getObjId().isNull());
  // A refused oversized call leaves no data and a null id behind, so it does not use up the one
  // allowed setData.
  EXPECT_THROW(setData(*o, patternBytes(Generic::kMaxDataLength + 1)), std::runtime_error);
  EXPECT_EQ(o->getDataLength(), 0u);
  EXPECT_TRUE(o->getObjId().isNull());
  setData(*o, "first");
  const TBXOBJID id = o->getObjId();
  // The second call must throw, and the first data and the id derived from it must stay.
  try {
    setData(*o, "second");
    FAIL() << "a second setData was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXUserGenericDirectoryObject::setData() object already set");
  }
  EXPECT_EQ(o->getData(), "first");
  EXPECT_EQ(o->getObjId(), id);
}

TEST(GenericObject, SameDataUnderAnotherNameHasTheSameId) {
  GenericPtr a = makeGeneric(), b = makeGeneric();
  a->setName(L"one");
  b->setName(L"two");
  setData(*a, "the data");
  setData(*b, "the data");
  // The id depends only on the data, so objects differing only in name get the same id.
  EXPECT_EQ(a->getObjId(), b->getObjId());
}

TEST(GenericObject, RecordRoundTripAndLengthBound) {
  GenericPtr o = makeGeneric();
  setData(*o, patternBytes(300));
  o->setName(L"Gr\u00FC\u00DFe \U0001D11E");
  o->setVersion(7);
  // `o` itself has no extra info, so encoding it must equal the same record written with an empty
  // extra info.
  const std::vector<uint8_t> record = recordWith(*o, o->getName(), L"<k>v</k>");
  EXPECT_EQ(encodeObject(*o), recordWith(*o, o->getName(), L""));
  GenericPtr back = decoded(record);
  EXPECT_EQ(back->getObjId(), o->getObjId());
  EXPECT_EQ(back->getVersion(), 7u);
  EXPECT_EQ(back->getData(), o->getData());
  EXPECT_EQ(back->getName(), o->getName());
  EXPECT_EQ(back->getExtraInfo(), L"<k>v</k>");
  // Re-encoding the decoded object must reproduce the received record byte for byte, extra info
  // included.
  EXPECT_EQ(encodeObject(*back), record);
  // The expected size is 132 fixed bytes plus 300 data bytes plus 2 bytes for each of the name's 7
  // characters and the extra info's 8, which makes 462.
  EXPECT_EQ(back->getSizeOnWire(), 132u + 300u + 2u * (7u + 8u));

  // A length field above the bound is refused before anything is allocated.
  TBXOutputCDR out;
  TBXStream s(out);
  tbxtest::writeBasePart(s, "TBXUserGenericDirectoryObject");
  // One above the bound is the smallest length that must be refused.
  uint32_t tooLong = Generic::kMaxDataLength + 1;
  s.serial(tooLong);
  GenericPtr refused = makeGeneric();
  EXPECT_EQ(decodeError(*refused, out.toVector()),
            "TBXUserGenericDirectoryObject: invalid length => object corrupted ?");
}

TEST_F(GenericSigned, SignedBytesAreTheBaseThenNameAndExtraInfoInUtf8) {
  // Data, name and extra info through a record, since nothing else sets extra info.
  GenericPtr src = makeGeneric();
  setData(*src, "payload");
  src->setVersion(0x0102030405060708ULL);
  // The extra info is set through a decoded record, because a record is the only way in.
  GenericPtr o = decoded(recordWith(*src, L"n\u00E9", L"<x>\u20AC</x>"));
  ASSERT_TRUE(o->sign(*pairA));
  std::string expected(reinterpret_cast<const char*>(o->getObjId().data()), 20);
  // The version 0x0102030405060708 appears most significant byte first.
  expected += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  expected += std::string("\x00\x00\x00\x14", 4);
  expected += std::string(reinterpret_cast<const char*>(o->getPubKey()), o->getPubKeySize());
  // The name and the extra info are signed as UTF-8: é becomes C3 A9 and € becomes E2 82 AC.
  expected += "n\xC3\xA9<x>\xE2\x82\xAC</x>";
  EXPECT_EQ(signedBytes(*o), std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(validateError(*o), "");
}

TEST_F(GenericSigned, TamperingBreaksTheSignatureOrTheId) {
  GenericPtr src = makeGeneric();
  setData(*src, "payload");
  GenericPtr o = decoded(recordWith(*src, L"name", L"<t>info</t>"));
  ASSERT_TRUE(o->sign(*pairA));
  // Re-decoding the unchanged signed record must still validate.
  EXPECT_EQ(validateError(*decoded(recordWith(*o, L"name", L"<t>info</t>"))), "");

  const std::string badSignature = "TBXBaseDirectoryObject::validate() embedded signature is not valid";
  tbxtest::LogCapture quiet;  // bad signatures are logged
  // The name and the extra info are both in the signed bytes, so changing either, or renaming
  // after decoding, breaks the signature.
  EXPECT_EQ(validateError(*decoded(recordWith(*o, L"other", L"<t>info</t>"))), badSignature);
  EXPECT_EQ(validateError(*decoded(recordWith(*o, L"name", L"<t>more</t>"))), badSignature);
  GenericPtr renamed = decoded(recordWith(*o, L"name", L"<t>info</t>"));
  renamed->setName(L"nam");
  EXPECT_EQ(validateError(*renamed), badSignature);

  // Other data under the signed id: the signature holds, the id does not.
  std::vector<uint8_t> record = recordWith(*o, L"name", L"<t>info</t>");
  const std::string payload = "payload";
  auto at = std::search(record.begin(), record.end(), payload.begin(), payload.end());
  ASSERT_NE(at, record.end());
  *at = 'P';
  EXPECT_EQ(validateError(*decoded(record)),
            "TBXUserGenericDirectoryObject::validate() objId does not match content");

  // Unsigned, it is refused whatever it holds.
  EXPECT_EQ(validateError(*src), "TBXBaseDirectoryObject::validate() no public key on object where it must be");
}

TEST_F(GenericSigned, LocalOnTheNodeThatSignedIt) {
  GenericPtr o = makeGeneric();
  setData(*o, "x");
  // An unsigned object is local to no node, not even the null id.
  EXPECT_FALSE(o->isLocal(TBXOBJID::Null));
  ASSERT_TRUE(o->sign(*pairA));
  EXPECT_TRUE(o->isLocal(pairA->getObjId()));
  EXPECT_FALSE(o->isLocal(pairB->getObjId()));
}

TEST_F(GenericSigned, StoreTakesSignedObjectsAndRefusesOnesWithoutData) {
  // The store belongs to pairB's node, yet it takes objects signed by pairA.
  TBXObjectStore store(pairB->getObjId());
  auto adapter = tbxCreatePropsAdapter("TBXUserGenericDirectoryObject");
  ASSERT_TRUE(adapter);
  // Both an empty props map and an empty "binary" leave the id null. Such objects are refused even
  // after signing.
  for (const Props& props : {Props{}, Props{{"binary", ""}, {"name", "empty"}}}) {
    GenericPtr empty = makeGeneric();
    adapter->setObject(empty.get());
    EXPECT_TRUE(adapter->setProps(props));
    EXPECT_TRUE(empty->getObjId().isNull());
    ASSERT_TRUE(empty->sign(*pairA));
    EXPECT_FALSE(store.add(empty.get()));
  }
  GenericPtr full = makeGeneric();
  adapter->setObject(full.get());
  ASSERT_TRUE(adapter->setProps({{"binary", "data"}, {"name", "n"}}));
  EXPECT_FALSE(store.add(full.get()));  // not signed yet
  ASSERT_TRUE(full->sign(*pairA));
  EXPECT_TRUE(store.add(full.get()));
  // The object is found under the SHA-1 of its data, which is the id setData gave it.
  EXPECT_TRUE(store.isPresent(tbxSha1Id(std::string("data"))));
}

TEST(GenericAdapter, PropertiesBothWays) {
  GenericPtr o = makeGeneric();
  auto adapter = adapterFor(*o);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->getProps(), (Props{{"binary", ""}, {"name", ""}, {"version", "0"}}));

  const std::string utf8Name = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9D\x84\x9E";
  const std::string binary("\x00\x01\xFF", 3);
  // The name is given in UTF-8 and read back as a wide string.
  ASSERT_TRUE(adapter->setProps({{"binary", binary}, {"name", utf8Name}, {"version", "99"}}));
  EXPECT_EQ(o->getName(), L"Gr\u00FC\u00DFe \U0001D11E");
  EXPECT_EQ(o->getData(), binary);
  EXPECT_EQ(o->getVersion(), 0u);  // "version" is not read
  // (1 << 32) + 5 = 4294967301, which is printed in full with no 32-bit wrap.
  o->setVersion((uint64_t{1} << 32) + 5);
  EXPECT_EQ(adapter->getProps(), (Props{{"binary", binary}, {"name", utf8Name}, {"version", "4294967301"}}));
}

TEST(GenericAdapter, RefusalsAreLoggedAndLeaveTheObjectAsItWas) {
  struct Case {
    const char* what;
    Props props;
    const char* logged;
  } cases[] = {
      {"too much data", {{"binary", patternBytes(Generic::kMaxDataLength + 1)}, {"name", "n"}}, kTooMuch},
      {"name cut inside a sequence", {{"binary", "b"}, {"name", "ab\xE2\x82"}}, "the name is cut inside a UTF-8 sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GenericPtr o = makeGeneric();
    o->setName(L"kept");
    auto adapter = adapterFor(*o);
    LogCapture log;
    // Each refusal returns false and logs exactly one LM_ERROR line carrying the exception text,
    // while the object keeps its empty data and its old name.
    EXPECT_FALSE(adapter->setProps(c.props));
    EXPECT_EQ(log.count(LM_ERROR, std::string(" TBXPropsAdapterForTBXUserGenericDirectoryObject::setProps() "
                                              "exception: ") + c.logged),
              1u);
    EXPECT_EQ(o->getDataLength(), 0u);
    EXPECT_EQ(o->getName(), L"kept");
  }
  GenericPtr full = makeGeneric();
  auto adapter = adapterFor(*full);
  // Data exactly at the bound is taken. The second call below then fails only because data is
  // already set.
  EXPECT_TRUE(adapter->setProps({{"binary", patternBytes(Generic::kMaxDataLength)}}));
  LogCapture log;
  EXPECT_FALSE(adapter->setProps({{"binary", "again"}}));
  EXPECT_TRUE(log.contains("setData() object already set"));

  // Invalid UTF-8 inside the name is not refused: each bad part reads as U+FFFD.
  GenericPtr o = makeGeneric();
  // The literal is split after \xFF because a hex escape would otherwise swallow the following
  // 'b'. The same reason applies to the split before "e" in the UTF-8 name above.
  EXPECT_TRUE(adapterFor(*o)->setProps({{"binary", "b"}, {"name", "a\xFF" "b\xC0\xAF"}}));
  // The lone \xFF becomes one U+FFFD, and the pair \xC0\xAF becomes two.
  EXPECT_EQ(o->getName(), L"a\uFFFDb\uFFFD\uFFFD");
}

TEST(GenericAdapter, FoundByClassNameOnlyForItsClass) {
  // An unknown class and a class with no adapter both give null.
  EXPECT_EQ(tbxCreatePropsAdapter("NoSuchClass"), nullptr);
  EXPECT_EQ(tbxCreatePropsAdapter("TBXOwnedDirectoryObject"), nullptr);
  // An adapter handed an object of another class shows nothing and fills nothing.
  auto other = TBXDirectoryObjectPtr::adopt(new TBXOwnedDirectoryObject());
  auto adapter = tbxCreatePropsAdapter("TBXUserGenericDirectoryObject");
  // Here the adapter is handed an object of a class other than its own.
  adapter->setObject(other.get());
  EXPECT_TRUE(adapter->getProps().empty());
  EXPECT_FALSE(adapter->setProps({{"binary", "x"}}));
}

TEST(GenericExtracter, SizeThenExtraInfoUnchanged) {
  auto extracter = tbxCreateInfoExtracter("TBXUserGenericDirectoryObject");
  ASSERT_TRUE(extracter);
  EXPECT_EQ(extracter->getClassName(), "TBXUserGenericDirectoryObject");
  GenericPtr src = makeGeneric();
  setData(*src, "0123456789");
  src->setName(L"ten bytes");
  extracter->setObject(src.get());
  // The info starts with the data size in bytes.
  EXPECT_EQ(extracter->getInfo(), L"<size>10</size>");
  EXPECT_EQ(extracter->getShortName(), L"ten bytes");
  GenericPtr withInfo = decoded(recordWith(*src, L"n", L"<artist>a & b</artist>"));
  extracter->setObject(withInfo.get());
  // The extra info is appended after the size as it stands, and its & is left unescaped.
  EXPECT_EQ(extracter->getInfo(), L"<size>10</size><artist>a & b</artist>");
}
