/*
 * Builds key pairs from RSA fixture files: five 4096-bit keys are read once into a static pool,
 * and each pooledKey call makes a new pair from one of them.
 */
#include "keypool.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "rsapair.h"

namespace tbxsim {

namespace {
// Reads the whole file as raw bytes; a missing file throws rather than yielding an empty key.
std::vector<uint8_t> fixtureKey(const std::string& name) {
  std::ifstream file(std::string(TBX_FIXTURES_DIR) + "/rsa/" + name, std::ios::binary);
  if (!file) throw std::runtime_error("missing key fixture " + name);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

const std::vector<std::vector<uint8_t>>& pool() {
  static const std::vector<std::vector<uint8_t>> keys = [] {
    std::vector<std::vector<uint8_t>> out;
    for (const char* name : {"secret4096.key", "secret4096-2.key", "secret4096-3.key",
                             "secret4096-4.key", "secret4096-5.key"}) {
      out.push_back(fixtureKey(name));
    }
    return out;
  }();
  return keys;
}
}  // namespace

size_t pooledKeyCount() { return pool().size(); }

std::unique_ptr<TBXRSAPair> pooledKey(size_t i) {
  // at() throws std::out_of_range for i of five or more.
  return std::make_unique<TBXRSAPair>(pool().at(i));
}

const TBXRSAPair& signingKey() {
  static const TBXRSAPair pair(fixtureKey("secret1024.key"));
  return pair;
}

}  // namespace tbxsim
