// RSA-4096 signing and verification rates, on one thread and on four at once
// (signers share nothing but their per-thread random sources).
#include <benchmark/benchmark.h>

#include <string>

#include "cryptokeys.h"

namespace {

const TBXRSASecretKey& nodeKey() {
  static const std::string path = std::string(TBX_FIXTURES_DIR) + "/rsa/secret4096.key";
  static const TBXRSASecretKey key(std::wstring(path.begin(), path.end()));
  return key;
}

const TBXRSAPublicKey& nodePublicKey() {
  static const TBXRSAPublicKey pub(nodeKey());
  return pub;
}

// About what a hop authentication value signs: a DER public key and an id.
const std::string& message() {
  static const std::string text(550, 'm');
  return text;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void BM_Rsa4096Sign(benchmark::State& state) {
  const TBXRSASecretKey& key = nodeKey();
  for (auto _ : state) {
    std::string sig;
    uint32_t len = 0;
    if (!key.signWithPrivateKey(bytes(message()), static_cast<uint32_t>(message().size()), sig, len)) {
      state.SkipWithError("signing failed");
      break;
    }
    benchmark::DoNotOptimize(sig.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Rsa4096Verify(benchmark::State& state) {
  const TBXRSAPublicKey& pub = nodePublicKey();
  std::string sig;
  uint32_t len = 0;
  nodeKey().signWithPrivateKey(bytes(message()), static_cast<uint32_t>(message().size()), sig, len);
  for (auto _ : state) {
    if (!pub.verifyWithPublicKey(bytes(message()), static_cast<uint32_t>(message().size()),
                                 bytes(sig), len)) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Rsa4096Sign)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Rsa4096Verify)->Threads(1)->Threads(4)->UseRealTime();
