/*
 * Serves the relay control root object. Each relay is an EasyRTPRelay servant wrapping a
 * TBXRTPRelay, held in a ServantSet that activates, lists and withdraws it in the POA. The
 * constructor first rebuilds relays from the files in the relay persist directory. The upload cap
 * is the static TBXRTPRelay::maxBWUp, so one value serves every relay.
 */
#include "easyrtprelaycontrol.h"

#include <ace/Log_Msg.h>

#include <memory>
#include <stdexcept>

#include "tbxrtprelay.h"

EasyRTPRelayControl::EasyRTPRelayControl(TamberixNode& node, PortableServer::POA_ptr poa)
    : node_(node), relays_(poa) {
  resurrectEach(TBXRTPRelay::getPersistDir(node_), "EasyRTPRelayControl", "createRelay", [this](std::istream& in) {
    auto servant = std::make_unique<EasyRTPRelay>(node_, std::make_unique<TBXRTPRelay>(node_, in));
    // keep returns a reference meant for a caller. At start-up there is no caller, so it is
    // released at once while the set keeps its own.
    CORBA::release(relays_.keep(servant.release()));
  });
}

KorvantelEasy::EasyRTPRelayControl::Relays* EasyRTPRelayControl::getCurrentRelays() {
  return relays_.list<KorvantelEasy::EasyRTPRelayControl::Relays>();
}

KorvantelEasy::EasyRTPRelay_ptr EasyRTPRelayControl::createRelay(CORBA::UShort portA, CORBA::UShort portB,
                                                                 CORBA::Boolean flag) {
  std::unique_ptr<EasyRTPRelay> servant;
  try {
    servant = std::make_unique<EasyRTPRelay>(node_, std::make_unique<TBXRTPRelay>(node_, portB, portA, flag));
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_DEBUG, "EasyRTPRelayControl::createRelay(): Exception %C\n", e.what()));
    return KorvantelEasy::EasyRTPRelay::_nil();
  }
  return relays_.keep(servant.release());
}

CORBA::Boolean EasyRTPRelayControl::deleteRelay(KorvantelEasy::EasyRTPRelay_ptr relay) {
  return relays_.withdraw(relay, [](EasyRTPRelay& own) { own.stop(true); });
}

CORBA::ULong EasyRTPRelayControl::getMaxBWUpload() {
  return static_cast<CORBA::ULong>(TBXRTPRelay::maxBWUp.value());
}

void EasyRTPRelayControl::setMaxBWUpload(CORBA::ULong maxBW) {
  // Example: 0xFFFFFFFF becomes int32 -1 and is stored as -1, and getMaxBWUpload casts -1 back to
  // 0xFFFFFFFF.
  TBXRTPRelay::maxBWUp = static_cast<long>(static_cast<int32_t>(maxBW));
}
