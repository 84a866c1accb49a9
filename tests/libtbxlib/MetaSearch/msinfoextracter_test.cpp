/*
 * Checks that tbxCreateInfoExtracter builds the extracter registered as TBXMSInfoExtracterFor
 * followed by the given class name. It returns null, and logs nothing, when nothing is registered
 * under that name or when what is registered there is not an extracter.
 */
#include <gtest/gtest.h>

#include "MetaSearch/msinfoextracter.h"
#include "support/logcapture.h"

// An extracter for a made-up object class, registered like the real ones.
class TBXMSInfoExtracterForTestObject : public TBXMSInfoExtracterAdpater {
  POM_DECLARE(TBXMSInfoExtracterForTestObject)
  void setObject(TBXBaseDirectoryObject* object) override { object_ = object; }
  std::string getClassName() const override { return "TestObject"; }
  std::wstring getShortName() const override { return object_ ? L"set" : L"unset"; }
  std::wstring getInfo() const override { return L"<size>42</size>"; }

 private:
  TBXBaseDirectoryObject* object_ = nullptr;
};

// Registered under an extracter's name but not an extracter.
class TBXMSInfoExtracterForNotAnExtracter : public pomCoreObject {
  POM_DECLARE(TBXMSInfoExtracterForNotAnExtracter)
};

// Both test classes register in the same extracters directory the factory searches, so the lookups
// below reach them.
POM_IMPLEMENT(TBXMSInfoExtracterForTestObject, "/tamberix/do/extracters", pooled)
POM_IMPLEMENT(TBXMSInfoExtracterForNotAnExtracter, "/tamberix/do/extracters", new)

namespace {

TEST(InfoExtracter, CreatedByTheDescribedClassName) {
  auto extracter = tbxCreateInfoExtracter("TestObject");
  ASSERT_NE(extracter, nullptr);
  EXPECT_EQ(extracter->getClassName(), "TestObject");
  EXPECT_EQ(extracter->getShortName(), L"unset");
  // The test extracter only stores the pointer and never reads through it, so any non-null pointer
  // flips its short name.
  extracter->setObject(reinterpret_cast<TBXBaseDirectoryObject*>(extracter.get()));
  EXPECT_EQ(extracter->getShortName(), L"set");
  EXPECT_EQ(extracter->getInfo(), L"<size>42</size>");
}

TEST(InfoExtracter, NullWithoutAnExtracterAndNothingLogged) {
  tbxtest::LogCapture log;
  EXPECT_EQ(tbxCreateInfoExtracter("NoSuchDirectoryObject"), nullptr);
  EXPECT_EQ(tbxCreateInfoExtracter("NotAnExtracter"), nullptr);
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
