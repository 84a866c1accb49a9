// One media relay as a CORBA object: each operation is one call of the relay
// it owns, or one read of a value the relay holds.
#pragma once

#include <memory>

#include "KorvantelEasy.h"
#include "upcallgate.h"
#include "tbxrtprelay.h"

class TamberixNode;

// A bandwidth figure as the interface reports it: truncated toward zero,
// modulo 2^32 (-1.5 gives 4294967295). NaN gives 0; beyond the 64-bit range
// the value saturates there first instead of being undefined.
CORBA::ULong relayBandwidth(float value);

class EasyRTPRelay : public virtual Gated<POA_KorvantelEasy::EasyRTPRelay> {
 public:
  // Starts the relay on the node's reactor; throws std::runtime_error
  // "TBXRTPRelay()::start() failed" when it does not start (the relay is
  // then deleted with the half-built servant).
  EasyRTPRelay(TamberixNode& node, std::unique_ptr<TBXRTPRelay> relay);
  // Persists, stops and deletes the relay, so that it comes back at the next
  // start of the client interface.
  ~EasyRTPRelay() override;

  CORBA::UShort getControlPort() override { return relay_->controlPort; }
  CORBA::UShort getStreamPort() override { return relay_->streamPort; }
  CORBA::ULong nbrPeers() override { return relay_->getTotalKnownPeers(); }
  CORBA::Boolean isMaster() override { return relay_->master != 0; }
  CORBA::ULong getUploadBW() override { return relayBandwidth(relay_->uploadBW); }
  CORBA::ULong getDownloadBW() override { return relayBandwidth(relay_->downloadBW); }
  CORBA::ULong getUpTime() override { return relay_->getUpTime(); }
  KorvantelEasy::TBXOBJID_slice* getID() override;
  CORBA::Boolean addLocalStream(CORBA::UShort port) override { return relay_->addLocalClient(port); }
  // The port a local client plays the relay on (a number, not a truth value).
  CORBA::UShort isLocallyPlayed() override { return relay_->locallyPlayedPort; }
  // A master told to destroy all is destroyed through the library; any
  // other relay is persisted, then stopped. The servant stays active.
  CORBA::Boolean stop(CORBA::Boolean destroyAll) override;
  CORBA::Boolean updateMetadata(const CORBA::WChar* meta1, const CORBA::WChar* meta2, const CORBA::WChar* meta3,
                                const CORBA::WChar* meta4) override;
  CORBA::Boolean getMetadata(CORBA::WString_out meta1, CORBA::WString_out meta2, CORBA::WString_out meta3,
                             CORBA::WString_out meta4) override;
  CORBA::Boolean publishStream(const char* streamName, CORBA::UShort port) override {
    return relay_->publishStream(streamName, port);
  }
  CORBA::Boolean connect(const KorvantelEasy::TBXOBJID streamId, CORBA::UShort port) override;
  CORBA::Boolean isReceivingData() override { return relay_->isReceivingData(); }
  CORBA::Boolean isUPBandwidthOK() override { return relay_->isUPBandwidthOK(); }
  CORBA::Boolean hasMaster() override { return relay_->hasMaster(); }
  CORBA::Boolean badAuthenticate() override { return relay_->badAuthenticate(); }

  const TBXRTPRelay& relay() const { return *relay_; }

 private:
  std::unique_ptr<TBXRTPRelay> relay_;
};
