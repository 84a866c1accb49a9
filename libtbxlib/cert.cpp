/*
 * Wraps OpenSSL X.509 certificates: the path constructor reads and owns the first PEM certificate,
 * the pointer constructor borrows one, and both store the DER public key at once. Subject CNs go
 * through one check shared with the store. generateSelfSignedCert turns a PKCS#8 secret key into a
 * signed certificate written atomically as PEM. The store holds loaded certificates under a
 * recursive mutex and, on each verify, builds a fresh OpenSSL store from them. ClearErrorsOnExit
 * empties OpenSSL's error queue on every way out of the methods that use it.
 */
#include "cert.h"

#include <ace/Log_Msg.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fileutil.h"
#include "wtext.h"

namespace {

// Deleter binding an OpenSSL free function at compile time, so the unique_ptr types below carry no
// deleter state.
template <auto Free>
struct OpenSSLFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, OpenSSLFree<X509_free>>;
using BIOPtr = std::unique_ptr<BIO, OpenSSLFree<BIO_free_all>>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY_free>>;
using PKCS8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSSLFree<PKCS8_PRIV_KEY_INFO_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSSLFree<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSSLFree<X509_STORE_CTX_free>>;

// OpenSSL keeps failures in a per-thread queue; leave nothing behind for the
// next user of the thread (TLS connections in particular).
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// Seconds in 3650 days: 3650 × 86400 = 315360000.
constexpr long kTenYears = 315360000;

std::string oneLine(const X509_NAME* name) {
  if (!name) return {};
  char buf[256];
  // The text is cut to fit the 256-byte buffer; a failed call gives an empty string.
  if (!X509_NAME_oneline(name, buf, sizeof buf)) return {};
  return buf;
}

enum class CommonName { None, Usable, Unusable };

// Reads the subject's CN the way certified object names need it: exactly one
// entry, printable ASCII, no "/" (which the one-line form could not tell
// from an attribute boundary).
CommonName subjectCommonName(X509* cert, std::string& value) {
  value.clear();
  if (!cert) return CommonName::None;
  const X509_NAME* name = X509_get_subject_name(cert);
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return CommonName::None;
  // A search starting after the first CN finds any second one, which makes the name unusable.
  if (X509_NAME_get_index_by_NID(name, NID_commonName, at) >= 0) return CommonName::Unusable;
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return CommonName::Unusable;
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  for (unsigned char c : text) {
    // Checked over the whole length, so an embedded NUL is caught too; "node/1" or a DEL byte
    // makes the CN unusable, while an empty CN still counts as usable.
    if (c < 0x20 || c > 0x7E || c == '/') return CommonName::Unusable;
  }
  value = text;
  return CommonName::Usable;
}

// The certificate's key as DER SubjectPublicKeyInfo.
TBXRSAPublicKey publicKeyOf(X509* x509) {
  EVP_PKEY* key = x509 ? X509_get0_pubkey(x509) : nullptr;
  // A first call with no output only measures; the second one below writes the DER into a buffer
  // of that size.
  int n = key ? i2d_PUBKEY(key, nullptr) : -1;
  if (n <= 0) {
    // The pointer constructor has no ClearErrorsOnExit, so the queue is emptied here before
    // throwing.
    ERR_clear_error();
    throw std::invalid_argument("TBXX509Cert: bad cert pointer");
  }
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* out = der.data();
  i2d_PUBKEY(key, &out);
  TBXRSAPublicKey publicKey;
  publicKey.setPubKey(der.data(), static_cast<uint32_t>(der.size()));
  return publicKey;
}

}  // namespace

// ---------------------------------------------------------------------------
// TBXX509Cert

TBXX509Cert::TBXX509Cert(const std::wstring& path) {
  ClearErrorsOnExit clearErrors;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXX509Cert: Loading %W\n"), path.c_str()));
  const std::string file = tbxNarrow(path);
  BIOPtr bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXX509Cert: cannot open %C (%C).\n"), file.c_str(),
               std::strerror(errno)));
    throw std::invalid_argument("TBXX509Cert: bad cert file");
  }
  X509Ptr loaded(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (!loaded) throw std::invalid_argument("TBXX509Cert: bad cert file");
  // The key is taken while loaded still owns the certificate, so if publicKeyOf throws, the X509
  // is freed and owned never becomes true.
  publicKey = publicKeyOf(loaded.get());
  cert = loaded.release();
  owned = true;
}

