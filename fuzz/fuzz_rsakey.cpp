// Peer public keys arrive from the network (hop authentication, signed
// chunks, directory objects); secret key files come from disk. Neither may
// crash the decoder, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "cryptokeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t n = static_cast<uint32_t>(size);
  TBXRSAPublicKey pub;
  pub.setPubKey(data, n);
  try {
    if (pub.getBitCount() <= 16384) {
      const std::string sig((pub.getBitCount() + 7) / 8, '\x01');
      pub.verifyWithPublicKey(data, n, reinterpret_cast<const uint8_t*>(sig.data()),
                              static_cast<uint32_t>(sig.size()));
    }
  } catch (const std::exception&) {
  }
  TBXRSASecretKey secret;
  try {
    secret.loadFrom(data, n);
  } catch (const std::exception&) {
  }
  return 0;
}
