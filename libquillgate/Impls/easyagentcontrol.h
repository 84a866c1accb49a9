// Root object "EasyAgentControl": questions about the running node and its
// two speed limits. Every answer is read from the node when it is asked.
#pragma once

#include <mutex>

#include "KorvantelEasy.h"
#include "upcallgate.h"

class TamberixNode;

class EasyAgentControl : public virtual Gated<POA_KorvantelEasy::EasyAgentControl> {
 public:
  explicit EasyAgentControl(TamberixNode& node) : node_(node) {}

  char* getStatString() override;
  char* getVersionString() override;
  CORBA::Boolean isSynced() override;
  CORBA::Boolean seemsFirewalled() override;
  CORBA::Float getSpeedLimitDL() override;
  CORBA::Float getSpeedLimitUL() override;
  // Limits are kbit/s, 0 = none. A negative or NaN limit is refused with
  // BAD_PARAM: the node would keep and persist it.
  void setSpeedLimitDL(CORBA::Float limit) override;
  void setSpeedLimitUL(CORBA::Float limit) override;
  CORBA::ULong getDirectoryVersion() override;
  CORBA::ULong getAgentTCPPort() override;

 private:
  TamberixNode& node_;
  // The node sets both limits in one call, so changing one means reading the
  // other first; without the lock two clients changing the two limits at
  // once could each put back the other's old value.
  std::mutex limitsLock_;
};
