// One accepted connection: it makes the TLS handshake and reads frames as
// readiness events allow, never waiting for a peer; hands each complete frame
// to the network object's frame processing, keeps the connection's proved hop
// and BIDIR mark, and closes on a refused frame, a read error, the peer's
// close, a handshake that misses its deadline, or idle time. A connection
// whose peer is in BIDIR mode becomes a bidirectional channel: it is
// registered in the network object's relayed channels, and the send task
// writes the peer's messages on it. A peer that closes while the connection
// rests for full queues does not keep the descriptor: the connection closes
// at once, and the frames it had sent are handed over as the queues make room.
//
// Handlers are reference counted: the acceptor holds the first reference until
// the handler is registered, then the reactor keeps it alive, and whoever uses
// a handler from another thread (the send task, through the relayed channels)
// holds a reference of its own meanwhile.
#pragma once

#ifdef TBX_BELOW_ACE_RUNTIME
#error "acercvhandler.h belongs to the ACE runtime, which the wire, crypto, router, store and engine layers stand below and never include"
#endif

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "framereader.h"
#include "acereactor.h"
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

  // A handler on one of the network object's event loops whose stream uses
  // `context`; the creator holds its one reference.
  ACERcvHandler(TBXAceHelper& aceHelper, ACE_SSL_Context* context);
  // Closes the stream.
  ~ACERcvHandler() override;
  ACERcvHandler(const ACERcvHandler&) = delete;
  ACERcvHandler& operator=(const ACERcvHandler&) = delete;

  // Takes the accepted non-blocking socket `fd` from the IPv4 `address`,
  // which `acceptor` admitted (and which is released when the handler
  // closes): arms the handshake deadline and registers for input; the
  // handshake advances as the peer's bytes come. -1 (the socket closed and
  // released, nothing registered) without an acceptor or when the reactor
  // refuses the handler. The creator drops its reference afterwards in
  // every case.
  int open(ACEAcceptor* acceptor, ACE_HANDLE fd, uint32_t address);

  ACE_HANDLE get_handle() const override { return stream_.get_handle(); }
  int handle_input(ACE_HANDLE) override;
  int handle_output(ACE_HANDLE) override;
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask) override;
  // The connection re-arms itself after each upcall (rearm), and rests by
  // not doing so: it stays in the loop's table, and leaves it from any
  // thread at any moment.
  int resume_handler() override { return kTbxHandlerResumesItself; }

  ACE_SSL_SOCK_Stream_TSS& peer() { return stream_; }

  // Writes a whole frame on the connection (send threads only), waiting for
  // the socket outside the stream's lock. A frame that did not go out whole
  // leaves the peer's reader at an unknown position, so the connection is
  // closed then and -1 returned; -1 also when the connection is closing.
  int writeFrame(const TBXFrame& frame);
  // Closes the connection from any thread (the reactor calls handle_close).
  void closeConnection();
  bool isClosing() const { return closing_.load(); }
  // The node clock's monotonic milliseconds at the last complete frame (or
  // the end of the handshake, or the connection's start).
  int64_t lastActivity() const { return lastActivity_.load(); }
  bool handshaking() const { return handshaking_.load(); }

  // The hop proved on this connection (Null before), and whether it is a
  // bidirectional channel.
  TBXOBJID peerId() const;
  bool isBidir() const;

 private:
  // Advances the handshake; -1 closes, else whether it is done.
  int handshake(bool& done);
  // Reads and processes what arrived; -1 closes.
  int process();
  // The connection has just become a bidirectional channel: registers it
  // when there is room, before its first frame is handed over; false closes
  // it once that frame is.
  bool registerChannel(const TBXOBJID& id);
  // After the close: hands over the frames held back, looking again later
  // while the queues stay full.
  void handOverHeld();
  void scheduleHeld(int64_t micros);
  // Lets the loop call again once it has input, unless the connection rests
  // or closes.
  void rearm();
  // Takes the connection out of its loop (handle_close runs meanwhile), then
  // closes its descriptor.
  void leave();
  // Arms the one-shot timer that checks the handshake deadline or idleness.
  void armTimer(int64_t millis);
  // Replaces the armed check with one due in `millis`.
  void rearmTimer(int64_t millis);
  // The node clock's monotonic time in milliseconds.
  int64_t nowMillis() const;

  TBXAceHelper& aceHelper_;
  ACEAcceptor* acceptor_ = nullptr;
  uint32_t address_ = 0;
  std::atomic<bool> closing_{false};
  // handle_close has run (the reactor may call it from more than one path).
  std::atomic<bool> closed_{false};
  std::atomic<bool> handshaking_{true};
  // Reading pauses while the download limit is in debt.
  std::atomic<bool> paused_{false};
  // When the connection closes with frames held back for full queues: how
  // soon to look at the queues again (0: nothing held).
  std::atomic<int64_t> heldLookMicros_{0};
  std::atomic<long> checkTimer_{-1};
  // Held while the connection is re-armed, so that its descriptor is never
  // closed under a re-arm that saw it open (see leave()).
  std::mutex armLock_;
  const int64_t created_;
  // The last complete frame (or the end of the handshake).
  std::atomic<int64_t> lastActivity_;
  ACE_SSL_SOCK_Stream_TSS stream_;
  // Used by the reading thread; other threads read the facts under it.
  mutable std::mutex stateLock_;
  TBXTBXPState state_;
};
