// Root object "EasyObjects": publishes and retrieves directory objects of
// any class that has a property adapter, their content given as named byte
// strings.
#pragma once

#include "KorvantelEasy.h"
#include "upcallgate.h"

class TamberixNode;

class EasyObjects : public virtual Gated<POA_KorvantelEasy::EasyObjects> {
 public:
  explicit EasyObjects(TamberixNode& node) : node_(node) {}

  // Builds an object of className from props at `version` (sign-extended),
  // signs it when its class requires it, and stores it in place of the local
  // copy. Answers its id, or all 0xFF when it was refused; a refused object
  // leaves the local copy as it was, and a copy signed by another key is
  // never replaced.
  KorvantelEasy::TBXOBJID_slice* publish(const char* className,
                                         const KorvantelEasy::EasyObjects::propsArray& props,
                                         CORBA::Long version) override;
  // The object's properties (names ascending), low 32 bits of its version
  // and class name; false with "", 0 and no property when it is not found,
  // false with class and version when it yields no property.
  CORBA::Boolean retrieve(const KorvantelEasy::TBXOBJID objectId, CORBA::Long minVersion,
                          KorvantelEasy::EasyObjects::propsArray_out props, CORBA::Long& version,
                          CORBA::String_out className, CORBA::Long timeout) override;

 private:
  TamberixNode& node_;
};
