// A minimal node-to-node TLS server for tests of the sending side: it accepts
// connections on 127.0.0.1 with a node's server context, reads the frames
// each one carries and decodes their messages, and can break a connection
// in the middle of a frame.
#pragma once

#include <ace/SSL/SSL_SOCK_Acceptor.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frameheader.h"
#include "message.h"
#include "tlscontext.h"

namespace tbxtest {

struct ReceivedFrame {
  int connection = 0;  // accepted connections are numbered from 0
  TBXNetFrameHeader header;
  std::shared_ptr<TBXMessage> message;  // null when the body did not decode
};

class TLSFrameServer {
 public:
  TLSFrameServer();
  // Closes every connection and waits for the server's threads.
  ~TLSFrameServer();
  TLSFrameServer(const TLSFrameServer&) = delete;
  TLSFrameServer& operator=(const TLSFrameServer&) = delete;

  uint16_t port() const { return port_; }

  // The next connection accepted is reset (TCP RST) once `bytes` bytes have
  // been read from it.
  void resetNextConnectionAfter(size_t bytes);
  // Connections are accepted but nothing is read from them any more.
  void stopReading() { reading_ = false; }

  std::vector<ReceivedFrame> frames() const;
  size_t frameCount() const;
  // Waits until at least n frames have arrived; false at the deadline.
  bool waitForFrames(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  int accepted() const { return accepted_.load(); }
  // Connections the far side closed (end of stream while reading).
  int closedByPeer() const { return closedByPeer_.load(); }
  bool waitForClosedByPeer(int n, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

 private:
  struct Connection;
  void acceptLoop();
  void serve(std::shared_ptr<Connection> c, int index);

  TBXTLSContexts contexts_;
  uint16_t port_ = 0;
  ACE_SSL_SOCK_Acceptor listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{true};
  std::atomic<int> accepted_{0};
  std::atomic<int> closedByPeer_{0};
  std::atomic<long> resetAfter_{-1};
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::vector<ReceivedFrame> frames_;
  std::vector<std::thread> threads_;  // under lock_
  std::thread acceptor_;
};

}  // namespace tbxtest
