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

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Time_Value.h>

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

// A TLS stream plus the recursive lock that every reader and writer holds
// while using it: a reactor thread reads the stream while send threads may
// write on it (a bidirectional channel), and one TLS session must never be
// used by two threads at once.
class ACE_SSL_SOCK_Stream_TSS : public ACE_SSL_SOCK_Stream {
 public:
  // Made with the calling thread's context (ACE's default context when the
  // thread named none, whose handshakes with nodes fail).
  ACE_SSL_SOCK_Stream_TSS();
  explicit ACE_SSL_SOCK_Stream_TSS(ACE_SSL_Context* context);

  ACE_Recursive_Thread_Mutex& lock() const { return lock_; }

 private:
  mutable ACE_Recursive_Thread_Mutex lock_;
};

// The server side of the TLS handshake on a stream whose socket was just
// accepted, within `timeout`. The socket is left non-blocking: a peer that
// stops in the middle of a TLS record must not hold the reading thread, which
// learns of it as EWOULDBLOCK and waits for the reactor instead. 0 when the
// handshake completed, -1 (errno set; ETIME when time ran out) otherwise.
int tbxServerHandshake(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value& timeout);

// Decrypted bytes the stream holds that its socket no longer signals: a reader
// must take them before it waits for the socket again.
bool tbxHasPendingBytes(const ACE_SSL_SOCK_Stream& stream);
