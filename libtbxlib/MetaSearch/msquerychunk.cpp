/*
 * Carries a search query across the overlay as one chunk. getFrom copies a query's parts, id and
 * class set in. serial moves them through a stream. saveTo hands the parts and class set to a
 * query built at the receiving node.
 */
#include "MetaSearch/msquerychunk.h"

#include <stdexcept>

#include "stream.h"

POM_IMPLEMENT(TBXMetaSearchQueryChunk, "/tamberix/chunks/MetaSearch", pooled)

TBXMetaSearchQueryChunk::~TBXMetaSearchQueryChunk() = default;

TBXStream& TBXMetaSearchQueryChunk::TBXMSQueryPart::serial(TBXStream& s) {
  s.serial(tag);
  s.serial(value);
  return s.serial(operand);
}

void TBXMetaSearchQueryChunk::getFrom(const TBXMSQuery& query) {
  for (const auto& part : query.getParts()) parts.push_back({part.tag, part.value, part.operand});
  id = query.getId();
  classSet = query.getClassSet();
}

void TBXMetaSearchQueryChunk::saveTo(TBXMSQuery& query) const {
  for (const auto& part : parts) query.addPart(part.tag, part.operand, part.value);
  query.setClassSet(classSet);
}

TBXStream& TBXMetaSearchQueryChunk::serial(TBXStream& s) {
  TBXGenericChunk::serial(s);
  id.serial(s);
  s.serial(classSet);
  s.serialSTLiterator(parts);
  // Checked once after every field, so a short read anywhere (id, class set or a part) becomes an
  // exception.
  if (!s.good()) throw std::runtime_error("TBXMetaSearchQueryChunk: query cut short => corrupted ?");
  return s;
}
