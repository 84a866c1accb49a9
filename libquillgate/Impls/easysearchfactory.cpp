#include "easysearchfactory.h"

#include "Impls/easysearch.h"

EasySearchInterfaceFactory::EasySearchInterfaceFactory(TBXMetaSearchService& service, PortableServer::POA_ptr poa)
    : service_(service), poa_(PortableServer::POA::_duplicate(poa)) {}

KorvantelEasy::EasySearch_ptr EasySearchInterfaceFactory::create() {
  auto* search = new EasySearch(service_, poa_);
  PortableServer::ServantBase_var owned(search);  // from here on the POA holds the only reference
  PortableServer::ObjectId_var id = poa_->activate_object(search);
  search->activatedAs(id.in());
  return search->_this();
}
