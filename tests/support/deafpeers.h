// A node in a process of its own (the tbxnode helper program) whose peers
// never read: its node text, the frames peers send it over connections kept
// for the answers (channels), a peer that hears it go offline, a peer that
// asks whether it still answers, and the peers that send PINGs as fast as it
// takes them and never read the (large) PONGs, until every send thread of
// the node waits on one of them. For the tests of its stop and the
// benchmark that times that stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objid.h"
#include "support/tlspeer.h"

class TBXRSAPair;

namespace tbxtest {

struct NodeText {
  TBXOBJID id;
  std::string address;
  uint16_t port = 0;
};

// "<40 hex digits>:<address>:<port>"
bool parseNodeText(const std::string& line, NodeText& out);

// What a peer sends the node over a channel. A back trace of `padding` ids
// beyond the sender's own makes the message, and the answer that carries it
// back, as large as a caller needs.
std::vector<uint8_t> channelFrame(const TBXRSAPair& from, const NodeText& to, uint32_t command,
                                  bool proved = true, size_t padding = 0);

// Connects `peer` from `from` as a back pointer of the node (with the key
// pair of variant 2), so that it hears the node go offline: true once the
// node has answered a PING after the notice, and so has taken the notice.
bool listenForGoingOffline(TLSPeer& peer, const NodeText& node, const char* from);

// A peer that asks whether the node still answers (with the key pair of
// variant 9). Once it has asked, a peer that writes while the node stops
// loses its connection: a peer that must hear the node go must not ask.
class Prober {
 public:
  // True once the node has answered its first PING.
  bool connect(const NodeText& node, const char* from);
  // PINGs until one is not answered within three seconds (the node answers
  // nobody: every send thread is held), twenty at most: true then.
  bool untilUnanswered();

 private:
  TLSPeer peer_;
  std::vector<uint8_t> probe_;
};

// Peers that never read, each from an address of its own (127.0.0.30 and
// on) with a key pair of its own (variants 3 and on): each writes large
// PINGs until the node is gone and a write fails.
class DeafPeers {
 public:
  DeafPeers();
  // Peers still writing (a caller that failed early) end with their
  // connections.
  ~DeafPeers();
  DeafPeers(const DeafPeers&) = delete;
  DeafPeers& operator=(const DeafPeers&) = delete;

  // Connects `count` peers (six at most: variant 9 is the prober's), each
  // with a first proved PING, then starts their writing; false when one
  // cannot connect or write.
  bool start(const NodeText& node, size_t count);
  // Waits until every peer has stopped writing: the node is gone.
  void join();

 private:
  struct Peer;
  std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace tbxtest
