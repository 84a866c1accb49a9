// The two narrow interfaces through which a node's overlay engine acts on the
// world. The engine never opens a socket, starts a thread or reads a clock of
// its own: whoever owns it (the ACE network object in production, the
// simulator in tests) implements these and drives the engine with the
// messages that arrive and the timers that fall due.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "objid.h"

class TBXClock;
class TBXMessage;

// Time, and call-backs after a delay.
class TBXScheduler {
 public:
  using TimerId = uint64_t;  // 0 never names a timer
  virtual ~TBXScheduler() = default;

  // Wall seconds (clock().now()) for what goes on the wire or to disk; the
  // monotonic time for every deadline.
  virtual const TBXClock& clock() const = 0;
  // Calls `due` once, `delay` from now on the monotonic clock, on the
  // owner's thread of timers; 0 when no timer could be set (`due` is then
  // never called).
  virtual TimerId callAfter(std::chrono::milliseconds delay, std::function<void()> due) = 0;
  // The timer will not fire (nothing when it fired or is unknown). A call
  // already running is not waited for.
  virtual void cancel(TimerId id) = 0;
};

// Where the engine's messages go. The send side of a transport takes each
// queued message for the network, asks the engine for its route
// (TBXEngine::route), writes it to that hop's link, adding the hop proof on
// a link's first frame (TBXEngine::addHopProof), and reports a failed write
// (TBXEngine::sendFailed). Messages that arrive on a link go to
// TBXEngine::receiveFrame with that link's state.
class TBXTransport {
 public:
  virtual ~TBXTransport() = default;

  // Takes the message in every case. local: for this node's own handling,
  // which ends in TBXEngine::dispatch; else for the send side. Waits at most
  // timeoutSeconds for room (0: as long as the node runs). False when the
  // message was dropped instead.
  virtual bool queue(std::unique_ptr<TBXMessage> message, bool local, uint32_t timeoutSeconds) = 0;
  // Whether a node in BIDIR mode that this node relays keeps an open channel
  // here (its frames then go over that channel, not through a shortcut).
  virtual bool hasChannel(const TBXOBJID& id) = 0;
  // The port this node listens on, which every message leaving it announces.
  virtual uint16_t listenPort() const = 0;
  // Whether the node runs: once it stops, its queues refuse every message
  // on purpose, and a refusal then is no fault.
  virtual bool running() const { return true; }
};
