// The far end of a node connection, written by hand for tests: a TLS client on
// 127.0.0.1 with a client context of its own that writes raw bytes in any
// split, and reads what the node writes back.
#pragma once

#include <ace/SSL/SSL_SOCK_Stream.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "tlscontext.h"

namespace tbxtest {

class TLSPeer {
 public:
  TLSPeer();
  ~TLSPeer();
  TLSPeer(const TLSPeer&) = delete;
  TLSPeer& operator=(const TLSPeer&) = delete;

  // Connects to 127.0.0.1:port from the loopback address `from` (any other
  // 127.x.y.z, so that tests can stand for peers of several addresses);
  // true once the TLS handshake has completed.
  bool connect(uint16_t port, const char* from = "127.0.0.1");
  // Writes bytes on the TCP connection beneath TLS, as a peer that breaks
  // off inside a TLS record does.
  bool writeRaw(const std::vector<uint8_t>& bytes);
  // Writes the bytes, `piece` bytes per TLS write (0: one write, so that one
  // TLS record may carry several frames); false when a write fails.
  bool write(const std::vector<uint8_t>& bytes, size_t piece = 0);
  // Ends this side of the connection (a TCP half close) and keeps reading:
  // the node sees the end.
  void endWriting();
  // Waits until the node closes the connection (what it writes meanwhile is
  // dropped); false when the connection is still open at the deadline.
  bool waitClosed(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // The plain body of the next frame the node writes; nothing when the
  // connection closes, a frame is refused, or the deadline passes first.
  std::optional<std::vector<uint8_t>> readFrame(
      std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Reads frames until one carries a message of `command`; false when the
  // connection closes or the deadline passes first.
  bool readCommand(uint32_t command, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  void close();

 private:
  ACE_SSL_SOCK_Stream stream_;
};

}  // namespace tbxtest
