// Node key pairs made from the key fixtures, without generating keys.
#pragma once

#include <memory>

#include "rsapair.h"

namespace tbxtest {

// The pair whose secret key is tests/fixtures/rsa/secret<bits>.key.
std::unique_ptr<TBXRSAPair> fixtureKeyPair(unsigned bits);

}  // namespace tbxtest
