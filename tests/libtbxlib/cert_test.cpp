/*
 * Tests the X.509 wrappers TBXX509Cert and TBXX509CertStore, and the self-signed certificate of an
 * RSA pair, checking them against the openssl command. The Certs fixture writes an openssl config
 * with "ca" and "leaf" extension sections into a scratch directory. makeRoot and issue then create
 * keys, requests and signed certificates there. opensslTrusts asks openssl verify for a reference
 * verdict with exactly the chosen trusted bundle. The tests compare the store's verdicts, names,
 * common names and public keys with that verdict and with openssl's own output.
 */
#include "cert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "rsapair.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using tbxtest::runCommand;
using tbxtest::shellQuote;

namespace {

// Widens each byte to one wide character, so a path built from plain ASCII names is the same in
// both forms.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Copies the key's raw bytes so that two keys compare by content; PublicKeyIsTheCertificatesKey
// shows these match the DER public key that openssl pkey prints.
std::vector<uint8_t> keyBytes(const TBXPublicKey& k) {
  return {k.getKey(), k.getKey() + k.getKeySize()};
}

// One PEM object (PEM_read_X509, PEM_read_PrivateKey ...) from a file.
template <class T>
T* readPem(const std::string& path, T* (*read)(FILE*, T**, pem_password_cb*, void*)) {
  FILE* f = std::fopen(path.c_str(), "r");
  // An unreadable file yields nullptr; otherwise the caller owns the returned object and must free
  // it.
  if (!f) return nullptr;
  T* v = read(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return v;
}

void run(const std::string& command) {
  // Stderr is merged into the output so a failing command's message shows in the assertion; as a
  // fatal assertion in a helper, it ends only this function, and the calling test goes on.
  auto r = runCommand(command + " 2>&1");
  ASSERT_EQ(r.status, 0) << command << "\n" << r.out;
}

// Certificates made with the openssl command in a scratch directory.
class Certs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dn section is empty because every subject is given with -subj; "ca" makes an issuer
    // allowed to sign certificates, and "leaf" makes an end certificate whose authority key id
    // names its issuer's key.
    tbxtest::writeFile(cfg(), bytes("[req]\n"
                                    "distinguished_name = dn\n"
                                    "[dn]\n"
                                    "[ca]\n"
                                    "basicConstraints = critical,CA:TRUE\n"
                                    "keyUsage = critical,keyCertSign,cRLSign\n"
                                    "subjectKeyIdentifier = hash\n"
                                    "[leaf]\n"
                                    "basicConstraints = critical,CA:FALSE\n"
                                    "keyUsage = critical,digitalSignature\n"
                                    "subjectKeyIdentifier = hash\n"
                                    "authorityKeyIdentifier = keyid\n"));
  }

  static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
  std::string cfg() const { return dir.file("openssl.cnf"); }
  std::string pem(const std::string& name) const { return dir.file(name + ".pem"); }
  std::string key(const std::string& name) const { return dir.file(name + ".key"); }

  void makeKey(const std::string& name) {
    // Fixture certificates use P-256 EC keys; only the self-signed node certificate comes from an
    // RSA key.
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
        shellQuote(key(name)));
  }

  // A self-signed CA certificate.
  void makeRoot(const std::string& name, const std::string& subject) {
    makeKey(name);
    // Every root gets serial 1, so "root" and the impostor "fake" share serial and subject and
    // differ only in key.
    run("openssl req -config " + shellQuote(cfg()) + " -x509 -new -key " + shellQuote(key(name)) +
        " -subj " + shellQuote(subject) + " -days 30 -set_serial 1 -extensions ca -out " +
        shellQuote(pem(name)));
  }

  // A certificate issued by `issuer`; extensions "ca" or "leaf".
  void issue(const std::string& name, const std::string& subject, const std::string& issuer,
             const std::string& extensions = "leaf") {
    makeKey(name);
    const std::string csr = dir.file(name + ".csr");
    run("openssl req -config " + shellQuote(cfg()) + " -utf8 -new -key " + shellQuote(key(name)) +
        " -subj " + shellQuote(subject) + " -out " + shellQuote(csr));
    // issue numbers certificates 2, 3, ... through ++serial, signs with the issuer's certificate
    // and key, and picks the extension section so that intermediates get CA:TRUE.
    run("openssl x509 -req -in " + shellQuote(csr) + " -CA " + shellQuote(pem(issuer)) +
        " -CAkey " + shellQuote(key(issuer)) + " -set_serial " + std::to_string(++serial) +
        " -days 30 -extfile " + shellQuote(cfg()) + " -extensions " + extensions + " -out " +
        shellQuote(pem(name)));
  }

  // The openssl command's verdict with exactly these trusted certificates.
  bool opensslTrusts(const std::string& name, const std::vector<std::string>& trusted) {
    // The bundle is rewritten on each call to hold exactly the named certificates, and -no-CApath
    // and -no-CAstore keep openssl's default locations out of the verdict.
    std::string bundle = dir.file("bundle.pem");
    std::string all;
    for (const auto& t : trusted) {
      auto b = tbxtest::readFile(pem(t));
      all.append(b.begin(), b.end());
    }
    tbxtest::writeFile(bundle, bytes(all));
    return runCommand("openssl verify -no-CApath -no-CAstore -CAfile " + shellQuote(bundle) + " " +
                      shellQuote(pem(name)) + " >/dev/null 2>&1")
               .status == 0;
  }

  tbxtest::TempDir dir;
  int serial = 1;
};

}  // namespace

