#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

#include "ipv4.h"
#include "objid.h"

namespace {

TBXOBJID sequential() {
  TBXOBJID id;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = uint8_t(i);
  return id;
}

TEST(ObjId, NullAndDefault) {
  EXPECT_EQ(TBXOBJID(), TBXOBJID::Null);
  EXPECT_EQ(TBXOBJID::Null.toString(), std::string(40, 'F'));
  EXPECT_TRUE(TBXOBJID().isNull());
}

TEST(ObjId, TextForm) {
  TBXOBJID id = sequential();
  EXPECT_EQ(id.toString(), "000102030405060708090A0B0C0D0E0F10111213");
  TBXOBJID back;
  EXPECT_TRUE(back.fromString("000102030405060708090a0b0c0d0e0f10111213"));
  EXPECT_EQ(back, id);

  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {Case{"39 chars", std::string(39, 'A')}, Case{"41 chars", std::string(41, 'A')},
                        Case{"not hex", "G00102030405060708090A0B0C0D0E0F10111213"}, Case{"empty", ""}}) {
    TBXOBJID unchanged = id;
    EXPECT_FALSE(unchanged.fromString(c.text)) << c.name;
    EXPECT_EQ(unchanged, id) << c.name;
  }

  std::ostringstream os;
  os << std::hex << std::showbase;
  auto flags = os.flags();
  os << id;
  EXPECT_EQ(os.str(), id.toString());
  EXPECT_EQ(os.flags(), flags);
}

TEST(ObjId, OrderIsUnsignedBytewise) {
  TBXOBJID a, b;
  a[0] = 0x7F;
  b[0] = 0x80;
  EXPECT_LT(a, b);
  EXPECT_FALSE(b < a);
  TBXOBJID c = a;
  c[19] = 0;
  EXPECT_LT(c, a);
  EXPECT_NE(c, a);
}

TEST(ObjId, HashIsBytes16To19LittleEndian) {
  TBXOBJID id = sequential();
  id[16] = 1;
  id[17] = 2;
  id[18] = 3;
  id[19] = 4;
  EXPECT_EQ(id.hash(), 0x04030201u);
  EXPECT_EQ(std::hash<TBXOBJID>()(id), 0x04030201u);
  EXPECT_EQ(TBXOBJIDHash()(&id), 0x04030201u);
  std::unordered_set<TBXOBJID> set = {id, TBXOBJID::Null, id};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ObjId, ShiftLeftRotatesWholeBytes) {
  TBXOBJID id = sequential();
  TBXOBJID one = id.shiftLeft(1);
  EXPECT_EQ(one.toString(), "0102030405060708090A0B0C0D0E0F1011121300");
  EXPECT_EQ(id.shiftLeft(0), id);
  EXPECT_EQ(id.shiftLeft(20), id);
  EXPECT_EQ(id.shiftLeft(1).shiftLeft(2), id.shiftLeft(3));
}

TEST(IPv4, DottedQuadAndHostsFile) {
  TBXIPv4 a("192.168.1.2", 80);
  EXPECT_EQ(a.address, 0xC0A80102u);
  EXPECT_EQ(a.port, 80);
  EXPECT_EQ(a.addressText(), "192.168.1.2");
  // Answered from the hosts file: no query leaves the machine.
  TBXIPv4 b("localhost", 1);
  EXPECT_EQ(b.address, 0x7F000001u);
  EXPECT_FALSE(TBXIPv4().hasAddress());
}

}  // namespace
