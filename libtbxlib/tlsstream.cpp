/*
 * Non-blocking TLS over ACE SSL streams: a per-thread SSL context, a TCP connect and handshakes
 * waited on with poll under a caller's deadline predicate, single non-waiting reads and writes,
 * and closing. The handshake loop calls tbxHandshakeStep, then waits in slices through
 * tbxWaitForPeer, which asks keepWaiting before each slice. Reads and writes go through callNow
 * under the stream's recursive lock, which maps OpenSSL's outcomes to bytes, would-block, end of
 * stream or errno.
 */
#include "tlsstream.h"

#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/SSL/SSL_Context.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>


ACE_TSS_Data& ACE_TSS_Data::instance() {
  thread_local ACE_TSS_Data data;
  return data;
}

// Sets the thread's context for the Scope's lifetime and restores the previous one afterwards, so
// Scopes nest.
ACE_TSS_Data::Scope::Scope(ACE_SSL_Context* context) : previous_(instance().context) {
  instance().context = context;
}

ACE_TSS_Data::Scope::~Scope() { instance().context = previous_; }

namespace {
// Falls back to ACE's process-wide context when no Scope is active on this thread.
ACE_SSL_Context* threadContext() {
  ACE_SSL_Context* context = ACE_TSS_Data::instance().context;
  return context ? context : ACE_SSL_Context::instance();
}
}  // namespace

ACE_SSL_SOCK_Stream_TSS::ACE_SSL_SOCK_Stream_TSS() : ACE_SSL_SOCK_Stream(threadContext()) {}

ACE_SSL_SOCK_Stream_TSS::ACE_SSL_SOCK_Stream_TSS(ACE_SSL_Context* context)
    : ACE_SSL_SOCK_Stream(context) {}

TBXHandshakeStep tbxHandshakeStep(ACE_SSL_SOCK_Stream& stream) {
  SSL* ssl = stream.ssl();
  if (ssl == nullptr || stream.get_handle() == ACE_INVALID_HANDLE) {
    errno = EINVAL;
    return TBXHandshakeStep::failed;
  }
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    if (r == 1) return TBXHandshakeStep::done;
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ:
        return TBXHandshakeStep::wantRead;
      case SSL_ERROR_WANT_WRITE:
        return TBXHandshakeStep::wantWrite;
      case SSL_ERROR_SYSCALL:
        if (errno == EINTR) continue;
        // A zero return or errno 0 is an end of stream during the handshake, reported as
        // ECONNRESET.
        if (r == 0 || errno == 0) errno = ECONNRESET;  // the peer went away
        return TBXHandshakeStep::failed;
      default:
        errno = EPROTO;  // the peer speaks no protocol these contexts accept
        return TBXHandshakeStep::failed;
    }
  }
}

// Returns 1 when ready, 0 on timeout and -1 on error; a negative millis polls once without waiting
// instead of blocking forever.
int tbxWaitReady(ACE_HANDLE handle, bool forWrite, int millis) {
  pollfd p{handle, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int r = ::poll(&p, 1, millis < 0 ? 0 : millis);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    // An error or hang-up is "ready": the next call on the socket reports it.
    return 1;
  }
}

// Before each slice keepWaiting gets the larger of the time slept and the clock's elapsed time
// since `since`, so the wait still advances when the clock does not move; stopping returns 0 with
// ETIME.
int tbxWaitForPeer(ACE_HANDLE handle, bool forWrite, const TBXClock& clock,
                   std::chrono::steady_clock::time_point since,
                   const TBXKeepWaiting& keepWaiting) {
  std::chrono::milliseconds slept(0);
  for (;;) {
    const auto waited = std::max(
        slept, std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - since));
    if (!keepWaiting(waited)) {
      errno = ETIME;
      return 0;
    }
    const int ready = tbxWaitReady(handle, forWrite, static_cast<int>(kTBXWaitSlice.count()));
    if (ready != 0) return ready;
    slept += kTBXWaitSlice;
  }
}

namespace {

// Waits within `timeout`, and no longer than `keepWaiting` (when given) lets.
TBXKeepWaiting within(const ACE_Time_Value& timeout, const TBXKeepWaiting& keepWaiting) {
  // Example: a 10-second timeout gives a 10000 ms bound, so a wait of 10000 ms or more stops, as
  // does keepWaiting returning false.
  const std::chrono::milliseconds bound(timeout.msec());
  return [bound, keepWaiting](std::chrono::milliseconds waited) {
    return waited < bound && (!keepWaiting || keepWaiting(waited));
  };
}

// The socket stays non-blocking afterwards, and the deadline covers all handshake steps together,
// counted from begin.
int handshake(ACE_SSL_SOCK_Stream& stream, bool server, const ACE_Time_Value& timeout,
              const TBXClock& clock, const TBXKeepWaiting& keepWaiting) {
  SSL* ssl = stream.ssl();
  if (ssl == nullptr || stream.get_handle() == ACE_INVALID_HANDLE) {
    errno = EINVAL;
    return -1;
  }
  if (stream.enable(ACE_NONBLOCK) == -1) return -1;
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  const auto begin = clock.monotonic();
  const TBXKeepWaiting bounded = within(timeout, keepWaiting);
  for (;;) {
    const TBXHandshakeStep step = tbxHandshakeStep(stream);
    if (step == TBXHandshakeStep::done) return 0;
    if (step == TBXHandshakeStep::failed) return -1;
    const bool forWrite = step == TBXHandshakeStep::wantWrite;
    if (tbxWaitForPeer(stream.get_handle(), forWrite, clock, begin, bounded) <= 0) return -1;
  }
}

}  // namespace