TEST_F(Certs, SelfSignedNodeCertificate) {
  const std::string data = dir.file("tbx_data");
  ASSERT_TRUE(fs::create_directory(data));
  tbxtest::writeFile(data + "/secret.key",
                     tbxtest::readFile(tbxtest::fixture("rsa/secret4096.key")));
  // The fixture key is copied into a fresh data directory, and the pair is opened there with size
  // 4096 and that key file name.
  TBXRSAPair pair(wide(data), 4096, L"secret.key");
  ASSERT_TRUE(pair.generateSelfSignedCert());
  const std::string file = data + "/self.cer";
  ASSERT_EQ(pair.getCertFile(), wide(file));
  // Generation leaves self.cer in place and no self.cer.tmp behind.
  EXPECT_FALSE(fs::exists(file + ".tmp"));

  TBXX509Cert cert(pair.getCertFile());
  const std::string name = "/O=KorvantelNetwork/OU=Nodes/OU=Public/CN=Quenbry";
  EXPECT_EQ(cert.getSubjectDN(), name);
  EXPECT_EQ(cert.getIssuerDN(), name);
  EXPECT_EQ(cert.getSubjectCN(), "Quenbry");
  EXPECT_EQ(keyBytes(cert.getPublicKey()), keyBytes(pair.publicKey()));

  auto text = runCommand("openssl x509 -in " + shellQuote(file) + " -noout -text");
  ASSERT_EQ(text.status, 0);
  // openssl's text dump must show version 3, serial 0 and an RSA SHA-256 signature, and the next
  // check shows there is no extensions section at all.
  for (const char* expected : {"Version: 3 (0x2)", "Serial Number: 0 (0x0)",
                               "Signature Algorithm: sha256WithRSAEncryption"}) {
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
  }
  EXPECT_EQ(text.out.find("X509v3 extensions"), std::string::npos);
  // The self-signature holds for an implementation of its own.
  EXPECT_EQ(runCommand("openssl verify -no-CApath -no-CAstore -CAfile " + shellQuote(file) + " " +
                       shellQuote(file))
                .status,
            0);

  // Both validity bounds are measured from now, since ASN1_TIME_diff takes nullptr as the current
  // time: notBefore about 3650 days back and notAfter about 3650 ahead, with one day of slack.
  for (auto [when, expectedDays] :
       {std::pair{X509_get0_notBefore(cert.getX509()), -3650},
        std::pair{X509_get0_notAfter(cert.getX509()), 3650}}) {
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, when), 1);
    EXPECT_NEAR(days, expectedDays, 1);
  }
}

