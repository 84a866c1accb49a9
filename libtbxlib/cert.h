// X.509 certificates (the root CA, publishers' certificates, the node's own
// self-signed one) and the store of trusted CA certificates.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cryptokeys.h"

class TBXX509Cert {
 public:
  // Loads the first PEM certificate of the file (path narrowed through the
  // low 8 bits of each character); throws std::invalid_argument
  // "TBXX509Cert: bad cert file" when there is none.
  explicit TBXX509Cert(const std::wstring& path);
  // Wraps a certificate that the caller keeps owning and outliving this.
  explicit TBXX509Cert(X509* x509);
  ~TBXX509Cert();
  TBXX509Cert(const TBXX509Cert&) = delete;
  TBXX509Cert& operator=(const TBXX509Cert&) = delete;

  // The certificate's key as DER SubjectPublicKeyInfo.
  const TBXPublicKey& getPublicKey() const { return publicKey; }
  // One-line names: "/" short name "=" value for each attribute in order, at
  // most 255 characters. Display text only: values are not escaped.
  std::string getSubjectDN() const;
  std::string getIssuerDN() const;
  // The value of the subject's single CN entry. Empty when there is none, or
  // when it is not usable as a name (more than one CN, or one holding "/",
  // NUL or a byte outside printable ASCII): the store refuses such
  // certificates.
  std::string getSubjectCN() const;

  X509* getX509() const { return cert; }

  // Writes a self-signed certificate (v3, serial 0, valid from 3650 days ago
  // to 3650 days ahead, subject and issuer O=KorvantelNetwork, OU=Nodes,
  // OU=Public, CN=commonName, SHA-256 signature) for the secret key's public
  // half to the file as PEM, crash-safe. False when any step fails.
  static bool generateSelfSignedCert(const std::wstring& path, const TBXRSASecretKey& secretKey,
                                     const std::string& commonName);

 private:
  X509* cert = nullptr;
  TBXRSAPublicKey publicKey;
  bool owned = false;
};

// Trusted CA certificates. Trust comes only from what was added here, never
// from the platform's default CA locations.
class TBXX509CertStore {
 public:
  TBXX509CertStore() = default;
  ~TBXX509CertStore();
  TBXX509CertStore(const TBXX509CertStore&) = delete;
  TBXX509CertStore& operator=(const TBXX509CertStore&) = delete;

  // Loads the certificate file and adds it; the loader's invalid_argument
  // passes through and nothing is added then.
  bool addCert(const std::wstring& path);
  // True when the certificate chains to a held certificate and its subject
  // has at most one CN, a usable one (see TBXX509Cert::getSubjectCN).
  bool verify(const TBXX509Cert& certificate);
  size_t size();
  void clear();

 private:
  std::vector<std::unique_ptr<TBXX509Cert>> certs;
  std::recursive_mutex lock;
};