int tbxServerHandshake(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value& timeout,
                       const TBXClock& clock, const TBXKeepWaiting& keepWaiting) {
  return handshake(stream, true, timeout, clock, keepWaiting);
}

int tbxClientHandshake(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value& timeout,
                       const TBXClock& clock, const TBXKeepWaiting& keepWaiting) {
  return handshake(stream, false, timeout, clock, keepWaiting);
}

int tbxConnect(ACE_SSL_SOCK_Stream& stream, const ACE_INET_Addr& address,
               const ACE_Time_Value& timeout, const TBXClock& clock,
               const TBXKeepWaiting& keepWaiting) {
  // Non-blocking from the start, so connect returns EINPROGRESS instead of blocking past the
  // timeout.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Closes the socket, then sets errno to the given error, which close might otherwise overwrite.
  auto fail = [fd](int error) {
    ::close(fd);
    errno = error;
    return -1;
  };
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const auto* sa = static_cast<const sockaddr*>(address.get_addr());
  if (::connect(fd, sa, static_cast<socklen_t>(address.get_size())) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    const int ready = tbxWaitForPeer(fd, true, clock, clock.monotonic(), within(timeout, keepWaiting));
    if (ready <= 0) return fail(errno);
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(errno);
    if (error != 0) return fail(error);
  }
  stream.set_handle(fd);
  return 0;
}

namespace {

// Kept apart from -1 and from 0, so callers can tell an end of stream from an error and from
// would-block.
constexpr int kPeerClosed = -2;

// One TLS read or write without waiting, under the stream's lock: the bytes
// moved, 0 when the socket has nothing (or no room) now, kPeerClosed when
// the peer has ended the stream, -1 (errno set) on an error.
int callNow(ACE_SSL_SOCK_Stream_TSS& stream, bool write, void* data, size_t size) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(stream.lock());
  SSL* ssl = stream.ssl();
  if (ssl == nullptr || stream.get_handle() == ACE_INVALID_HANDLE) {
    errno = EBADF;
    return -1;
  }
  // OpenSSL takes an int length, so one call moves at most INT_MAX bytes and callers loop for the
  // rest.
  const int n = static_cast<int>(std::min<size_t>(size, INT_MAX));
  for (;;) {
    ERR_clear_error();
    const int r = write ? SSL_write(ssl, data, n) : SSL_read(ssl, data, n);
    if (r > 0) return r;
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        return 0;
      case SSL_ERROR_ZERO_RETURN:
        return kPeerClosed;
      case SSL_ERROR_SYSCALL:
        if (errno == EINTR) continue;
        if (r == 0 || errno == 0) return kPeerClosed;  // a plain end of stream
        return -1;
      default:
        errno = EPROTO;
        return -1;
    }
  }
}

}  // namespace

// Returns bytes read, 0 at end of stream, -1 with EWOULDBLOCK when nothing is there now, or -1
// with errno on an error.
ssize_t tbxReadNow(ACE_SSL_SOCK_Stream_TSS& stream, void* buffer, size_t size) {
  const int r = callNow(stream, false, buffer, size);
  if (r == 0) errno = EWOULDBLOCK;
  if (r == 0 || r == -1) return -1;
  return r == kPeerClosed ? 0 : r;
}

// A closed peer becomes -1 with EPIPE, because 0 already means no room now.
int tbxWriteRecordNow(ACE_SSL_SOCK_Stream_TSS& stream, const uint8_t* data, size_t size) {
  const int r = callNow(stream, true, const_cast<uint8_t*>(data), size);
  if (r != kPeerClosed) return r;
  errno = EPIPE;
  return -1;
}

// A poll failure other than EINTR counts as closed.
bool tbxPeerHasClosed(ACE_HANDLE handle) {
  pollfd p{handle, POLLRDHUP, 0};
  while (::poll(&p, 1, 0) < 0) {
    if (errno != EINTR) return true;
  }
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void tbxCloseStream(ACE_SSL_SOCK_Stream& stream) {
  const ACE_HANDLE handle = stream.get_handle();
  // Closed once already: the number may name another descriptor by now,
  // which a second TLS shutdown would write its alert into.
  if (handle == ACE_INVALID_HANDLE) return;
  // Tried once: the socket does not wait for the peer's answer. Whatever it
  // gives (the stream's own close keeps the descriptor open when the alert
  // cannot go out at once), the descriptor is closed and the stream marked
  // closed, which every call on it checks first.
  SSL* ssl = stream.ssl();
  if (ssl != nullptr && !SSL_in_init(ssl)) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl);
    ERR_clear_error();
  }
  stream.set_handle(ACE_INVALID_HANDLE);
  ACE_OS::closesocket(handle);
}

void tbxSendWithoutDelay(ACE_SSL_SOCK_Stream& stream) {
  int on = 1;
  stream.set_option(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Decrypted bytes that OpenSSL already took off the socket do not wake poll, so a reader drains
// them before waiting.
bool tbxHasPendingBytes(const ACE_SSL_SOCK_Stream& stream) {
  SSL* ssl = stream.ssl();
  return ssl != nullptr && SSL_pending(ssl) > 0;
}