TEST_F(Certs, SelfSignedCertificateFailuresAreReported) {
  const std::string keyFile = tbxtest::fixture("rsa/secret1024.key");
  TBXRSASecretKey secret(wide(keyFile));
  EXPECT_TRUE(TBXX509Cert::generateSelfSignedCert(wide(dir.file("ok.cer")), secret, "Quenbry"));
  // Writing into a directory that does not exist makes generation return false.
  EXPECT_FALSE(
      TBXX509Cert::generateSelfSignedCert(wide(dir.file("missing/self.cer")), secret, "Quenbry"));
  // A common name is at most 64 characters.
  EXPECT_FALSE(TBXX509Cert::generateSelfSignedCert(wide(dir.file("long.cer")), secret,
                                                   std::string(65, 'x')));
  // The refused 65-character name leaves no file behind.
  EXPECT_FALSE(fs::exists(dir.file("long.cer")));
  TBXRSASecretKey empty;
  // A default-constructed secret key makes generation fail.
  EXPECT_FALSE(TBXX509Cert::generateSelfSignedCert(wide(dir.file("empty.cer")), empty, "Quenbry"));
}

TEST_F(Certs, FilesWithoutCertificateAreRefused) {
  makeRoot("root", "/O=Test/CN=Root");
  // The PEM block never ends, so no certificate can be read from it.
  tbxtest::writeFile(dir.file("garbage.pem"), bytes("-----BEGIN CERTIFICATE-----\nxx\n"));
  // An absent file, that broken PEM and a private key file must each throw invalid_argument with
  // the same message.
  for (const std::string& file : {dir.file("absent.pem"), dir.file("garbage.pem"), key("root")}) {
    SCOPED_TRACE(file);
    try {
      TBXX509Cert cert(wide(file));
      ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "TBXX509Cert: bad cert file");
    }
  }
  try {
    TBXX509Cert cert(static_cast<X509*>(nullptr));
    ADD_FAILURE() << "wrapped";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "TBXX509Cert: bad cert pointer");
  }

  TBXX509CertStore store;
  ASSERT_TRUE(store.addCert(wide(pem("root"))));
  // A failing addCert throws rather than returning false, and the count stays at one.
  EXPECT_THROW(store.addCert(wide(dir.file("absent.pem"))), std::invalid_argument);
  EXPECT_EQ(store.size(), 1u);
  store.clear();
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(Certs, FirstOfSeveralCertificatesIsKept) {
  makeRoot("root", "/O=Test/CN=Root");
  issue("leaf", "/O=Test/CN=Leaf", "root");
  auto a = tbxtest::readFile(pem("leaf"));
  auto b = tbxtest::readFile(pem("root"));
  a.insert(a.end(), b.begin(), b.end());
  tbxtest::writeFile(dir.file("both.pem"), a);
  // Only the first PEM object in the file is read: with leaf before root, the leaf is kept.
  TBXX509Cert cert(wide(dir.file("both.pem")));
  EXPECT_EQ(cert.getSubjectCN(), "Leaf");
  EXPECT_EQ(cert.getIssuerDN(), "/O=Test/CN=Root");
}

TEST_F(Certs, PublicKeyIsTheCertificatesKey) {
  makeRoot("root", "/O=Test/CN=Root");
  auto r = runCommand("openssl x509 -in " + shellQuote(pem("root")) +
                      " -noout -pubkey | openssl pkey -pubin -outform DER");
  ASSERT_EQ(r.status, 0);
  TBXX509Cert cert(wide(pem("root")));
  EXPECT_EQ(keyBytes(cert.getPublicKey()), bytes(r.out));
}

TEST_F(Certs, WrapsACertificateWithoutOwningIt) {
  makeRoot("root", "/O=Test/CN=Root");
  X509* x = readPem(pem("root"), PEM_read_X509);
  ASSERT_NE(x, nullptr);
  {
    // A wrapper built from a raw X509 does not free it on destruction: x is wrapped again after
    // this scope and then freed by the test.
    TBXX509Cert cert(x);
    EXPECT_EQ(cert.getSubjectCN(), "Root");
  }
  // Still ours to use and free (the sanitizer build catches a double free).
  EXPECT_EQ(TBXX509Cert(x).getSubjectDN(), "/O=Test/CN=Root");
  X509_free(x);
}

