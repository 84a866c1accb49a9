// The node's TLS contexts as configured, read back from OpenSSL.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/logcapture.h"
#include "support/testca.h"
#include "tamberixnode.h"
#include "tlscontext.h"

namespace {

// The names are read in the context's preference order, so a comparison against a list also checks
// which suite is preferred.
std::vector<std::string> cipherNames(SSL_CTX* ctx) {
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  return names;
}

}  // namespace

TEST(TLSContext, BothContextsCarryTheAnonymousTLS12Recipe) {
  TBXTLSContexts contexts;
  ASSERT_TRUE(contexts.setup());
  EXPECT_TRUE(contexts.ready());
  struct Case {
    ACE_SSL_Context* context;
    int mode;
  };
  // Both contexts must meet the same expectations and differ only in their ACE mode.
  for (const Case& c : {Case{contexts.server(), ACE_SSL_Context::SSLv23_server},
                        Case{contexts.client(), ACE_SSL_Context::SSLv23_client}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(c.context->get_mode(), c.mode);
    SSL_CTX* ctx = c.context->context();
    ASSERT_NE(ctx, nullptr);
    // Level 0 is what lets OpenSSL use the anonymous ADH suites listed below.
    EXPECT_EQ(SSL_CTX_get_security_level(ctx), 0);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
    const long modes = SSL_CTX_get_mode(ctx);
    EXPECT_TRUE(modes & SSL_MODE_ENABLE_PARTIAL_WRITE);
    EXPECT_TRUE(modes & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // With quiet shutdown set, SSL_shutdown sends no close_notify alert to the peer.
    EXPECT_EQ(SSL_CTX_get_quiet_shutdown(ctx), 1);
    // TLS 1.3 suites stay in OpenSSL's list but cannot be negotiated at 1.2.
    std::vector<std::string> tls12;
    for (const auto& name : cipherNames(ctx)) {
      // An rfind from position 0 is a prefix test, so any name starting with "TLS_" is dropped.
      if (name.rfind("TLS_", 0) != 0) tls12.push_back(name);
    }
    // The order is part of the check: the AES256 suite comes before the AES128 one.
    EXPECT_EQ(tls12, (std::vector<std::string>{"ADH-AES256-GCM-SHA384", "ADH-AES128-GCM-SHA256"}));
  }
}

TEST(TLSContext, OnlyTheNodeContextsAreLowered) {
  TBXTLSContexts contexts;
  ASSERT_TRUE(contexts.setup());
  // This context is made directly through ACE rather than through TBXTLSContexts. It keeps
  // OpenSSL's default level, which shows that setup() lowers only the contexts it owns.
  ACE_SSL_Context other;
  ASSERT_EQ(other.set_mode(ACE_SSL_Context::SSLv23_client), 0);
  EXPECT_GT(SSL_CTX_get_security_level(other.context()), 0);
}

TEST(TLSContext, TwoNodesHaveContextsOfTheirOwn) {
  TBXTLSContexts a;
  TBXTLSContexts b;
  ASSERT_TRUE(a.setup());
  ASSERT_TRUE(b.setup());
  // Each TBXTLSContexts holds distinct SSL_CTX objects, so settings on one node's contexts cannot
  // reach another's.
  EXPECT_NE(a.server()->context(), b.server()->context());
  EXPECT_NE(a.client()->context(), b.client()->context());
}

TEST(TLSContext, AContextThatCannotBeSetUpIsReportedCritically) {
  // ACE takes a mode once only: a context already in use cannot be set up.
  ACE_SSL_Context used;
  // This first set_mode succeeds, so the later configure call meets a context whose mode is
  // already taken.
  ASSERT_EQ(used.set_mode(ACE_SSL_Context::SSLv23_server), 0);
  tbxtest::LogCapture records;
  EXPECT_FALSE(tbxConfigureTLSContext(used, TBXTLSRole::server));
  // Exactly one record must be logged, at LM_CRITICAL, for the one refused context.
  ASSERT_EQ(records.records().size(), 1u);
  EXPECT_EQ(records.records()[0].priority, LM_CRITICAL);
  EXPECT_EQ(records.records()[0].text.rfind("TBXTLSContext: the server context refused its mode (", 0), 0u)
      << records.records()[0].text;
}

TEST(TLSContext, NoPlatformAuthorityIsKept) {
  // ACE loads the platform's store from SSL_CERT_FILE when it is set (the
  // test programs clear it): name a CA of the test's own there.
  tbxtest::TestCA ca;
  ca.makeRoot("platform", "/O=Somebody/CN=Platform CA", "secret2048.key");
  // The last argument, 1, overwrites any value already in the environment.
  ASSERT_EQ(0, ::setenv("SSL_CERT_FILE", ca.pem("platform").c_str(), 1));
  TBXTLSContexts contexts;
  const bool ready = contexts.setup();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(ready);
  for (ACE_SSL_Context* c : {contexts.server(), contexts.client()}) {
    SSL_CTX* ctx = c->context();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    ASSERT_NE(store, nullptr);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    // A null object list counts as an empty store.
    EXPECT_EQ(objects == nullptr ? 0 : sk_X509_OBJECT_num(objects), 0);
    // An empty client CA list means the server names no authorities to its peers.
    STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(ctx);
    EXPECT_EQ(names == nullptr ? 0 : sk_X509_NAME_num(names), 0);
  }
}
