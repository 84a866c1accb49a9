/*
 * Wraps one TBXRTPRelay as an EasyRTPRelay servant and turns its float bandwidth figures into the
 * interface's 32-bit numbers. The constructor refuses a null relay or one that fails to start on
 * the ACE reactor singleton. The destructor goes through stop(false), so the relay is persisted
 * and then stopped rather than destroyed. getMetadata fills all four out texts whatever the relay
 * answers.
 */
#include "easyrtprelay.h"

#include <ace/Reactor.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "corbaobjid.h"
#include "corbatext.h"

// Example: 5e9, which is exact as a float, truncates to 5000000000, and its low 32 bits give
// 705032704.
CORBA::ULong relayBandwidth(float value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a float; anything at or beyond it would not fit.
  constexpr float kLimit = 9223372036854775808.0f;
  int64_t whole;
  if (value >= kLimit) whole = INT64_MAX;
  else if (value < -kLimit) whole = INT64_MIN;
  else whole = static_cast<int64_t>(value);
  // Going through uint64_t makes a negative value wrap, and the narrowing keeps its low 32 bits.
  return static_cast<CORBA::ULong>(static_cast<uint64_t>(whole));
}

EasyRTPRelay::EasyRTPRelay(TamberixNode&, std::unique_ptr<TBXRTPRelay> relay) : relay_(std::move(relay)) {
  // relay_ is tested first, so start is never called on a null relay.
  if (!relay_ || !relay_->start(ACE_Reactor::instance())) throw std::runtime_error("TBXRTPRelay()::start() failed");
}

EasyRTPRelay::~EasyRTPRelay() {
  stop(false);
}

KorvantelEasy::TBXOBJID_slice* EasyRTPRelay::getID() { return toCorbaObjId(relay_->relayId); }

CORBA::Boolean EasyRTPRelay::stop(CORBA::Boolean destroyAll) {
  // A relay that is not master ignores destroyAll, and the destroy path does not persist.
  if (relay_->master && destroyAll) return relay_->destroyAll();
  relay_->persist();
  return relay_->stop();
}

CORBA::Boolean EasyRTPRelay::updateMetadata(const CORBA::WChar* meta1, const CORBA::WChar* meta2,
                                            const CORBA::WChar* meta3, const CORBA::WChar* meta4) {
  return relay_->updateMetadata(fromCorbaWString(meta1), fromCorbaWString(meta2), fromCorbaWString(meta3),
                                fromCorbaWString(meta4));
}

CORBA::Boolean EasyRTPRelay::getMetadata(CORBA::WString_out meta1, CORBA::WString_out meta2,
                                         CORBA::WString_out meta3, CORBA::WString_out meta4) {
  std::wstring s1, s2, s3, s4;
  const bool ok = relay_->getMetadata(s1, s2, s3, s4);
  // Unset out texts would not marshal: a false answer carries empty ones.
  meta1 = toCorbaWString(ok ? s1 : std::wstring());
  meta2 = toCorbaWString(ok ? s2 : std::wstring());
  meta3 = toCorbaWString(ok ? s3 : std::wstring());
  meta4 = toCorbaWString(ok ? s4 : std::wstring());
  return ok;
}

CORBA::Boolean EasyRTPRelay::connect(const KorvantelEasy::TBXOBJID streamId, CORBA::UShort port) {
  // The port is widened to int, so every value from 0 to 65535 passes unchanged.
  return relay_->connectToStream(fromCorbaObjId(streamId), static_cast<int>(port));
}
