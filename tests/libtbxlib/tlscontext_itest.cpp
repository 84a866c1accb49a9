// Handshakes on 127.0.0.1 against the node's TLS contexts: an independent
// peer (the openssl command) and our own client context.
#include <gtest/gtest.h>

#include <ace/INET_Addr.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Connector.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Time_Value.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <future>
#include <string>

#include "support/testutil.h"
#include "tlscontext.h"

namespace {

// Both sides fill one of these. `handshake` stays false when nothing was established, which is how
// a refused peer shows up in the tests. `protocol` and `cipher` are OpenSSL's names for what was
// negotiated. `received` is every byte the acceptor read before its peer closed.
struct Session {
  bool handshake = false;
  std::string protocol;
  std::string cipher;
  std::string received;
};

// What either side learns from an established stream.
void describe(ACE_SSL_SOCK_Stream& stream, Session& s) {
  s.handshake = true;
  s.protocol = SSL_get_version(stream.ssl());
  s.cipher = SSL_get_cipher_name(stream.ssl());
}

// A minimal acceptor on the node's server context: each accepted connection
// is echoed back until its peer closes.
class EchoAcceptor {
 public:
  explicit EchoAcceptor(ACE_SSL_Context* context) : context_(context) {
    ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
    if (acceptor_.open(any, 1) == 0) {
      ACE_INET_Addr bound;
      acceptor_.get_local_addr(bound);
      port_ = bound.get_port_number();
    }
  }
  ~EchoAcceptor() { acceptor_.close(); }

  unsigned port() const { return port_; }

  // The accept runs on its own thread so the calling test can start a client while the accept
  // waits. ACE's SSL acceptor completes the TLS handshake inside accept. So a peer that finds no
  // common protocol or suite makes accept fail, and the future yields a Session with `handshake`
  // still false.
  std::future<Session> acceptOne() {
    return std::async(std::launch::async, [this] {
      Session s;
      ACE_SSL_SOCK_Stream stream(context_);
      ACE_Time_Value timeout(30);
      if (acceptor_.accept(stream, nullptr, &timeout) != 0) return s;
      describe(stream, s);
      char buf[4096];
      // The echo loop ends when recv returns 0 (the peer closed), fails or waits 30 s with nothing
      // read, or when a send falls short of what was read.
      for (;;) {
        ACE_Time_Value readTimeout(30);
        ssize_t n = stream.recv(buf, sizeof buf, &readTimeout);
        if (n <= 0) break;
        s.received.append(buf, static_cast<size_t>(n));
        ACE_Time_Value writeTimeout(30);
        if (stream.send_n(buf, static_cast<size_t>(n), &writeTimeout) != n) break;
      }
      stream.close();
      return s;
    });
  }

 private:
  ACE_SSL_Context* context_;
  ACE_SSL_SOCK_Acceptor acceptor_;
  unsigned port_ = 0;
};

class TLSHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    // `server` was built in the member initializers, so its acceptor is already listening on the
    // context pointer before setup() configures that context. No connection is accepted until a
    // test calls acceptOne after SetUp.
    ASSERT_TRUE(contexts.setup());
    ASSERT_NE(server.port(), 0u);
  }

  // `timeout 30` ends the s_client process if it never exits. `2>&1` brings s_client's handshake
  // summary and errors into `result.out`, where the tests search it.
  tbxtest::CommandResult openssl(const std::string& options) {
    return tbxtest::runCommand("timeout 30 openssl s_client " + options + " -connect 127.0.0.1:" +
                               std::to_string(server.port()) + " 2>&1");
  }

  // `contexts` must be declared before `server`, because `server`'s initializer reads
  // `contexts.server()` and members are built in declaration order.
  TBXTLSContexts contexts;
  EchoAcceptor server{contexts.server()};
};

}  // namespace

