/*
 * Both servants handle requests in their own _dispatch: one forwards every request, the other
 * serves only the ORB's built-in operations.
 */
#include "rootservants.h"

#include <omniORB4/callHandle.h>

#include <cstring>

CORBA::Boolean KeyForwarder::_dispatch(omniCallHandle&) {
  throw omniORB::LOCATION_FORWARD(CORBA::Object::_duplicate(target_.in()), 0);
}

void* PendingServant::_ptrToInterface(const char* repoId) {
  // Only repoId_ and CORBA::Object narrow here; any other id gives null.
  if (repoId_ == repoId || std::strcmp(repoId, CORBA::Object::_PD_repoId) == 0) return this;
  return nullptr;
}

CORBA::Boolean PendingServant::_dispatch(omniCallHandle& handle) {
  // "_is_a", "_non_existent" and the like are the ORB's own.
  if (handle.operation_name()[0] == '_') return PortableServer::ServantBase::_dispatch(handle);
  throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO);
}