TEST_F(Certs, StoreTrustsOnlyWhatWasAdded) {
  makeRoot("root", "/O=Test/CN=Root");
  issue("inter", "/O=Test/CN=Intermediate", "root", "ca");
  issue("leaf", "/O=Test/CN=Leaf", "root");
  issue("leaf2", "/O=Test/CN=Leaf Two", "inter");
  // An impostor with the same name as the root, and what it issues.
  makeRoot("fake", "/O=Test/CN=Root");
  issue("fakeLeaf", "/O=Test/CN=Leaf", "fake");

  TBXX509CertStore store;
  auto verdicts = [&](const std::vector<std::string>& names) {
    std::vector<bool> out;
    // Each verify gets a freshly loaded certificate, and the verdicts come back in the order of
    // names.
    for (const auto& n : names) out.push_back(store.verify(TBXX509Cert(wide(pem(n)))));
    return out;
  };
  const std::vector<std::string> all = {"root", "inter", "leaf", "leaf2", "fake", "fakeLeaf"};
  EXPECT_EQ(verdicts(all), std::vector<bool>(all.size(), false)) << "an empty store trusts nothing";

  ASSERT_TRUE(store.addCert(wide(pem("root"))));
  // With only root trusted, leaf2 fails because its issuer inter is not in the store, and fake and
  // fakeLeaf fail because they share root's name but not its key.
  EXPECT_EQ(verdicts(all), (std::vector<bool>{true, true, true, false, false, false}));
  for (const auto& n : all) EXPECT_EQ(store.verify(TBXX509Cert(wide(pem(n)))), opensslTrusts(n, {"root"})) << n;

  ASSERT_TRUE(store.addCert(wide(pem("inter"))));
  // Adding inter to the store makes leaf2 verify; the impostors still fail.
  EXPECT_EQ(verdicts(all), (std::vector<bool>{true, true, true, true, false, false}));
  for (const auto& n : all) {
    EXPECT_EQ(store.verify(TBXX509Cert(wide(pem(n)))), opensslTrusts(n, {"root", "inter"})) << n;
  }
}

TEST_F(Certs, StoreIgnoresThePlatformsDefaultCAs) {
  makeRoot("root", "/O=Test/CN=Root");
  makeRoot("platform", "/O=Somebody/CN=Platform CA");
  issue("platformLeaf", "/O=Somebody/CN=Publisher", "platform");
  const std::string caDir = dir.file("certs");
  ASSERT_TRUE(fs::create_directory(caDir));
  fs::copy_file(pem("platform"), caDir + "/platform.pem");
  // rehash adds the subject-hash link that openssl's directory lookup needs to find the platform
  // CA.
  run("openssl rehash " + shellQuote(caDir));
  ASSERT_EQ(0, ::setenv("SSL_CERT_FILE", pem("platform").c_str(), 1));
  ASSERT_EQ(0, ::setenv("SSL_CERT_DIR", caDir.c_str(), 1));

  // OpenSSL's default locations now trust the platform CA ...
  EXPECT_EQ(runCommand("openssl verify " + shellQuote(pem("platformLeaf")) + " >/dev/null 2>&1").status,
            0);
  // ... but the store does not, empty or holding the root.
  TBXX509CertStore store;
  TBXX509Cert leaf(wide(pem("platformLeaf")));
  // The store refuses the platform leaf even though openssl's default locations now trust its
  // issuer.
  EXPECT_FALSE(store.verify(leaf));
  ASSERT_TRUE(store.addCert(wide(pem("root"))));
  EXPECT_FALSE(store.verify(leaf));

  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST_F(Certs, CommonNameIsTheSingleCNEntry) {
  makeRoot("root", "/O=Test/CN=Root");
  // Four "/OU=" entries of 60 characters each take 4 × 64 = 256 characters, already past the
  // 255-character cut of the one-line name, before the CN.
  const std::string ou60(60, 'u');
  struct Case {
    std::string subject;
    std::string cn;
    bool verifies;
  };
  // The CN comes from the single commonName entry, not from the text: an OU holding "/CN=Mallory"
  // still gives "Real", and no CN entry gives "". Two CNs, a "/" inside the CN, or the UTF-8 bytes
  // of é give "" and fail store.verify.
  const Case cases[] = {
      {"/O=Org/CN=Name/OU=Unit", "Name", true},
      {"/O=Org/OU=Unit/CN=Name", "Name", true},
      {"/O=Org/OU=Unit", "", true},
      // Attribute values that read as a CN in the one-line name.
      {"/O=Org/OU=x\\/CN=Mallory/CN=Real", "Real", true},
      {"/O=Org/OU=ABCN=Mallory/CN=Real", "Real", true},
      {"/O=Org/OU=x\\/CN=Mallory", "", true},
      // The one-line name stops at 255 characters; the CN does not.
      {"/OU=" + ou60 + "/OU=" + ou60 + "/OU=" + ou60 + "/OU=" + ou60 + "/CN=Real", "Real", true},
      // Names that cannot name objects unambiguously.
      {"/O=Org/CN=Real/CN=Mallory", "", false},
      {"/O=Org/CN=Re\\/al", "", false},
      {"/O=Org/CN=R\xC3\xA9" "al", "", false},
  };
  TBXX509CertStore store;
  ASSERT_TRUE(store.addCert(wide(pem("root"))));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    // Certificates are named c1, c2, ... in case order, so c4 is the "x\/CN=Mallory/CN=Real"
    // subject and c7 the long one, both read again below.
    const std::string name = "c" + std::to_string(++n);
    issue(name, c.subject, "root");
    TBXX509Cert cert(wide(pem(name)));
    EXPECT_EQ(cert.getSubjectCN(), c.cn);
    EXPECT_EQ(store.verify(cert), c.verifies);
    // openssl accepts every case, so each false verdict comes from the store's own CN rule.
    EXPECT_TRUE(opensslTrusts(name, {"root"})) << "refused by the CN rule alone";
  }
  // A rule over the one-line text would have read "Mallory" first, and
  // nothing at all from the long name.
  const std::string spoof = TBXX509Cert(wide(pem("c4"))).getSubjectDN();
  EXPECT_LT(spoof.find("CN=Mallory"), spoof.find("CN=Real")) << spoof;
  const std::string cut = TBXX509Cert(wide(pem("c7"))).getSubjectDN();
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.find("CN="), std::string::npos) << cut;
}