// owned stays false, so the destructor leaves the caller's certificate alone; a null pointer
// throws from publicKeyOf.
TBXX509Cert::TBXX509Cert(X509* x509) : cert(x509), publicKey(publicKeyOf(x509)) {}

TBXX509Cert::~TBXX509Cert() {
  if (owned) X509_free(cert);
}

std::string TBXX509Cert::getSubjectDN() const {
  return cert ? oneLine(X509_get_subject_name(cert)) : std::string();
}

std::string TBXX509Cert::getIssuerDN() const {
  return cert ? oneLine(X509_get_issuer_name(cert)) : std::string();
}

std::string TBXX509Cert::getSubjectCN() const {
  std::string value;
  return subjectCommonName(cert, value) == CommonName::Usable ? value : std::string();
}

bool TBXX509Cert::generateSelfSignedCert(const std::wstring& path, const TBXRSASecretKey& secretKey,
                                         const std::string& commonName) {
  ClearErrorsOnExit clearErrors;
  // Read through the TBXSecretKey base for its raw bytes, parsed as DER PKCS#8; any failure leaves
  // pkey null.
  const TBXSecretKey& key = secretKey;
  const unsigned char* p = key.getKey();
  PKCS8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key.getKeySize())));
  EVPKeyPtr pkey(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
  X509Ptr x(X509_new());
  if (!pkey || !x) return false;

  X509_NAME* name = X509_get_subject_name(x.get());
  auto addEntry = [name](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // The && chain stops at the first failing step. Version 2 is X.509 v3, since versions count from
  // zero; the issuer is set to the subject name just built, which makes the certificate
  // self-signed.
  bool ok = X509_set_version(x.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -kTenYears) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), kTenYears) != nullptr &&
            X509_set_pubkey(x.get(), pkey.get()) == 1 && addEntry("O", "KorvantelNetwork") &&
            addEntry("OU", "Nodes") && addEntry("OU", "Public") && addEntry("CN", commonName) &&
            X509_set_issuer_name(x.get(), name) == 1 &&
            X509_sign(x.get(), pkey.get(), EVP_sha256()) > 0;
  if (!ok) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXX509Cert: cannot make a certificate for CN %C.\n"),
               commonName.c_str()));
    return false;
  }

  BIOPtr mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_X509(mem.get(), x.get()) != 1) return false;
  char* pem = nullptr;
  long n = BIO_get_mem_data(mem.get(), &pem);
  // Written from a memory BIO through tbxWriteFileAtomic with mode 0644; an empty PEM counts as
  // failure.
  return n > 0 && tbxWriteFileAtomic(tbxNarrow(path), pem, static_cast<size_t>(n), 0644);
}

// ---------------------------------------------------------------------------
// TBXX509CertStore

TBXX509CertStore::~TBXX509CertStore() { clear(); }

bool TBXX509CertStore::addCert(const std::wstring& path) {
  // Loaded before the lock is taken, so reading the file never holds up other callers; a throw
  // leaves the list as it was.
  auto loaded = std::make_unique<TBXX509Cert>(path);
  std::lock_guard<std::recursive_mutex> guard(lock);
  certs.push_back(std::move(loaded));
  return true;
}

bool TBXX509CertStore::verify(const TBXX509Cert& certificate) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  ClearErrorsOnExit clearErrors;
  X509* x = certificate.getX509();
  std::string cn;
  // A missing CN passes this check; only several CNs or an unusable one are refused.
  if (!x || subjectCommonName(x, cn) == CommonName::Unusable) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXX509CertStore: %C refused: no usable common name.\n"),
               certificate.getSubjectDN().c_str()));
    return false;
  }
  // A fresh store per call: nothing of OpenSSL's verification state is
  // shared between callers, and no default CA location is ever loaded.
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return false;
  // Every held certificate is added as trusted; no untrusted intermediates are passed below, so
  // the chain must be built from held certificates alone.
  for (const auto& held : certs) X509_STORE_add_cert(store.get(), held->getX509());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), x, nullptr) != 1) return false;
  bool ok = X509_verify_cert(ctx.get()) == 1;
  if (!ok) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXX509CertStore: %C refused: %C.\n"),
               certificate.getSubjectDN().c_str(),
               X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
  }
  return ok;
}

size_t TBXX509CertStore::size() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return certs.size();
}

void TBXX509CertStore::clear() {
  std::lock_guard<std::recursive_mutex> guard(lock);
  certs.clear();
}
