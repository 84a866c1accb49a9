/*
 * Makes a certificate hierarchy with the openssl command: the constructor writes a config with ca
 * and leaf extension sections, and makeRoot and issue copy a DER key fixture into the scratch
 * directory and run openssl on it, each certificate taking the next serial. certifiedTestCAs
 * builds one shared set on first use, and CertifiedNodeFixture starts nodes trusting its root,
 * publishing and reading back objects certified under it.
 */
#include "support/testca.h"

#include <stdexcept>

#include "dirobjects.h"
#include "objectstore.h"
#include "tamberixnode.h"
#include "tbxutil.h"

namespace tbxtest {

namespace {

void run(const std::string& command) {
  // Standard error is folded into the output, so a failing command's message ends up in the
  // exception text.
  const CommandResult r = runCommand(command + " 2>&1");
  if (r.status != 0) throw std::runtime_error(command + "\n" + r.out);
}

// Widens byte by byte, so only ASCII text comes out unchanged.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

TestCA::TestCA() {
  // The empty dn section lets -subj give the whole name; ca marks a certificate-signing CA, leaf a
  // signature-only end certificate that names its issuer's key.
  const std::string text =
      "[req]\ndistinguished_name = dn\n[dn]\n"
      "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier = hash\n"
      "[leaf]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
      "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
  writeFile(config(), std::vector<uint8_t>(text.begin(), text.end()));
}

void TestCA::makeRoot(const std::string& name, const std::string& subject, const std::string& key) {
  writeFile(keyFile(name), readFile(fixture("rsa/" + key)));
  // Serials count up from 1 across roots and issued certificates, so no two certificates of one
  // TestCA share a serial.
  run("openssl req -config " + shellQuote(config()) + " -x509 -new -key " +
      shellQuote(keyFile(name)) + " -keyform DER -subj " + shellQuote(subject) +
      " -days 30 -set_serial " + std::to_string(++serial_) + " -extensions ca -out " +
      shellQuote(pem(name)));
}

void TestCA::issue(const std::string& name, const std::string& subject, const std::string& issuer,
                   const std::string& key, bool ca) {
  writeFile(keyFile(name), readFile(fixture("rsa/" + key)));
  const std::string csr = dir_.file(name + ".csr");
  run("openssl req -config " + shellQuote(config()) + " -new -key " + shellQuote(keyFile(name)) +
      " -keyform DER -subj " + shellQuote(subject) + " -out " + shellQuote(csr));
  // Signs the request with the issuer's certificate and key, which an earlier makeRoot or issue
  // must have made.
  run("openssl x509 -req -in " + shellQuote(csr) + " -CA " + shellQuote(pem(issuer)) +
      " -CAkey " + shellQuote(keyFile(issuer)) + " -CAkeyform DER -set_serial " +
      std::to_string(++serial_) + " -days 30 -extfile " + shellQuote(config()) + " -extensions " +
      (ca ? "ca" : "leaf") + " -out " + shellQuote(pem(name)));
}

std::wstring TestCA::widePem(const std::string& name) const { return wide(pem(name)); }

std::string TestCA::keyFile(const std::string& name) const { return dir_.file(name + ".key"); }

std::wstring TestCA::wideKeyFile(const std::string& name) const { return wide(keyFile(name)); }

TestCA& certifiedTestCAs() {
  // Destroyed at exit, which removes the scratch directory.
  static TestCA made;
  // The lambda runs only on the first call, so openssl runs once per process; each issuer is made
  // before the certificates it signs.
  static const bool filled = [] {
    made.makeRoot("root", "/O=Tamberix Test/CN=Test Root", "secret2048.key");
    made.issue("pub", "/O=Tamberix Test/CN=Publisher", "root", "secret1024.key");
    made.issue("twin", "/O=Tamberix Test/CN=Publisher", "root", "secret4096.key");
    made.issue("nocn", "/O=Tamberix Test/OU=No Name", "root", "secret1024.key");
    made.issue("subca", "/O=Tamberix Test/CN=Sub CA", "root", "secret4096-3.key", true);
    made.issue("subleaf", "/O=Tamberix Test/CN=Sub Leaf", "subca", "secret1024.key");
    made.makeRoot("otherRoot", "/CN=Other Root", "secret4096-2.key");
    made.issue("stranger", "/O=Tamberix Test/CN=Publisher", "otherRoot", "secret1024.key");
    return true;
  }();
  (void)filled;
  return made;
}

void CertifiedNodeFixture::startCertifiedNode(bool joined) {
  setup.options.rootCAFile = certs().widePem("root");
  setup.options.startJoined = joined;
  startNode(true);
}

TBXX509Cert CertifiedNodeFixture::cert(const std::string& name) {
  return TBXX509Cert(certs().widePem(name));
}

TBXRSASecretKey CertifiedNodeFixture::key(const std::string& name) {
  return TBXRSASecretKey(certs().wideKeyFile(name));
}

TBXDirectoryObjectPtr CertifiedNodeFixture::idList(std::initializer_list<uint8_t> fills) {
  auto list = TBXDirectoryObjectPtr::adopt(new TBXOBJIDListDirectoryObject());
  for (uint8_t b : fills) {
    TBXOBJID id;
    // Each id has every byte set to b.
    for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = b;
    static_cast<TBXOBJIDListDirectoryObject*>(list.get())->add(id);
  }
  return list;
}

bool CertifiedNodeFixture::publish(const std::string& name, TBXDirectoryObjectPtr& object,
                                   const std::string& certName, const std::string& keyName) {
  // Stamps the object with the fixture's clock before the node publishes it.
  object->setClock(clock);
  return node->publishCertifiedObject(name, object.get(), cert(certName), key(keyName));
}

TBXDirectoryObjectPtr CertifiedNodeFixture::stored(const std::string& name,
                                                   const std::string& certName) {
  // The id is derived from the certificate and the name, so the lookup needs no id returned by
  // publishing.
  return store().get(tbxCertifiedObjectId(cert(certName), name));
}

}  // namespace tbxtest
