/*
 * Implements the control object: each query reads the node when it is called, and each speed-limit
 * setter checks its value, then holds limitsLock_ while it reads the other limit and writes both
 * back.
 */
#include "Impls/easyagentcontrol.h"

#include <cmath>

#include "options.h"
#include "pom.h"
#include "tamberixnode.h"

namespace {

void checkLimit(CORBA::Float limit) {
  // NaN is tested on its own because every comparison with NaN is false, so limit < 0 alone would
  // let it through.
  if (std::isnan(limit) || limit < 0) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
}

}  // namespace

char* EasyAgentControl::getStatString() { return CORBA::string_dup(node_.getXMLInfoString().c_str()); }

char* EasyAgentControl::getVersionString() { return CORBA::string_dup(TamberixNode::getVersionString().c_str()); }

CORBA::Boolean EasyAgentControl::isSynced() { return node_.initComplete(); }

CORBA::Boolean EasyAgentControl::seemsFirewalled() { return node_.seemsFirewalled(); }

CORBA::Float EasyAgentControl::getSpeedLimitDL() { return node_.getDLSpeedLimit(); }

CORBA::Float EasyAgentControl::getSpeedLimitUL() { return node_.getULSpeedLimit(); }

void EasyAgentControl::setSpeedLimitDL(CORBA::Float limit) {
  checkLimit(limit);
  std::lock_guard<std::mutex> hold(limitsLock_);
  // setSpeedLimit takes upload first and download second, so the current upload limit is passed
  // back unchanged.
  node_.setSpeedLimit(node_.getULSpeedLimit(), limit);
}

void EasyAgentControl::setSpeedLimitUL(CORBA::Float limit) {
  checkLimit(limit);
  std::lock_guard<std::mutex> hold(limitsLock_);
  node_.setSpeedLimit(limit, node_.getDLSpeedLimit());
}

// The version comes from pomCoreObject's current id, not from the node.
CORBA::ULong EasyAgentControl::getDirectoryVersion() { return pomCoreObject::pomGetCurrentId(); }

CORBA::ULong EasyAgentControl::getAgentTCPPort() { return node_.getOptions().tcpPort; }
