/*
 * Checks that EasyFileSink reports what its TBXFSSink gives it and owns that sink. The servant
 * takes the sink by unique_ptr and deletes it when the servant is destroyed, which WatchedSink
 * records in a flag the caller holds.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Impls/easyfileshare2.h"
#include "corbatext.h"
#include "support/fsservice.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

// A sink that tells when it is deleted and reports fixed values.
class WatchedSink : public CountingSink {
 public:
  explicit WatchedSink(bool& deleted) : CountingSink(TBXOBJID::Null), deleted_(deleted) {}
  ~WatchedSink() override { deleted_ = true; }
  float getPercentComplete() override { return 42.5f; }
  // 0x123456789 needs more than 32 bits, so the size must pass through as a 64-bit value.
  uint64_t getSize() const override { return 0x123456789ull; }
  // U+1F600 lies above the basic plane, so getName must carry it through a surrogate pair and back
  // unchanged.
  std::wstring getTbxName() const override { return std::wstring(L"clip ") + wchar_t(0x1F600) + L".ogv"; }
  std::wstring getTbxMetaData() const override { return L"<length>12</length>"; }

 private:
  bool& deleted_;
};

TEST(EasyFileSinkTest, ReadsItsSinkAndDeletesItWhenItGoes) {
  bool deleted = false;
  {
    auto sink = std::make_unique<WatchedSink>(deleted);
    sink->setStatus(TBXFSSink::SINK_PAUSED);
    EasyFileSink servant(std::move(sink));
    EXPECT_EQ(servant.getStatus(), KorvantelEasy::EasyFileSink::SINK_PAUSED);
    EXPECT_EQ(servant.getPercentComplete(), 42.5f);
    EXPECT_TRUE(servant.ended());
    EXPECT_EQ(servant.getSize(), 0x123456789ull);
    CORBA::WString_var name = servant.getName();
    EXPECT_EQ(fromCorbaWString(name.in()), std::wstring(L"clip ") + wchar_t(0x1F600) + L".ogv");
    CORBA::WString_var meta = servant.getMetaData();
    EXPECT_EQ(corbaWStringToUtf8(meta.in()), "<length>12</length>");
    EXPECT_FALSE(deleted);
  }
  EXPECT_TRUE(deleted);
}

}  // namespace
