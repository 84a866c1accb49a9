// The results one node found for one query, on their way back to the node
// that started the search.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "message.h"
#include "objid.h"

class TBXMSResultsListener;

class TBXMetaSearchResultsChunk : public TBXGenericChunk {
  POM_DECLARE(TBXMetaSearchResultsChunk)

  struct TBXMSQueryRes {
    std::wstring name;      // the object's short name
    std::wstring info;      // its info text
    std::string className;  // the class the query was made for
    TBXStream& serial(TBXStream& s);
  };
  using ResultMap = std::unordered_map<TBXOBJID, TBXMSQueryRes>;

  TBXMetaSearchResultsChunk() = default;
  ~TBXMetaSearchResultsChunk() override;

  void setId(const TBXOBJID& queryId) { this->queryId = queryId; }
  TBXOBJID getId() const { return queryId; }

  // Adds a result unless one for that id is there already (the first stays).
  void add(const TBXOBJID& id, const std::wstring& name, const std::wstring& info,
           const std::string& className);
  uint32_t nbrItems() const { return static_cast<uint32_t>(results.size()); }
  const ResultMap& getResults() const { return results; }

  // Hands every result to the listener through its delivery lock; false for
  // a null listener and as soon as the listener refuses one (or has ended),
  // true when it took them all, also when there were none.
  bool dumpToListener(TBXMSResultsListener* listener) const;

  // Query id (20 bytes), u32 result count, then per result its object id
  // (20 bytes), name, info (wide strings) and class name. A count above 5000
  // throws "TBXStream::serialSTLmap() Map too big !" on reading, and a record
  // cut short throws too; an id met twice keeps its first result.
  TBXStream& serial(TBXStream& s) override;

 private:
  TBXOBJID queryId;
  ResultMap results;
};
