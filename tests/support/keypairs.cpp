#include "support/keypairs.h"

#include <string>

#include "support/testutil.h"

namespace tbxtest {

std::string fixtureKeyFile(unsigned bits, unsigned variant) {
  const std::string suffix = variant == 0 ? "" : "-" + std::to_string(variant);
  return fixture("rsa/secret" + std::to_string(bits) + suffix + ".key");
}

std::unique_ptr<TBXRSAPair> fixtureKeyPair(unsigned bits, unsigned variant) {
  TempDir dir;  // the pair reads its key at construction and keeps only the path
  writeFile(dir.file("secret.key"), readFile(fixtureKeyFile(bits, variant)));
  const std::wstring wdir(dir.path().begin(), dir.path().end());
  return std::make_unique<TBXRSAPair>(wdir, bits, L"secret.key");
}

TBXRSAPair* TwoKeyPairs::pairA = nullptr;
TBXRSAPair* TwoKeyPairs::pairB = nullptr;

void TwoKeyPairs::SetUpTestSuite() {
  pairA = fixtureKeyPair(1024).release();
  pairB = fixtureKeyPair(2048).release();
}

void TwoKeyPairs::TearDownTestSuite() {
  delete pairA;
  delete pairB;
  pairA = pairB = nullptr;
}

}  // namespace tbxtest
