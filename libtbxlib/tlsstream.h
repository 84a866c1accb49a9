// The stream of every node connection, and the per-thread choice of the TLS
// context new streams are made with.
//
// A stream is made with a context and keeps it for life. ACE's connection
// machinery makes streams by default construction, so each thread that makes
// connections names its node's context for them first: reactor threads the
// server context (accepted connections), send threads the client context
// (outgoing connections). Threads of different nodes thus never mix contexts,
// and several nodes live in one process.
#pragma once

#include <ace/Guard_T.h>
#include <ace/INET_Addr.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "clock.h"

class ACE_SSL_Context;

// The calling thread's context for the streams it makes.
struct ACE_TSS_Data {
  ACE_SSL_Context* context = nullptr;
  // This thread's record.
  static ACE_TSS_Data& instance();

  // Names `context` for the streams the calling thread makes while it lives,
  // and restores the previous choice at scope end.
  class Scope {
   public:
    explicit Scope(ACE_SSL_Context* context);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ACE_SSL_Context* previous_;
  };
};

// A TLS stream plus two locks. One TLS session must never be used by two
// threads at once, and a reactor thread reads the stream while send threads
// may write on it (a bidirectional channel): every TLS call holds lock(),
// briefly, never across a wait. A writer holds writeLock() for a whole frame,
// so that frames of two writers never interleave.
class ACE_SSL_SOCK_Stream_TSS : public ACE_SSL_SOCK_Stream {
 public:
  // Made with the calling thread's context (ACE's default context when the
  // thread named none, whose handshakes with nodes fail).
  ACE_SSL_SOCK_Stream_TSS();
  explicit ACE_SSL_SOCK_Stream_TSS(ACE_SSL_Context* context);

  ACE_Recursive_Thread_Mutex& lock() const { return lock_; }
  ACE_Thread_Mutex& writeLock() const { return writeLock_; }

  // The error of a write that gave up on the peer or broke off inside a
  // frame (0 while none did): the stream carries no more frames, and
  // writers that were waiting for writeLock() meanwhile fail at once with
  // the same error instead of each waiting for the peer in turn. Set under
  // writeLock().
  int writeFailure() const { return writeFailure_.load(); }
  void failWrites(int error) { writeFailure_ = error; }

 private:
  mutable ACE_Recursive_Thread_Mutex lock_;
  mutable ACE_Thread_Mutex writeLock_;
  std::atomic<int> writeFailure_{0};
};

// One step of a TLS handshake on a non-blocking socket.
enum class TBXHandshakeStep { done, wantRead, wantWrite, failed };
// Advances the handshake as far as the socket allows without waiting; the
// role must have been set (SSL_set_accept_state or SSL_set_connect_state).
// On `failed`, errno says why (ECONNRESET: the peer went away; EPROTO: it
// speaks nothing these contexts accept).
TBXHandshakeStep tbxHandshakeStep(ACE_SSL_SOCK_Stream& stream);

// Reads at most `size` decrypted bytes without waiting, holding the stream's
// lock for the call only: the count, 0 when the peer has closed, -1 with
// errno EWOULDBLOCK when nothing can be read now (the socket will signal
// more), or -1 with another errno on an error.
ssize_t tbxReadNow(ACE_SSL_SOCK_Stream_TSS& stream, void* buffer, size_t size);

// One TLS write of at most one record without waiting, under lock(): bytes
// written, 0 when the socket has no room now, -1 (errno set) on an error.
int tbxWriteRecordNow(ACE_SSL_SOCK_Stream_TSS& stream, const uint8_t* data, size_t size);

// How long a thread that may wait (a send thread, a test) goes on waiting
// for a peer that gives it nothing: asked before every slice of at most
// kTBXWaitSlice with how long it has waited so far; false gives the wait up.
// The caller may so end a wait at any time (the node stops, the thread is
// cancelled), not only at its deadline.
using TBXKeepWaiting = std::function<bool(std::chrono::milliseconds waited)>;
inline constexpr std::chrono::milliseconds kTBXWaitSlice{50};

// Waits until the socket is readable (or writable) for as long as
// `keepWaiting` says: 1 ready, 0 given up (errno ETIME), -1 error. The time
// waited counts from `since` on `clock` (the node's), and is at least the
// slices waited, so that a clock that stands still (a test's) holds no wait
// for ever.
int tbxWaitForPeer(ACE_HANDLE handle, bool forWrite, const TBXClock& clock,
                   std::chrono::steady_clock::time_point since,
                   const TBXKeepWaiting& keepWaiting);

