// Root object "EasySearchInterfaceFactory": makes the search objects through
// which local clients search the overlay's directory objects.
#pragma once

#include "KorvantelEasy.h"

class TBXMetaSearchService;

class EasySearchInterfaceFactory : public virtual POA_KorvantelEasy::EasySearchInterfaceFactory {
 public:
  // Search objects are activated in `poa`, which alone holds them.
  EasySearchInterfaceFactory(TBXMetaSearchService& service, PortableServer::POA_ptr poa);

  // A new search object with an empty query.
  KorvantelEasy::EasySearch_ptr create() override;

 private:
  TBXMetaSearchService& service_;
  PortableServer::POA_var poa_;
};
