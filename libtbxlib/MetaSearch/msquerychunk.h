// A search query on its way through the overlay: the sender fills the chunk
// from its query, every node that handles it rebuilds a query of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MetaSearch/msquery.h"
#include "message.h"
#include "objid.h"

class TBXMetaSearchQueryChunk : public TBXGenericChunk {
  POM_DECLARE(TBXMetaSearchQueryChunk)

  struct TBXMSQueryPart {
    std::wstring tag;
    std::wstring value;
    uint32_t operand = 0;
    TBXStream& serial(TBXStream& s);
  };

  TBXMetaSearchQueryChunk() = default;
  ~TBXMetaSearchQueryChunk() override;

  TBXOBJID getId() const { return id; }
  const std::string& getClassSet() const { return classSet; }
  const std::vector<TBXMSQueryPart>& getParts() const { return parts; }

  // Appends the query's parts as they are, then takes its id and class name.
  void getFrom(const TBXMSQuery& query);
  // Adds every carried part to the query (which upper-cases them), then sets
  // its class name; the query keeps its own id (the carried one is getId()).
  void saveTo(TBXMSQuery& query) const;

  // Query id (20 bytes), class name, u32 part count, then per part tag,
  // value (wide strings) and operand (u32). Reading appends to the parts;
  // more than 5000 parts throw "TBXStream::serialSTLiterator() Map too big !",
  // and a record cut short throws too, so that a truncated query is never
  // taken for one with empty (match-everything) parts.
  TBXStream& serial(TBXStream& s) override;

 private:
  TBXOBJID id;
  std::string classSet;
  std::vector<TBXMSQueryPart> parts;
};
