/*
 * Collects one node's results for a query, keyed by object id, and carries them back. add fills
 * the map, and serial moves the query id and the map through a stream. dumpToListener feeds each
 * result to the listener's deliver in the unordered map's iteration order, which follows no sort.
 */
#include "MetaSearch/msresultschunk.h"

#include <stdexcept>

#include "MetaSearch/msresultslistener.h"
#include "stream.h"

POM_IMPLEMENT(TBXMetaSearchResultsChunk, "/tamberix/chunks/MetaSearch", pooled)

TBXMetaSearchResultsChunk::~TBXMetaSearchResultsChunk() = default;

TBXStream& TBXMetaSearchResultsChunk::TBXMSQueryRes::serial(TBXStream& s) {
  s.serial(name);
  s.serial(info);
  return s.serial(className);
}

void TBXMetaSearchResultsChunk::add(const TBXOBJID& id, const std::wstring& name,
                                    const std::wstring& info, const std::string& className) {
  // try_emplace leaves an existing entry untouched, so a second result for the same id is dropped.
  results.try_emplace(id, TBXMSQueryRes{name, info, className});
}

bool TBXMetaSearchResultsChunk::dumpToListener(TBXMSResultsListener* listener) const {
  if (!listener) return false;
  for (const auto& [id, r] : results) {
    if (!listener->deliver(id, r.className, r.name, r.info)) return false;
  }
  return true;
}

TBXStream& TBXMetaSearchResultsChunk::serial(TBXStream& s) {
  TBXGenericChunk::serial(s);
  queryId.serial(s);
  s.serialSTLmap(results);
  if (!s.good()) throw std::runtime_error("TBXMetaSearchResultsChunk: results cut short => corrupted ?");
  return s;
}
