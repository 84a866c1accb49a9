// The periods and time-outs of the overlay protocol, in one record per node.
// The defaults are the protocol's own values and production never changes
// them; tests shorten them so that a run takes seconds instead of minutes.
#pragma once

#include <cstdint>

struct TBXTimings {
  // A node that has run this long without one accepted incoming connection
  // seems to be behind a closed firewall (status report).
  uint32_t firewalledAfterSeconds = 480;
  // Pause between two cycles of the process task, before and after the
  // router has been filled by a join.
  uint32_t processCycleSeconds = 40;
  uint32_t processCycleBeforeJoinSeconds = 20;
  // At most one HELLO per this many seconds from a node that has not joined.
  uint32_t helloIntervalSeconds = 100;
  // A node nobody has reached within this many seconds of its start goes
  // through relays.
  uint32_t bidirSwitchAfterSeconds = 240;
  // A node registered and reached by others that has still not joined this
  // long after its start declares itself joined (it is alone); after as long
  // without an accepted connection it registers as firewalled.
  uint32_t aloneAfterSeconds = 600;
  // Registration attempts, until one succeeds.
  uint32_t registrationIntervalSeconds = 360;
  // Shortest time between two writes of the datastore.
  uint32_t persistIntervalSeconds = 600;
  // Outstanding nonces and shortcut registrations are forgotten after this.
  uint32_t nonceLifetimeSeconds = 900;
  uint32_t shortcutLifetimeSeconds = 2400;
  // A forced HELLO after a refusal leaves at most once per this many seconds.
  uint32_t helloRefusalBackoffSeconds = 5;
  // How long a maintenance cycle waits for each certified blacklist and for
  // the teleconf certificates to arrive.
  uint32_t certifiedBlacklistWaitSeconds = 15;
  uint32_t certifiedTeleconfWaitSeconds = 5;

  // Connections between nodes. An accepted connection must finish its TLS
  // handshake within this time; an outgoing one its TCP connect and
  // handshake together.
  uint32_t handshakeSeconds = 10;
  uint32_t connectSeconds = 11;
  // A write that makes no progress for this long fails: the header of a
  // frame, and then each record of its body.
  uint32_t writeStallSeconds = 15;
  // Once the node stops, a send thread waits this long at most for a peer
  // that gives it nothing (a write or a connection in progress is abandoned
  // then), so that a peer that does not read holds neither the stop nor the
  // going-offline notices to the others.
  uint32_t stopPeerWaitMillis = 200;
  // After an accept error such as running out of descriptors, the listening
  // socket rests this long instead of signalling over and over.
  uint32_t acceptPauseMillis = 250;
  // A hop whose send failed is taken for dead, and its replacement sought,
  // only after this long without a message from it; it is pinged meanwhile,
  // when first suspected and then at this period.
  uint32_t deadHopConfirmSeconds = 60;
  uint32_t deadHopPingSeconds = 10;
  // A suspected hop whose pings all meet a machine that takes the
  // connection but not the frame in time is alive but behind; it is taken
  // for dead only when that lasts this long (it may hang).
  uint32_t deadHopSlowPeerSeconds = 300;
  // How long a stopping node gives its going-offline notices to leave: the
  // peers that read take theirs at once, and the node stops within a second
  // whatever the others do.
  uint32_t goingOfflineGraceMillis = 500;

  // The join. Time-out of the multicast at the join root; validity of a
  // HELLO on its way; a joined node asks to rejoin for a missing node (and
  // announces itself again) only this long after its own join or last
  // announcement; the longest wait between two rejoin requests once they
  // back off.
  uint32_t rootMCastSeconds = 90;
  uint32_t helloValiditySeconds = 100;
  uint32_t rejoinAfterSeconds = 600;
  uint32_t longestRejoinWaitSeconds = 3600;
  // Liveness: validity of a PING on its way; relations are reported only by
  // nodes joined this long.
  uint32_t pingValiditySeconds = 600;
  uint32_t relationAfterJoinSeconds = 240;
  // How long a dead-node multicast waits for its acknowledgements.
  uint32_t deadNodeTimeoutSeconds = 60;
  // How long a received message may wait for room in this node's queues,
  // and in the send queues when it is passed on; a message handed back to
  // this node by its own send path waits this long.
  uint32_t localHandOverSeconds = 15;
  uint32_t passOnSeconds = 5;
  uint32_t localDeliverySeconds = 3;
};