// A NUL inside the CN cannot be given to the openssl command; build that
// certificate here, with a control that differs only in the CN.
TEST_F(Certs, CommonNameWithNulIsRefused) {
  makeRoot("root", "/O=Test/CN=Root");
  EVP_PKEY* caKey = readPem(key("root"), PEM_read_PrivateKey);
  ASSERT_NE(caKey, nullptr);
  TBXX509Cert root(wide(pem("root")));
  TBXX509CertStore store;
  ASSERT_TRUE(store.addCert(wide(pem("root"))));

  // Builds a v3 certificate (version value 2) that is valid one hour either side of now, carries
  // root's key, names root's subject as issuer and is signed with root's key, so it chains to root
  // with only the CN varying.
  auto make = [&](const std::string& cn) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, caKey);
    X509_NAME* name = X509_get_subject_name(x);
    // The CN is stored as a UTF8String of cn.size() bytes, so the NUL and "Mallory" are part of
    // the value.
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(root.getX509()));
    X509_sign(x, caKey, EVP_sha256());
    return x;
  };
  X509* control = make("Real");
  // The length constructor keeps the NUL, making "Real\0Mallory" 12 bytes.
  X509* withNul = make(std::string("Real\0Mallory", 12));
  EXPECT_TRUE(store.verify(TBXX509Cert(control)));
  EXPECT_EQ(TBXX509Cert(control).getSubjectCN(), "Real");
  EXPECT_FALSE(store.verify(TBXX509Cert(withNul)));
  // The CN with an embedded NUL reads as "" and fails verify, while the control reads "Real" and
  // verifies.
  EXPECT_EQ(TBXX509Cert(withNul).getSubjectCN(), "");
  // The wrappers do not own these pointers, so the test frees them along with the CA key.
  X509_free(control);
  X509_free(withNul);
  EVP_PKEY_free(caKey);
}

TEST_F(Certs, StoreServesSeveralThreads) {
  makeRoot("root", "/O=Test/CN=Root");
  issue("leaf", "/O=Test/CN=Leaf", "root");
  TBXX509CertStore store;
  ASSERT_TRUE(store.addCert(wide(pem("root"))));
  const TBXX509Cert leaf(wide(pem("leaf")));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  // Four threads each verify 25 times while the main thread adds root ten more times.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!store.verify(leaf)) ++refused;
      }
    });
  }
  for (int i = 0; i < 10; ++i) store.addCert(wide(pem("root")));
  for (auto& th : threads) th.join();
  // All 100 verifications must succeed while those adds run.
  EXPECT_EQ(refused.load(), 0);
  // Each add is counted, duplicates included: 1 + 10 = 11.
  EXPECT_EQ(store.size(), 11u);
}
