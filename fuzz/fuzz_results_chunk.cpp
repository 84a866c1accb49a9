// Search results arrive from peers in results chunks. Arbitrary bytes are
// read as a results chunk's fields; what is accepted is handed to a listener
// and must re-encode to bytes that read back to the same results.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MetaSearch/msresultschunk.h"
#include "MetaSearch/msresultslistener.h"
#include "cdr.h"
#include "chunkfuzz.h"
#include "message.h"
#include "stream.h"

namespace {

class Counter : public TBXMSResultsListener {
 public:
  bool addResults(const TBXOBJID&, const std::string&, const std::wstring&, const std::wstring&) override {
    return ++count % 7 != 0;  // now and then a listener asks to stop
  }
  void end() override {}
  unsigned count = 0;
};


bool same(const TBXMetaSearchResultsChunk& a, const TBXMetaSearchResultsChunk& b) {
  if (a.getId() != b.getId() || a.nbrItems() != b.nbrItems()) return false;
  for (const auto& [id, r] : a.getResults()) {
    auto it = b.getResults().find(id);
    if (it == b.getResults().end() || it->second.name != r.name || it->second.info != r.info ||
        it->second.className != r.className)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzQuietLogs();
  TBXMetaSearchResultsChunk chunk;
  if (!fuzzDecodeFields(chunk, data, size)) return 0;
  Counter listener;
  chunk.dumpToListener(&listener);

  TBXOutputCDR out;
  TBXStream s(out);
  chunk.serial(s);
  TBXMessage m;
  if (m.decodeChunks(out.data(), out.length()) != 0) __builtin_trap();
  auto* back = static_cast<TBXMetaSearchResultsChunk*>(m.getChunk("TBXMetaSearchResultsChunk"));
  if (!back || !same(chunk, *back)) __builtin_trap();
  return 0;
}
