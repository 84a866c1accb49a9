/*
 * A TLS client for tests on an ACE SSL stream built with the shared client context of
 * TBXTLSContexts. Writes go through TLS in chosen pieces or straight to the socket beneath it.
 * Reads feed each received chunk to a TBXTBXPState parser until a frame's body comes out. Every
 * wait recomputes the time left to one overall deadline, so retries after timeouts or interrupts
 * never extend it; readCommand builds on readFrame by decoding bodies until the wanted command
 * appears.
 */
#include "support/tlspeer.h"

#include <ace/INET_Addr.h>
#include <ace/SSL/SSL_SOCK_Connector.h>
#include <ace/Time_Value.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "framereader.h"
#include "message.h"

namespace tbxtest {

namespace {
ACE_Time_Value timeValue(std::chrono::milliseconds ms) {
  ACE_Time_Value t;
  t.msec(static_cast<long>(ms.count()));
  return t;
}

// Throws when shared() gives null, so no peer is built without a context; it runs in the
// initializer of stream_.
ACE_SSL_Context* readyClient() {
  const TBXTLSContexts* contexts = TBXTLSContexts::shared();
  if (contexts == nullptr) throw std::runtime_error("the test peer's TLS contexts cannot be set up");
  return contexts->client();
}
}  // namespace

TLSPeer::TLSPeer() : stream_(readyClient()) {}

TLSPeer::~TLSPeer() { close(); }

bool TLSPeer::connect(uint16_t port, const char* from) {
  ACE_SSL_SOCK_Connector connector;
  ACE_INET_Addr address(port, "127.0.0.1");
  // Port 0 lets the system choose the source port; only the source address is fixed.
  ACE_INET_Addr local(static_cast<u_short>(0), from);
  ACE_Time_Value timeout(30);
  return connector.connect(stream_, address, &timeout, local) == 0;
}

bool TLSPeer::writeRaw(const std::vector<uint8_t>& bytes) {
  // The bytes skip TLS entirely; MSG_NOSIGNAL makes a write to a closed connection fail with an
  // error instead of raising SIGPIPE.
  return ::send(stream_.get_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

bool TLSPeer::write(const std::vector<uint8_t>& bytes, size_t piece) {
  // Ten bytes with a piece of 4 go out as writes of 4, 4 and 2.
  if (piece == 0) piece = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    ACE_Time_Value timeout(30);
    if (stream_.send_n(bytes.data() + at, n, &timeout) != static_cast<ssize_t>(n)) return false;
  }
  return true;
}

void TLSPeer::endWriting() { ::shutdown(stream_.get_handle(), SHUT_WR); }

bool TLSPeer::waitClosed(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ACE_Time_Value timeout = timeValue(left);
    const ssize_t n = stream_.recv(buffer, sizeof buffer, &timeout);
    if (n == 0) return true;
    // Timeouts and interrupts retry with the time left; end of stream or any other error counts as
    // closed, and received data is dropped.
    if (n < 0 && errno != ETIME && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

std::optional<std::vector<uint8_t>> TLSPeer::readFrame(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  TBXTBXPState state;
  std::optional<std::vector<uint8_t>> body;
  // The sink copies the body out and returns TBXP_FRAME, which ends the loop with body set.
  const TBXFrameSink sink = [&body](TBXTBXPState&, const uint8_t* data, uint32_t size) {
    body.emplace(data, data + size);
    return TBXP_FRAME;
  };
  uint8_t buffer[TBXTBXPState::kMaxRead];
  while (!body) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    ACE_Time_Value timeout = timeValue(left);
    // Asking only what the frame still misses never reads into the next one.
    const ssize_t n = stream_.recv(buffer, state.wanted(), &timeout);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == ETIME || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;
    }
    // A TBXP_CLOSE from the parser ends the read with nothing.
    if (state.feed(buffer, static_cast<size_t>(n), sink) == TBXP_CLOSE) return std::nullopt;
  }
  return body;
}

bool TLSPeer::readCommand(uint32_t command, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Clamped at zero, so a passed deadline still makes one readFrame call, which then returns
    // nothing at once.
    const auto body = readFrame(std::max(left, std::chrono::milliseconds(0)));
    if (!body) return false;
    TBXMessage message;
    // Frames that fail to decode or carry another command are dropped and reading goes on.
    if (message.decodeChunks(body->data(), body->size()) == 0 && message.getCommand() == command) {
      return true;
    }
  }
}

void TLSPeer::close() { stream_.close(); }

}  // namespace tbxtest
