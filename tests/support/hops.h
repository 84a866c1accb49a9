// What a previous hop sends a node under test: messages with the hop's ids and
// the hop authentication that proves the hop's node id.
#pragma once

#include <cstdint>
#include <memory>

#include "message.h"
#include "objid.h"

class TBXRSAPair;

namespace tbxtest {

// An id of `fill` bytes whose first byte is `first`.
TBXOBJID filledId(uint8_t fill, uint8_t first);

// Node key pairs long enough to prove a hop (4096 and 8192 bits), loaded once
// from the key fixtures.
const TBXRSAPair& provingPairA();
const TBXRSAPair& provingPairB();

// A system message from the hop `src` (its srcTCPPort `srcPort`) for `target`.
std::unique_ptr<TBXMessage> hopMessage(const TBXOBJID& src, const TBXOBJID& target,
                                       uint32_t command, uint16_t srcPort = 4242);

// Adds the hop authentication that `pair` presents to the node `receiver`.
void addProof(TBXMessage& message, const TBXRSAPair& pair, const TBXOBJID& receiver);

// A point-to-point system message (MSGFLAG_NONROUTABLE) from the pair's node
// to its neighbour `receiver`, proved unless told otherwise, as the node's
// handlers take it: a PING names the nonce its PONG answers.
std::unique_ptr<TBXMessage> neighbourMessage(const TBXRSAPair& pair, const TBXOBJID& receiver,
                                             uint32_t command, bool proved = true);

}  // namespace tbxtest
