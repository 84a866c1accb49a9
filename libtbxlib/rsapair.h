// The node key pair: the private key file in the private data directory, its
// public half and the node id derived from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cryptokeys.h"
#include "objid.h"

// One object serves wherever a TBXSecretKey or a TBXPublicKey is expected.
// Both bases name getKey and getKeySize: pick one with secretKey() or
// publicKey().
class TBXRSAPair : public TBXRSASecretKey, public TBXRSAPublicKey {
 public:
  // Runs generatePrivateData; its exceptions leave the constructor.
  TBXRSAPair(const std::wstring& keyDir, uint32_t keyBits, const std::wstring& keyFileName);
  // A pair held in memory only, from the bytes of a node key file (a PKCS#8
  // private key in DER); nothing is read or written on disk. Bytes that hold
  // no usable key raise std::invalid_argument.
  explicit TBXRSAPair(const std::vector<uint8_t>& keyFileBytes);
  TBXRSAPair(const TBXRSAPair&) = delete;
  TBXRSAPair& operator=(const TBXRSAPair&) = delete;

  // Loads the key file, or makes a key of keyBits bits and saves it
  // crash-safe (mode 0600, directory 0700) when there is none or it is empty;
  // a stored key shorter than keyBits is replaced, a longer one kept. A file
  // that holds no usable key, cannot be read, or a new key that cannot be
  // saved raises std::invalid_argument("RSAKey: stream not found") and leaves
  // the file as it was.
  bool generatePrivateData();

  // SHA-1 of the public key's DER text.
  const TBXOBJID& getObjId() const { return cachedNodeId; }

  // keyDir + "/" + keyFileName.
  std::wstring getDERSecretFile() const;
  // keyDir + "/self.cer".
  std::wstring getCertFile() const;
  // Writes the node's self-signed certificate (common name "Quenbry") to
  // getCertFile(); false when it could not be written.
  bool generateSelfSignedCert();

  const TBXRSASecretKey& secretKey() const { return *this; }
  const TBXRSAPublicKey& publicKey() const { return *this; }

 private:
  bool setUpPrivateData(bool replaceStoredKey);

  std::wstring keyDir;
  uint32_t keyBits;
  std::wstring keyFileName;
  TBXOBJID cachedNodeId;
};
