/*
 * Makes search objects on demand. The factory owns one EasySearchRegistry and hands it to every
 * search object it makes, so that idle objects can be reaped and their number kept below the limit
 * before a new one is made.
 */
#include "easysearchfactory.h"

#include <ace/Log_Msg.h>

#include "MetaSearch/metasearch.h"
#include "corbaerror.h"
#include "tamberixnode.h"

EasySearchInterfaceFactory::EasySearchInterfaceFactory(TBXMetaSearchService& service, PortableServer::POA_ptr poa,
                                                       const EasySearchLimits& limits)
    : service_(service),
      registry_(std::make_shared<EasySearchRegistry>(service.getNode().getClock(), limits)),
      poa_(PortableServer::POA::_duplicate(poa)) {}

KorvantelEasy::EasySearch_ptr EasySearchInterfaceFactory::create() {
  // Idle objects are reaped before the room check, so the slots they free count for this very
  // call.
  for (const PortableServer::ObjectId& idle : registry_->takeIdle()) {
    try {
      poa_->deactivate_object(idle);
    } catch (const CORBA::Exception& e) {
      // Ended meanwhile by its own query.
      ACE_DEBUG((LM_DEBUG, "EasySearch: idle object already gone (%C)\n", describeCorbaException(e).c_str()));
    }
  }
  if (!registry_->hasRoom()) {
    ACE_DEBUG((LM_WARNING, "EasySearch: search object refused, %u live already\n",
               unsigned(registry_->limits().maxObjects)));
    throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
  }
  auto* search = new EasySearch(service_, poa_, registry_);
  PortableServer::ServantBase_var owned(search);  // from here on the POA holds the only reference
  PortableServer::ObjectId_var id = poa_->activate_object(search);
  // The id reaches the object before its reference leaves this call, so it can deactivate itself
  // and counts in the registry from its first request.
  search->activatedAs(id.in());
  return search->_this();
}
