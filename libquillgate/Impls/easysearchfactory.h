// Root object "EasySearchInterfaceFactory": makes the search objects through
// which local clients search the overlay's directory objects.
#pragma once

#include <memory>

#include "Impls/easysearch.h"
#include "KorvantelEasy.h"
#include "upcallgate.h"

class TBXMetaSearchService;

class EasySearchInterfaceFactory : public virtual Gated<POA_KorvantelEasy::EasySearchInterfaceFactory> {
 public:
  // Search objects are activated in `poa`, which alone holds them.
  EasySearchInterfaceFactory(TBXMetaSearchService& service, PortableServer::POA_ptr poa,
                             const EasySearchLimits& limits = {});

  // A new search object with an empty query. Objects left idle are ended
  // first; NO_RESOURCES when the most search objects live all the same.
  KorvantelEasy::EasySearch_ptr create() override;

 private:
  TBXMetaSearchService& service_;
  std::shared_ptr<EasySearchRegistry> registry_;
  PortableServer::POA_var poa_;
};
