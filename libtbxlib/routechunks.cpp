/*
 * Registers both routing chunks and reads or writes their fields, base chunk fields first.
 */
#include "routechunks.h"

#include "stream.h"

POM_IMPLEMENT(TBXHelloChunk, "/tamberix/chunks/routerv1.0", pooled)
POM_IMPLEMENT(TBXRouteXFRChunk, "/tamberix/chunks/routerv1.0", pooled)

TBXStream& TBXHelloChunk::serial(TBXStream& s) {
  TBXGenericChunk::serial(s);
  // One order serves writing and reading alike: rank, emitter id, then emitter address.
  s.serial(rank);
  emitter.serial(s);
  return emitterAddress.serial(s);
}

TBXStream& TBXRouteXFRChunk::serial(TBXStream& s) {
  TBXGenericChunk::serial(s);
  return routes_.serial(s);
}
