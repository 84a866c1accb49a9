// The registration query and the host-address look-up, without any server.
#include <gtest/gtest.h>

#include "oob.h"
#include "support/dorecords.h"

namespace {

using tbxtest::idOf;

TEST(OOBQuery, KeysInOrderEveryValueEncoded) {
  TBXOOBIdentity self{idOf("00112233445566778899aabbccddeeff01234567"), 4100, "127.0.0.1",
                      "Tamberix 2.1 (a&b=c#d?e/f)"};
  EXPECT_EQ(tbxOOBQuery(self, false),
            "?nid=00112233445566778899AABBCCDDEEFF01234567&np=4100&nip=127.0.0.1"
            "&libid=Tamberix%202.1%20%28a%26b%3Dc%23d%3Fe%2Ff%29&version=4");
  EXPECT_EQ(tbxOOBQuery(self, true),
            "?nid=00112233445566778899AABBCCDDEEFF01234567&np=4100&nip=127.0.0.1"
            "&libid=Tamberix%202.1%20%28a%26b%3Dc%23d%3Fe%2Ff%29&version=4&fwclose=1");
}

TEST(OOBQuery, BadAddressTravelsEncoded) {
  TBXOOBIdentity self{idOf("00112233445566778899AABBCCDDEEFF01234567"), 1, kTBXBadIp, ""};
  EXPECT_EQ(tbxOOBQuery(self, false),
            "?nid=00112233445566778899AABBCCDDEEFF01234567&np=1&nip=%23badip%23&libid=&version=4");
}

// Only numeric names here: the resolver answers them without asking DNS.
TEST(HostIPv4, AddressAtIndexOrBadIp) {
  EXPECT_EQ(tbxHostIPv4("127.0.0.1", 0), "127.0.0.1");
  EXPECT_EQ(tbxHostIPv4("127.1.2.3", 0), "127.1.2.3");
  EXPECT_EQ(tbxHostIPv4("127.0.0.1", 1), kTBXBadIp);
  EXPECT_EQ(tbxHostIPv4("127.0.0.1", -1), kTBXBadIp);
  EXPECT_EQ(tbxHostIPv4("", 0), kTBXBadIp);
  EXPECT_EQ(tbxHostIPv4("::1", 0), kTBXBadIp);  // no IPv4 address
}

}  // namespace
