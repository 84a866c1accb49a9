// Root object "EasyRTPRelayControl": makes, lists and deletes the node's
// media relays, and reads and sets the upload cap they share. At
// construction it brings back every relay persisted by an earlier run.
#pragma once

#include "Impls/easyrtprelay.h"
#include "Impls/servantset.h"
#include "KorvantelEasy.h"
#include "upcallgate.h"

class TamberixNode;

class EasyRTPRelayControl : public virtual Gated<POA_KorvantelEasy::EasyRTPRelayControl> {
 public:
  // Relay servants are activated in, and deactivated from, `poa`; when the
  // control goes, each persists and stops its relay as the POA lets it go.
  EasyRTPRelayControl(TamberixNode& node, PortableServer::POA_ptr poa);

  KorvantelEasy::EasyRTPRelayControl::Relays* getCurrentRelays() override;
  // Nil when the relay cannot be made or started (logged).
  KorvantelEasy::EasyRTPRelay_ptr createRelay(CORBA::UShort portA, CORBA::UShort portB, CORBA::Boolean flag) override;
  // Only a relay of this control is stopped and forgotten; any other
  // reference gives false and nothing is called on it.
  CORBA::Boolean deleteRelay(KorvantelEasy::EasyRTPRelay_ptr relay) override;
  // The cap is held as a signed 32-bit number by the relays; its bits pass
  // unchanged both ways.
  CORBA::ULong getMaxBWUpload() override;
  void setMaxBWUpload(CORBA::ULong maxBW) override;

 private:
  TamberixNode& node_;
  ServantSet<KorvantelEasy::EasyRTPRelay, EasyRTPRelay> relays_;
};
