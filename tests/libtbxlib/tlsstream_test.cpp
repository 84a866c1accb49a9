// Node connection streams: the context a thread names for the streams it
// makes, the server handshake of an accepted socket, and writes to a peer
// that takes nothing, on 127.0.0.1.
#include <gtest/gtest.h>

#include <ace/ACE.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/SSL/SSL_SOCK_Connector.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "support/testutil.h"
#include "tlscontext.h"
#include "tlsstream.h"

namespace {

class ServerHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(contexts.setup());
    ASSERT_EQ(listener.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 1), 0);
    ACE_INET_Addr bound;
    listener.get_local_addr(bound);
    address = ACE_INET_Addr(bound.get_port_number(), "127.0.0.1");
  }
  void TearDown() override { listener.close(); }

  // Accepts one TCP connection into a stream of the server context.
  void acceptInto(ACE_SSL_SOCK_Stream_TSS& stream) {
    ACE_SOCK_Stream tcp;
    ACE_Time_Value timeout(30);
    ASSERT_EQ(listener.accept(tcp, nullptr, &timeout), 0);
    stream.set_handle(tcp.get_handle());
  }

  // A node client connected to a server stream whose handshake completed.
  void handshaken(ACE_SSL_SOCK_Stream& client, ACE_SSL_SOCK_Stream_TSS& server) {
    auto connected = std::async(std::launch::async, [&] {
      ACE_SSL_SOCK_Connector connector;
      ACE_Time_Value timeout(30);
      return connector.connect(client, address, &timeout) == 0;
    });
    acceptInto(server);
    ASSERT_EQ(tbxServerHandshake(server, ACE_Time_Value(30)), 0);
    ASSERT_TRUE(connected.get());
  }

  // Connects a plain TCP socket that says `hello` (nothing when empty).
  void plainPeer(ACE_SOCK_Stream& peer, const std::string& hello) {
    ACE_SOCK_Connector connector;
    ASSERT_EQ(connector.connect(peer, address), 0);
    if (!hello.empty()) {
      ASSERT_EQ(peer.send_n(hello.data(), hello.size()), ssize_t(hello.size()));
    }
  }

  TBXTLSContexts contexts;
  ACE_SOCK_Acceptor listener;
  ACE_INET_Addr address;
};

TEST(ThreadContext, NewStreamsUseTheContextTheirThreadNamed) {
  TBXTLSContexts mine;
  ASSERT_TRUE(mine.setup());
  {
    ACE_TSS_Data::Scope scope(mine.client());
    ACE_SSL_SOCK_Stream_TSS stream;
    EXPECT_EQ(SSL_get_SSL_CTX(stream.ssl()), mine.client()->context());
    {
      ACE_TSS_Data::Scope inner(mine.server());
      ACE_SSL_SOCK_Stream_TSS nested;
      EXPECT_EQ(SSL_get_SSL_CTX(nested.ssl()), mine.server()->context());
    }
    EXPECT_EQ(ACE_TSS_Data::instance().context, mine.client());
    // Another thread has named nothing.
    auto other = std::async(std::launch::async, [] { return ACE_TSS_Data::instance().context; });
    EXPECT_EQ(other.get(), nullptr);
  }
  EXPECT_EQ(ACE_TSS_Data::instance().context, nullptr);
  ACE_SSL_SOCK_Stream_TSS explicitContext(mine.server());
  EXPECT_EQ(SSL_get_SSL_CTX(explicitContext.ssl()), mine.server()->context());
}

TEST_F(ServerHandshake, CompletesWithANodeClientAndLeavesTheSocketNonBlocking) {
  auto client = std::async(std::launch::async, [this] {
    ACE_SSL_SOCK_Stream stream(contexts.client());
    ACE_SSL_SOCK_Connector connector;
    ACE_Time_Value timeout(30);
    const bool connected = connector.connect(stream, address, &timeout) == 0;
    char byte = 0;
    ACE_Time_Value readTimeout(30);
    stream.recv_n(&byte, 1, &readTimeout);  // until the server is done with it
    return connected;
  });
  ACE_SSL_SOCK_Stream_TSS stream(contexts.server());
  acceptInto(stream);
  ASSERT_EQ(tbxServerHandshake(stream, ACE_Time_Value(30)), 0);
  EXPECT_NE(ACE::get_flags(stream.get_handle()) & O_NONBLOCK, 0);
  EXPECT_STREQ(SSL_get_version(stream.ssl()), "TLSv1.2");
  const char byte = 1;
  ACE_Time_Value timeout(30);
  EXPECT_EQ(stream.send_n(&byte, 1, &timeout), 1);
  EXPECT_TRUE(client.get());
  stream.close();
}

