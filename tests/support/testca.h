// Certificates made with the openssl command in a scratch directory, whose
// keys are the RSA key fixtures (so that the node's key classes can sign with
// a certificate's key): roots, CAs under them and publishers' certificates.
#pragma once

#include <initializer_list>
#include <string>

#include "cert.h"
#include "cryptokeys.h"
#include "dirobject.h"
#include "support/nodes.h"
#include "support/testutil.h"

namespace tbxtest {

class TestCA {
 public:
  TestCA();

  // A self-signed CA certificate `name` for the key fixture `key` (a file
  // name under fixtures/rsa, such as "secret2048.key").
  void makeRoot(const std::string& name, const std::string& subject, const std::string& key);
  // A certificate `name` for the key fixture `key`, issued by `issuer`; a CA
  // certificate when ca is set.
  void issue(const std::string& name, const std::string& subject, const std::string& issuer,
             const std::string& key, bool ca = false);

  std::string pem(const std::string& name) const { return dir_.file(name + ".pem"); }
  std::wstring widePem(const std::string& name) const;
  // The key file of a certificate, in the node's key file format.
  std::string keyFile(const std::string& name) const;
  std::wstring wideKeyFile(const std::string& name) const;

 private:
  std::string config() const { return dir_.file("openssl.cnf"); }

  TempDir dir_;
  int serial_ = 0;
};

// One set made once per process (making them runs openssl):
//   "root"      the root CA (CN "Test Root"), for the node's root CA option;
//   "pub"       a publisher under it (CN "Publisher");
//   "twin"      another publisher under it with the same CN and another key;
//   "nocn"      a publisher under it without a CN;
//   "subca"     a CA under it (CN "Sub CA"), and "subleaf" a publisher under that;
//   "otherRoot" a root the node does not trust, and "stranger" under it (CN
//               "Publisher").
TestCA& certifiedTestCAs();

// A running node (on the fixture's manual clock) that trusts "root" of
// certifiedTestCAs(), joined unless the test says otherwise, with helpers to
// publish and look up certified objects.
class CertifiedNodeFixture : public NodeFixture {
 protected:
  void SetUp() override { startCertifiedNode(true); }
  void startCertifiedNode(bool joined);

  static TestCA& certs() { return certifiedTestCAs(); }
  static TBXX509Cert cert(const std::string& name);
  static TBXRSASecretKey key(const std::string& name);
  // A fresh id list holding the ids whose bytes are all b, for each b.
  static TBXDirectoryObjectPtr idList(std::initializer_list<uint8_t> fills);

  // Publishes the object under the certificate `certName`, signed with the
  // key of `keyName`.
  bool publish(const std::string& name, TBXDirectoryObjectPtr& object, const std::string& certName,
               const std::string& keyName);
  // The stored certified object `name` of `certName`, empty when none.
  TBXDirectoryObjectPtr stored(const std::string& name, const std::string& certName);
};

}  // namespace tbxtest
