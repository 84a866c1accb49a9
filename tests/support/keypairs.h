// Node key pairs made from the key fixtures, without generating keys.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "rsapair.h"

namespace tbxtest {

// The pair whose secret key is tests/fixtures/rsa/secret<bits>.key.
std::unique_ptr<TBXRSAPair> fixtureKeyPair(unsigned bits);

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
