#include "support/frameserver.h"

#include <ace/ACE.h>
#include <ace/INET_Addr.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Time_Value.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

#include "framereader.h"

namespace tbxtest {

struct TLSFrameServer::Connection {
  explicit Connection(ACE_SSL_Context* context) : stream(context) {}
  ACE_SSL_SOCK_Stream stream;
};

TLSFrameServer::TLSFrameServer() {
  if (!contexts_.setup()) throw std::runtime_error("TLSFrameServer: no TLS context");
  ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
  // Port 0 lets the system choose a free port, which is read back below. The acceptor thread
  // starts only after port_ is set.
  if (listener_.open(any, 1) != 0) throw std::runtime_error("TLSFrameServer: cannot listen");
  ACE_INET_Addr bound;
  listener_.get_local_addr(bound);
  port_ = bound.get_port_number();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TLSFrameServer::~TLSFrameServer() {
  stop_ = true;
  // The acceptor is joined first, so no thread joins threads_ after the swap. The serve threads
  // are joined outside the lock because they take lock_ themselves.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  listener_.close();
}

void TLSFrameServer::resetNextConnectionAfter(size_t bytes) {
  resetAfter_ = static_cast<long>(bytes);
}

void TLSFrameServer::acceptLoop() {
  while (!stop_) {
    // Waits for a connection in short steps, so that the loop sees stop_,
    // but gives the handshake all the time it needs once one is there.
    ACE_Time_Value poll(0, 100000);
    if (ACE::handle_read_ready(listener_.get_handle(), &poll) != 1) continue;
    auto c = std::make_shared<Connection>(contexts_.server());
    ACE_Time_Value handshake(30);
    if (listener_.accept(c->stream, nullptr, &handshake) != 0) continue;
    const int index = accepted_++;
    std::lock_guard<std::mutex> guard(lock_);
    threads_.emplace_back([this, c, index] { serve(c, index); });
  }
}

void TLSFrameServer::serve(std::shared_ptr<Connection> c, int index) {
  // The exchange lets only the first connection served after the call take the limit. Every later
  // connection sees -1.
  const long resetAfter = resetAfter_.exchange(-1);
  TBXTBXPState state;
  const TBXFrameSink sink = [&](TBXTBXPState& s, const uint8_t* body, uint32_t size) {
    ReceivedFrame f;
    f.connection = index;
    f.header = s.header();
    auto m = std::make_shared<TBXMessage>();
    if (m->decodeChunks(body, size) == 0) f.message = std::move(m);
    std::lock_guard<std::mutex> guard(lock_);
    frames_.push_back(std::move(f));
    arrived_.notify_all();
    return TBXP_FRAME;
  };
  size_t total = 0;
  uint8_t buffer[TBXTBXPState::kMaxRead];
  while (!stop_) {
    if (!reading_) {
      // Not reading lets the sender's buffers fill, while the loop still checks stop_ every 20 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    size_t want = state.wanted();
    // The read size is clamped so that reading stops exactly at the limit. With a limit of 100 and
    // 60 bytes read, at most 40 more are asked for, then want is 0.
    if (resetAfter >= 0) want = std::min(want, static_cast<size_t>(resetAfter) - total);
    if (resetAfter >= 0 && want == 0) {
      // A reset instead of an orderly close: the writer's next write fails.
      linger hard{1, 0};
      setsockopt(c->stream.get_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    ACE_Time_Value wait(0, 100000);
    const ssize_t n = c->stream.recv(buffer, want, &wait);
    if (n > 0) {
      total += static_cast<size_t>(n);
      // The sink runs once for each complete frame. A frame whose body fails to decode is still
      // recorded, with a null message.
      if (state.feed(buffer, static_cast<size_t>(n), sink) == TBXP_CLOSE) break;
      continue;
    }
    if (n < 0 && (errno == ETIME || errno == EWOULDBLOCK || errno == EAGAIN)) continue;
    ++closedByPeer_;
    // The counter is raised before the lock and the notify happens under it. A waiter checking its
    // predicate under lock_ therefore cannot miss the wake-up.
    std::lock_guard<std::mutex> guard(lock_);
    arrived_.notify_all();
    break;
  }
  c->stream.close();
}

std::vector<ReceivedFrame> TLSFrameServer::frames() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frames_;
}

size_t TLSFrameServer::frameCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frames_.size();
}

bool TLSFrameServer::waitForFrames(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> guard(lock_);
  return arrived_.wait_for(guard, deadline, [&] { return frames_.size() >= n; });
}

bool TLSFrameServer::waitForClosedByPeer(int n, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> guard(lock_);
  return arrived_.wait_for(guard, deadline, [&] { return closedByPeer_.load() >= n; });
}

}  // namespace tbxtest