TEST_F(TLSHandshake, TheOpensslCommandCompletesAHandshake) {
  // The accept is started before the client so that it is already waiting when s_client connects.
  auto accepted = server.acceptOne();
  // OpenSSL refuses anonymous suites at security level 1 and above, so the client has to lower its
  // own level to offer ADH at all.
  auto result = openssl("-tls1_2 -cipher 'ADH-AES256-GCM-SHA384:@SECLEVEL=0'");
  Session s = accepted.get();
  ASSERT_TRUE(s.handshake) << result.out;
  EXPECT_EQ(s.protocol, "TLSv1.2");
  EXPECT_EQ(s.cipher, "ADH-AES256-GCM-SHA384");
  EXPECT_NE(result.out.find("Cipher is ADH-AES256-GCM-SHA384"), std::string::npos) << result.out;
  // The temp-key line is the DH group the server sent, and 2048 bits is the size checked here.
  EXPECT_NE(result.out.find("Server Temp Key: DH, 2048 bits"), std::string::npos) << result.out;
}

TEST_F(TLSHandshake, PeersOutsideTheRecipeAreRefused) {
  // Each of these clients reaches the socket and then finds nothing in common.
  for (const char* options : {"-tls1_3", "-tls1_1 -cipher 'ALL:@SECLEVEL=0'",
                              "-tls1_2 -cipher 'AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256'"}) {
    SCOPED_TRACE(options);
    auto accepted = server.acceptOne();
    auto result = openssl(options);
    Session s = accepted.get();
    // A refused handshake makes accept fail, so no protocol or cipher is recorded for these peers.
    EXPECT_FALSE(s.handshake) << result.out;
    EXPECT_EQ(result.out.find("Cipher is ADH"), std::string::npos) << result.out;
  }
}

TEST_F(TLSHandshake, TheClientContextTalksToTheServerContext) {
  auto accepted = server.acceptOne();
  Session c;
  {
    ACE_SSL_SOCK_Stream stream(contexts.client());
    ACE_SSL_SOCK_Connector connector;
    ACE_INET_Addr addr(static_cast<u_short>(server.port()), "127.0.0.1");
    ACE_Time_Value timeout(30);
    // The connect also runs the TLS handshake with the client context, so a 0 return means both
    // sides agreed on a protocol and suite.
    ASSERT_EQ(connector.connect(stream, addr, &timeout), 0);
    describe(stream, c);
    EVP_PKEY* serverKey = nullptr;
    // SSL_get_peer_tmp_key hands back a reference the caller owns, so it is freed after the bit
    // count is read.
    ASSERT_EQ(SSL_get_peer_tmp_key(stream.ssl(), &serverKey), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(serverKey), 2048);
    EVP_PKEY_free(serverKey);
    // Peers meet again every few minutes: the session outlives many rounds.
    SSL_SESSION* session = SSL_get_session(stream.ssl());
    ASSERT_NE(session, nullptr);
    EXPECT_GE(SSL_SESSION_get_timeout(session), 3600);

    // Larger than one TLS record, so the echo comes back in pieces.
    std::string payload;
    // Numbered lines are added until the payload passes 40000 bytes. That is more than two
    // maximum-size TLS records of 16384 bytes each.
    for (int i = 0; payload.size() < 40000; ++i) payload += "frame bytes " + std::to_string(i) + "\n";
    ACE_Time_Value writeTimeout(30);
    ASSERT_EQ(stream.send_n(payload.data(), payload.size(), &writeTimeout),
              static_cast<ssize_t>(payload.size()));
    std::string echoed(payload.size(), '\0');
    ACE_Time_Value readTimeout(30);
    // recv_n keeps reading until every byte has arrived, since the echo comes back one record at a
    // time.
    ASSERT_EQ(stream.recv_n(&echoed[0], echoed.size(), &readTimeout),
              static_cast<ssize_t>(echoed.size()));
    EXPECT_EQ(echoed, payload);
    c.received = echoed;
    // Closing makes the acceptor's recv return 0, which ends its echo loop so that
    // `accepted.get()` can return.
    stream.close();
  }
  Session s = accepted.get();
  ASSERT_TRUE(s.handshake);
  EXPECT_EQ(c.protocol, "TLSv1.2");
  // The server's view and the client's view must name the same suite.
  EXPECT_EQ(s.cipher, c.cipher);
  EXPECT_EQ(c.cipher, "ADH-AES256-GCM-SHA384");
  EXPECT_EQ(s.received, c.received);
}