// Writes all `size` bytes as TLS records of at most kTBXRecordBytes, holding
// writeLock() throughout and lock() for each record only; waits for the
// socket outside both (tbxWaitForPeer: the time waited counts from the last
// bytes the socket took, and the write fails with errno ETIME when
// `keepWaiting` gives up). `beforeRecord(bytes)` runs before each record
// outside lock() (a rate limit may wait there) and abandons the write by
// answering false. Answers the bytes written, all of them on success;
// `written` less than `size` means the far reader is lost inside a frame.
// A write that fails, gives up, or is abandoned inside the frame fails the
// stream's later writes too (writeFailure).
inline constexpr size_t kTBXRecordBytes = 16384;
template <class BeforeRecord>
size_t tbxWriteAll(ACE_SSL_SOCK_Stream_TSS& stream, const uint8_t* data, size_t size,
                   const TBXClock& clock, const TBXKeepWaiting& keepWaiting,
                   BeforeRecord&& beforeRecord);

// A whole handshake on a connected socket, waiting for it within `timeout`
// (for threads that may wait: send threads, tests). The socket is left
// non-blocking. 0 when the handshake completed, -1 (errno set; ETIME when
// time ran out) otherwise.
// The deadline is kept on `clock` (the node's); `keepWaiting` may end the
// wait sooner.
int tbxServerHandshake(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value& timeout,
                       const TBXClock& clock = TBXClock::real(),
                       const TBXKeepWaiting& keepWaiting = nullptr);
int tbxClientHandshake(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value& timeout,
                       const TBXClock& clock = TBXClock::real(),
                       const TBXKeepWaiting& keepWaiting = nullptr);

// Waits until the socket is readable (or writable) for at most `millis`;
// 1 ready, 0 time-out, -1 error. poll(): descriptors above 1,023 are fine.
int tbxWaitReady(ACE_HANDLE handle, bool forWrite, int millis);

// A TCP connection to `address` made within `timeout` (on `clock`;
// `keepWaiting` may end the wait sooner), given to `stream`, its socket
// non-blocking and sending without delay. 0, or -1 with errno set (ETIME
// when time ran out; nothing held then).
int tbxConnect(ACE_SSL_SOCK_Stream& stream, const ACE_INET_Addr& address,
               const ACE_Time_Value& timeout, const TBXClock& clock = TBXClock::real(),
               const TBXKeepWaiting& keepWaiting = nullptr);

// Whether the peer has closed or reset the connection, as far as the socket
// already knows, without waiting or reading: a frame written now would be
// taken by the system and lost.
bool tbxPeerHasClosed(ACE_HANDLE handle);

// Closes the stream once, whatever the TLS settings and the socket's room:
// the descriptor is closed and the stream marked closed, and a later call
// does nothing. One whose handshake has not completed is closed without a
// TLS shutdown, which would only fail.
void tbxCloseStream(ACE_SSL_SOCK_Stream& stream);

// Small frames leave at once instead of waiting for the far side to
// acknowledge what went before.
void tbxSendWithoutDelay(ACE_SSL_SOCK_Stream& stream);

// Decrypted bytes the stream holds that its socket no longer signals: a reader
// must take them before it waits for the socket again.
bool tbxHasPendingBytes(const ACE_SSL_SOCK_Stream& stream);

// ------------------------------------------------------------------------

template <class BeforeRecord>
size_t tbxWriteAll(ACE_SSL_SOCK_Stream_TSS& stream, const uint8_t* data, size_t size,
                   const TBXClock& clock, const TBXKeepWaiting& keepWaiting,
                   BeforeRecord&& beforeRecord) {
  ACE_Guard<ACE_Thread_Mutex> frame(stream.writeLock());
  if (const int error = stream.writeFailure()) {
    errno = error;
    return 0;
  }
  size_t at = 0;
  const auto fail = [&](int error) {
    stream.failWrites(error);
    errno = error;
    return at;
  };
  while (at < size) {
    const size_t record = size - at < kTBXRecordBytes ? size - at : kTBXRecordBytes;
    if (!beforeRecord(record)) return at == 0 ? at : fail(ECANCELED);
    const auto since = clock.monotonic();
    for (;;) {
      const int r = tbxWriteRecordNow(stream, data + at, record);
      if (r > 0) {
        at += static_cast<size_t>(r);
        break;
      }
      if (r < 0) return fail(errno);
      if (tbxWaitForPeer(stream.get_handle(), true, clock, since, keepWaiting) <= 0) {
        return fail(errno);
      }
    }
  }
  return at;
}
