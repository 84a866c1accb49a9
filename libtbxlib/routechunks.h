// The two chunks that carry routing information between nodes.
#pragma once

#include <cstdint>

#include "ipv4.h"
#include "message.h"
#include "objid.h"
#include "router.h"

// Who is joining, announcing or dead, and at which level.
class TBXHelloChunk : public TBXGenericChunk {
  POM_DECLARE(TBXHelloChunk)

  TBXHelloChunk() = default;
  TBXStream& serial(TBXStream& s) override;

  uint32_t getRank() const { return rank; }
  void setRank(uint32_t v) { rank = v; }
  const TBXOBJID& getEmitter() const { return emitter; }
  void setEmitter(const TBXOBJID& v) { emitter = v; }
  const TBXIPv4& getEmitterIPv4() const { return emitterAddress; }
  void setEmitterIPv4(const TBXIPv4& v) { emitterAddress = v; }

 private:
  uint32_t rank = 0xFFFFFFFF;
  TBXOBJID emitter;
  TBXIPv4 emitterAddress;
};

// Node ids with their endpoints: part of a routing table handed over.
class TBXRouteXFRChunk : public TBXGenericChunk {
  POM_DECLARE(TBXRouteXFRChunk)

  TBXRouteXFRChunk() = default;
  TBXStream& serial(TBXStream& s) override;

  TBXRouteList& routes() { return routes_; }
  const TBXRouteList& routes() const { return routes_; }

  void getFromStore(const TBXOBJID& id, TBXRouterStore& store) { routes_.getFromStore(id, store); }
  void getFromRouterAndStore(unsigned level, const TBXStandardRouter& router, TBXRouterStore& store) {
    routes_.getFromRouterAndStore(level, router, store);
  }
  void updateRouterAndStore(TBXStandardRouter& router, TBXRouterStore& store) const {
    routes_.updateRouterAndStore(router, store);
  }

 private:
  TBXRouteList routes_;
};
