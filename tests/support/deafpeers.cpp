/*
 * Builds the frames that test peers send a node over TLS channels, and runs those peers. Every
 * frame comes from channelFrame. listenForGoingOffline and Prober each use one connection.
 * DeafPeers first connects all its peers, then gives each a thread that writes one buffer of eight
 * padded PINGs over and over, so join returns only once each of those writes has failed.
 */
#include "support/deafpeers.h"

#include <chrono>
#include <thread>

#include "frameheader.h"
#include "message.h"
#include "rsapair.h"
#include "support/hops.h"
#include "support/keypairs.h"
#include "support/wire.h"
#include "syschunk.h"
#include "syscommands.h"
#include "tamberixnode.h"

namespace tbxtest {

bool parseNodeText(const std::string& line, NodeText& out) {
  const size_t first = line.find(':');
  const size_t last = line.rfind(':');
  if (first != 40 || last == first) return false;
  if (!out.id.fromString(line.substr(0, 40))) return false;
  out.address = line.substr(first + 1, last - first - 1);
  const std::string port = line.substr(last + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
  out.port = static_cast<uint16_t>(std::stoul(port));
  return true;
}

std::vector<uint8_t> channelFrame(const TBXRSAPair& from, const NodeText& to, uint32_t command,
                                  bool proved, size_t padding) {
  auto m = neighbourMessage(from, to.id, command, proved);
  if (padding > 0) {
    // The sender's own id goes first, so `padding` only counts the random ids that follow it.
    auto* trace = new TBXBackTraceChunk2;
    trace->addBackTrace(from.getObjId());  // where the answer goes
    for (size_t i = 0; i < padding; ++i) trace->addBackTrace(TamberixNode::getRandomId());
    m->addChunk(trace);
  }
  return frameMessage(*m, TBXP_FLAG_BIDIR);
}

bool listenForGoingOffline(TLSPeer& peer, const NodeText& node, const char* from) {
  const auto pair = fixtureKeyPair(4096, 2);
  if (!peer.connect(node.port, from)) return false;
  std::vector<uint8_t> hello = channelFrame(*pair, node, TBXSERVICE_SYSTEM1_CMD_BP_NOTIFY);
  // The PING follows the notice in the same write. Its PONG therefore shows that the node read the
  // notice first.
  const auto ping = channelFrame(*pair, node, TBXSERVICE_SYSTEM1_CMD_PING, false);
  hello.insert(hello.end(), ping.begin(), ping.end());
  return peer.write(hello) && peer.readCommand(TBXSERVICE_SYSTEM1_CMD_PONG);
}

bool Prober::connect(const NodeText& node, const char* from) {
  const auto pair = fixtureKeyPair(4096, 9);
  // The probe is built once, unproved, for untilUnanswered to resend. Only the first PING is
  // proved.
  probe_ = channelFrame(*pair, node, TBXSERVICE_SYSTEM1_CMD_PING, false);
  return peer_.connect(node.port, from) &&
         peer_.write(channelFrame(*pair, node, TBXSERVICE_SYSTEM1_CMD_PING)) &&
         peer_.readCommand(TBXSERVICE_SYSTEM1_CMD_PONG);
}

bool Prober::untilUnanswered() {
  for (int tries = 0; tries < 20; ++tries) {
    if (!peer_.write(probe_)) return false;
    // Each answered round costs up to three seconds. A failed write gives false, not true.
    if (!peer_.readCommand(TBXSERVICE_SYSTEM1_CMD_PONG, std::chrono::seconds(3))) return true;
  }
  return false;
}

struct DeafPeers::Peer {
  ~Peer() {
    if (writer.joinable()) {
      // The writer loops until a write fails, so its writing is ended before the join. The thread
      // is joined in the body, before pair and peer are destroyed.
      peer.endWriting();
      writer.join();
    }
  }
  std::unique_ptr<TBXRSAPair> pair;
  TLSPeer peer;
  std::thread writer;
};

DeafPeers::DeafPeers() = default;
DeafPeers::~DeafPeers() = default;

bool DeafPeers::start(const NodeText& node, size_t count) {
  if (count > 6) return false;
  for (size_t i = 0; i < count; ++i) {
    // The peer is stored before it connects, so a peer that fails here is still destroyed with
    // DeafPeers. No writer has started at that point.
    Peer& p = *peers_.emplace_back(std::make_unique<Peer>());
    p.pair = fixtureKeyPair(4096, static_cast<unsigned>(3 + i));
    const std::string from = "127.0.0." + std::to_string(30 + i);
    if (!p.peer.connect(node.port, from.c_str()) ||
        !p.peer.write(channelFrame(*p.pair, node, TBXSERVICE_SYSTEM1_CMD_PING))) {
      return false;
    }
  }
  for (auto& p : peers_) {
    std::vector<uint8_t> pings;
    const auto one = channelFrame(*p->pair, node, TBXSERVICE_SYSTEM1_CMD_PING, false, 1000);
    for (int k = 0; k < 8; ++k) pings.insert(pings.end(), one.begin(), one.end());
    // Each Peer sits behind its own unique_ptr, so this raw pointer stays valid. The thread
    // captures its own copy of the buffer.
    Peer* peer = p.get();
    peer->writer = std::thread([peer, pings] {
      while (peer->peer.write(pings)) {
      }
    });
  }
  return true;
}

void DeafPeers::join() {
  for (auto& p : peers_) {
    if (p->writer.joinable()) p->writer.join();
  }
}

}  // namespace tbxtest