// However the stream's TLS close goes (here it would send an alert on a
// socket with no room left for it), the stream is closed once: the
// descriptor goes, and a second close writes nothing into what its number
// names by then.
TEST_F(ServerHandshake, AStreamIsClosedOnceWhateverItsSettingsAndTheSocketsRoom) {
  ACE_SSL_SOCK_Stream client(contexts.client());
  ACE_SSL_SOCK_Stream_TSS stream(contexts.server());
  handshaken(client, stream);
  SSL_set_quiet_shutdown(stream.ssl(), 0);
  const std::vector<char> block(64 * 1024, 'x');
  while (SSL_write(stream.ssl(), block.data(), static_cast<int>(block.size())) > 0) {
  }
  ASSERT_EQ(SSL_get_error(stream.ssl(), -1), SSL_ERROR_WANT_WRITE);

  const ACE_HANDLE handle = stream.get_handle();
  tbxCloseStream(stream);
  EXPECT_EQ(stream.get_handle(), ACE_INVALID_HANDLE);
  EXPECT_EQ(fcntl(handle, F_GETFD), -1) << "descriptor " << handle << " is still open";

  tbxtest::TempDir dir;
  const std::string path = dir.path() + "/opened-in-between";
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  if (file != handle) {
    ASSERT_EQ(::dup2(file, handle), handle);
    ::close(file);
  }
  tbxCloseStream(stream);
  EXPECT_NE(fcntl(handle, F_GETFD), -1) << "the file's descriptor was closed";
  EXPECT_TRUE(tbxtest::readFile(path).empty());
  ::close(handle);
  client.close();
}

TEST_F(ServerHandshake, ASilentPeerIsGivenUpAtTheTimeOut) {
  ACE_SOCK_Stream peer;
  plainPeer(peer, "");
  ACE_SSL_SOCK_Stream_TSS stream(contexts.server());
  acceptInto(stream);
  const auto start = std::chrono::steady_clock::now();
  ACE_Time_Value timeout;
  timeout.msec(300);
  EXPECT_EQ(tbxServerHandshake(stream, timeout), -1);
  EXPECT_EQ(errno, ETIME);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  stream.close();
  peer.close();
}

TEST_F(ServerHandshake, APeerThatSpeaksNoTLSOrLeavesFailsAtOnce) {
  for (const std::string& hello : {std::string("GET / HTTP/1.0\r\n\r\n"), std::string()}) {
    ACE_SOCK_Stream peer;
    plainPeer(peer, hello);
    if (hello.empty()) peer.close();
    ACE_SSL_SOCK_Stream_TSS stream(contexts.server());
    acceptInto(stream);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tbxServerHandshake(stream, ACE_Time_Value(30)), -1);
    EXPECT_NE(errno, ETIME);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    stream.close();
    peer.close();
  }
}

// A write to a peer that takes nothing waits only as long as its caller
// lets it, asked all along the wait (a stopping node gives such a peer a
// moment, not a whole stall). Given up inside a frame, it leaves the stream
// failing every later write at once with its error, so that writers that
// queued behind it for the stream do not each wait for that peer in turn.
TEST_F(ServerHandshake, AWriteGivenUpOnAPeerThatTakesNothingFailsTheWritesBehindIt) {
  ACE_SSL_SOCK_Stream deaf(contexts.client());  // handshakes, then never reads
  ACE_SSL_SOCK_Stream_TSS stream(contexts.server());
  handshaken(deaf, stream);

  const std::vector<uint8_t> frame(64 << 20);  // more than both sockets hold
  std::atomic<bool> waiting{false};
  std::atomic<bool> giveUp{false};
  auto first = std::async(std::launch::async, [&] {
    const size_t written = tbxWriteAll(
        stream, frame.data(), frame.size(), TBXClock::real(),
        [&](std::chrono::milliseconds) {
          waiting = true;
          return !giveUp.load();
        },
        [](size_t) { return true; });
    return std::make_pair(written, errno);
  });
  ASSERT_TRUE(tbxtest::waitFor([&] { return waiting.load(); }));
  giveUp = true;
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto [written, error] = first.get();
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, frame.size());
  EXPECT_EQ(error, ETIME);
  EXPECT_EQ(stream.writeFailure(), ETIME);

  int asked = 0;
  const uint8_t next[64] = {};
  EXPECT_EQ(tbxWriteAll(stream, next, sizeof next, TBXClock::real(),
                        [&](std::chrono::milliseconds) { return ++asked < 3; },
                        [](size_t) { return true; }),
            0u);
  EXPECT_EQ(errno, ETIME);
  EXPECT_EQ(asked, 0);
  stream.close();
  deaf.close();
}

}  // namespace
