// Node key pairs made from the key fixtures, without generating keys.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rsapair.h"

namespace tbxtest {

// The fixture file of a key: tests/fixtures/rsa/secret<bits>.key, or for a
// variant (2 to 64, 4096 bits only) secret<bits>-<variant>.key.
std::string fixtureKeyFile(unsigned bits, unsigned variant = 0);
// The pair whose secret key is that fixture.
std::unique_ptr<TBXRSAPair> fixtureKeyPair(unsigned bits, unsigned variant = 0);

// A suite whose tests share two pairs, loaded once: pairA of 1024 bits and
// pairB of 2048 bits.
class TwoKeyPairs : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static TBXRSAPair* pairA;
  static TBXRSAPair* pairB;
};

}  // namespace tbxtest
