#include "tlscontext.h"

#include <ace/Log_Msg.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

namespace {

// Anonymous suites only, named one by one: a family name such as "AECDH"
// would also let a NULL-encryption suite in.
constexpr char kCipherList[] = "ADH-AES256-GCM-SHA384:ADH-AES128-GCM-SHA256";
// The server picks the group, so peers need not agree on it; anything under
// 1024 bits is refused by OpenSSL 3 even at security level 0.
constexpr char kDHGroup[] = "ffdhe2048";
// How long a session may be resumed. A node meets each of its peers again
// every few minutes (a ping round, most often after its cache of
// connections let the last connection go); with the library's five minutes
// a session would barely outlive one round, and every other connection
// would pay the whole Diffie-Hellman exchange again.
constexpr long kSessionSeconds = 2 * 3600;

const char* roleName(TBXTLSRole role) { return role == TBXTLSRole::server ? "server" : "client"; }

// Empties the thread's OpenSSL error queue into one text.
std::string drainErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "no OpenSSL error recorded" : text;
}

bool refuse(TBXTLSRole role, const char* step) {
  const std::string why = drainErrors();
  ACE_DEBUG((LM_CRITICAL, ACE_TEXT("TBXTLSContext: the %C context refused %C (%C).\n"),
             roleName(role), step, why.c_str()));
  return false;
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The named group's parameters as a key object, as SSL_CTX_set0_tmp_dh_pkey
// takes them.
PkeyPtr makeDHGroup() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0) return nullptr;
  char group[sizeof kDHGroup];
  std::copy(std::begin(kDHGroup), std::end(kDHGroup), group);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_KEY_PARAMETERS, params) <= 0) return nullptr;
  return PkeyPtr(pkey);
}

}  // namespace

bool tbxConfigureTLSContext(ACE_SSL_Context& context, TBXTLSRole role) {
  ERR_clear_error();
  // ACE refuses a second mode, so a context that is already in use fails here.
  const int mode = role == TBXTLSRole::server ? ACE_SSL_Context::SSLv23_server
                                              : ACE_SSL_Context::SSLv23_client;
  if (context.set_mode(mode) != 0) return refuse(role, "its mode");
  SSL_CTX* ctx = context.context();
  if (ctx == nullptr) return refuse(role, "its mode");
  // ACE's set_mode loads the platform's CA bundle; nothing here is verified
  // against it, so it is dropped rather than kept in every node's contexts.
  X509_STORE* empty = X509_STORE_new();
  if (empty == nullptr) return refuse(role, "an empty certificate store");
  SSL_CTX_set_cert_store(ctx, empty);
  SSL_CTX_set_client_CA_list(ctx, nullptr);

  // Anonymous suites need level 0; it is lowered on these contexts alone,
  // before the group is set, since the level also judges the group.
  SSL_CTX_set_security_level(ctx, 0);
  // TLS 1.3 has no anonymous suites: pin both ends to 1.2.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return refuse(role, "TLS 1.2");
  }
  // Writers hand over large buffers in pieces and may retry from another
  // address. (A fresh DH key per handshake is always the case in OpenSSL 3.)
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_quiet_shutdown(ctx, 1);
  // Nodes close without a close-notify (quiet shutdown), so a peer's close is
  // a plain end of stream, not an error; frames carry their own lengths, so
  // a cut stream is noticed anyway.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A reader and a writer share each session under a lock taken per call;
  // a renegotiation would make a read wait for a write and the other way
  // round, and nodes never ask for one.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);

  // ACE's own dh_params() reports success even when OpenSSL refused the group,
  // so the group is set directly and the error queue is checked.
  ERR_clear_error();
  PkeyPtr group = makeDHGroup();
  if (!group) return refuse(role, "the DH group ffdhe2048");
  if (SSL_CTX_set0_tmp_dh_pkey(ctx, group.get()) != 1) return refuse(role, "the DH group ffdhe2048");
  group.release();  // the context owns it now
  if (ERR_peek_error() != 0) return refuse(role, "the DH group ffdhe2048");

  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return refuse(role, "its cipher list");
  SSL_CTX_set_timeout(ctx, kSessionSeconds);
  return true;
}

TBXTLSContexts::TBXTLSContexts()
    : server_(std::make_unique<ACE_SSL_Context>()), client_(std::make_unique<ACE_SSL_Context>()) {}

TBXTLSContexts::~TBXTLSContexts() = default;

bool TBXTLSContexts::setup() {
  ready_ = tbxConfigureTLSContext(*server_, TBXTLSRole::server) &&
           tbxConfigureTLSContext(*client_, TBXTLSRole::client);
  return ready_;
}

const TBXTLSContexts* TBXTLSContexts::shared() {
  // Never freed: connections of nodes that outlive static destruction may
  // still hold the contexts.
  static const TBXTLSContexts* const pair = [] {
    auto* made = new TBXTLSContexts;
    if (made->setup()) return static_cast<const TBXTLSContexts*>(made);
    delete made;
    return static_cast<const TBXTLSContexts*>(nullptr);
  }();
  return pair;
}
