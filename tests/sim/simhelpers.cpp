/*
 * Helpers that tests use to drive and inspect a simulated overlay: they build routed system
 * messages and signed objects, record where messages of one command end, and ask each node's
 * router or store what it believes. recordDeliveries hooks into nodes through the network's start
 * installers, while claimants, routeEnd and holdsValid query nodes directly.
 */
#include "simhelpers.h"

#include <ace/Log_Msg.h>

#include "dirobjects.h"
#include "dirobjectschunk.h"
#include "keypool.h"
#include "message.h"
#include "objectstore.h"
#include "router.h"

#include <set>

namespace tbxsim {

void quietNodeLogs() {
  ACE_LOG_MSG->priority_mask(LM_CRITICAL | LM_ALERT | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
}

std::unique_ptr<TBXMessage> systemMessage(SimNetwork& net, uint32_t command,
                                          const TBXOBJID& target) {
  auto m = std::make_unique<TBXMessage>(net.clock());
  m->setDefaults();
  m->setCommand(command);
  m->setTarget(target);
  return m;
}

void recordDeliveries(SimNetwork& net, uint32_t command, std::vector<Delivery>& into) {
  // The installer runs on live nodes now and again at every later start. It holds net and into by
  // reference, so both must outlive the network's events.
  net.onNodeStart([&net, &into, command](SimNode& node) {
    const uint32_t i = node.index();
    node.engine().onSystemCommand(command, [&net, &into, i](TBXMessage& m, bool& isTarget) {
      // Nodes that only pass the message on return here without recording it.
      if (!isTarget) return;
      Delivery d;
      d.node = i;
      d.target = m.getTarget();
      d.sender = m.getSender();
      d.ttl = m.getTTL();
      d.atMicros = net.clock().micros();
      // A message without such a chunk leaves objects empty.
      if (auto* chunk =
              dynamic_cast<TBXDirectoryObjectsChunk*>(m.getChunk("TBXDirectoryObjectsChunk"))) {
        for (uint32_t k = 0; k < chunk->getNbrObjs(); ++k) d.objects.push_back(chunk->getID(k));
      }
      into.push_back(std::move(d));
    });
  });
}

bool holdsValid(SimNetwork& net, uint32_t at, uint32_t whom) {
  TBXIPv4 address;
  bool valid = false;
  return net.node(at).store().getNodeInfo(net.node(whom).id(), address, valid) && valid;
}

std::vector<uint32_t> claimants(SimNetwork& net, const TBXOBJID& id) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < net.size(); ++i) {
    if (net.node(i).alive() && net.node(i).router().areWeTarget(id, TBXOBJID::Null)) {
      out.push_back(i);
    }
  }
  return out;
}

std::optional<uint32_t> routeEnd(SimNetwork& net, uint32_t from, const TBXOBJID& target) {
  std::set<uint32_t> passed;
  uint32_t at = from;
  for (;;) {
    TBXStandardRouter& router = net.node(at).router();
    if (router.areWeTarget(target, TBXOBJID::Null)) return at;
    // This check comes after the target test. In a chain A to B to A, A's second visit fails the
    // insert and ends the route with nothing.
    if (!passed.insert(at).second) return std::nullopt;
    const std::optional<uint32_t> next = net.find(router.getNextHop(target));
    // A next hop that no simulated node carries ends the route with nothing.
    if (!next) return std::nullopt;
    at = *next;
  }
}

TBXDirectoryObjectPtr signedObject(const TBXOBJID& id, uint64_t version) {
  auto object = TBXDirectoryObjectPtr::adopt(new TBXOBJIDListDirectoryObject);
  object->setObjId(id);
  object->setVersion(version);
  object->setPublishable(true);
  object->sign(signingKey());
  return object;
}

}  // namespace tbxsim
