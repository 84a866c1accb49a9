// One accepted connection: it reads frames as they come, hands each complete
// one to the network object's frame processing, keeps the connection's proved
// hop and BIDIR mark, and closes on a refused frame, a read error, the peer's
// close or idle time. A connection whose peer is in BIDIR mode becomes a
// bidirectional channel: it is registered in the network object's relayed
// channels, and the send task writes the peer's messages on it.
//
// Handlers are reference counted: the acceptor holds the first reference until
// the handler is registered, then the reactor keeps it alive, and whoever uses
// a handler from another thread (the send task, through the relayed channels)
// holds a reference of its own meanwhile.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "framereader.h"
#include "objid.h"
#include "tlsstream.h"

class ACEAcceptor;
class ACE_SSL_Context;
class TBXAceHelper;
struct TBXFrame;

class ACERcvHandler : public ACE_Event_Handler {
 public:
  // Drops a reference when it goes; see ACERcvHandler::Ref.
  struct Unref {
    void operator()(ACERcvHandler* handler) const { handler->remove_reference(); }
  };
  // A reference held on a handler.
  using Ref = std::unique_ptr<ACERcvHandler, Unref>;

  // A handler on the network object's reactor whose stream uses `context`; the
  // creator holds its one reference.
  ACERcvHandler(TBXAceHelper& aceHelper, ACE_SSL_Context* context);
  // Closes the stream.
  ~ACERcvHandler() override;
  ACERcvHandler(const ACERcvHandler&) = delete;
  ACERcvHandler& operator=(const ACERcvHandler&) = delete;

  // Once the TLS handshake is done: counts the connection, arms the idle timer
  // and registers for input. -1 (nothing registered) without an acceptor, when
  // the peer's address cannot be read or the reactor refuses the handler. The
  // creator drops its reference afterwards in every case.
  int open(ACEAcceptor* acceptor);

  ACE_HANDLE get_handle() const override { return stream_.get_handle(); }
  int handle_input(ACE_HANDLE) override;
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override;

  ACE_SSL_SOCK_Stream_TSS& peer() { return stream_; }

  // Writes a whole frame on the connection, holding the stream's lock, within
  // `timeout`. A frame that did not go out whole leaves the peer's reader at
  // an unknown position, so the connection is closed then and -1 returned;
  // -1 also when the connection is closing.
  int writeFrame(const TBXFrame& frame, const ACE_Time_Value& timeout);
  // Closes the connection from any thread (the reactor calls handle_close).
  void closeConnection();
  bool isClosing() const { return closing_.load(); }

  // The hop proved on this connection (Null before), and whether it is a
  // bidirectional channel.
  TBXOBJID peerId() const;
  bool isBidir() const;

 private:
  // One readable event: reads and processes what arrived; -1 closes.
  int process();
  // Reads while the stream has bytes, with its lock held; -1 closes, else
  // whether a frame was handed over.
  int readPending(bool& framed);
  void armIdleTimer(uint32_t seconds);
  // The connection has just become a bidirectional channel: registers it
  // when there is room; false closes it.
  bool registerChannel(const TBXOBJID& id);
  uint32_t secondsAlive() const;

  TBXAceHelper& aceHelper_;
  ACEAcceptor* acceptor_ = nullptr;
  std::atomic<bool> closing_{false};
  // handle_close has run (the reactor may call it from more than one path).
  std::atomic<bool> closed_{false};
  const std::chrono::steady_clock::time_point created_;
  ACE_SSL_SOCK_Stream_TSS stream_;
  // Used under the stream's lock.
  TBXTBXPState state_;
};
