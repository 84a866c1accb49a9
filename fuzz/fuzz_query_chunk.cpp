// Search queries arrive from peers in query chunks. Arbitrary bytes are read
// as a query chunk's fields; what is accepted is rebuilt into a query, matched
// against a few info texts and printed, and must re-encode to bytes that read
// back to the same encoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MetaSearch/msquery.h"
#include "MetaSearch/msquerychunk.h"
#include "cdr.h"
#include "chunkfuzz.h"
#include "dirobjects.h"
#include "stream.h"

namespace {

// The chunk's fields, after the marker and class name a writer puts first.
std::vector<uint8_t> encodeFields(TBXMetaSearchQueryChunk& c) {
  TBXOutputCDR out;
  TBXStream s(out);
  c.serial(s);
  std::vector<uint8_t> bytes = out.toVector();
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream r(in);
  // Skip what the chunk header wrote: marker and class name.
  uint8_t marker[8];
  r.serial(marker, sizeof marker);
  std::string name;
  r.serial(name);
  return std::vector<uint8_t>(bytes.begin() + static_cast<long>(r.rd_offset()), bytes.end());
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzQuietLogs();
  TBXMetaSearchQueryChunk chunk;
  if (!fuzzDecodeFields(chunk, data, size)) return 0;

  TBXMSQuery query;
  chunk.saveTo(query);
  if (query.getParts().size() != chunk.getParts().size()) __builtin_trap();
  static const std::wstring infos[] = {
      L"", L"<NAME>song.mp3</NAME><SIZE>1E3</SIZE>",
      L"<size>16777216</size><title>\u00e9t\u00e9 &amp; \U0001F600</title>",
  };
  static const TBXOwnedDirectoryObject object;
  for (const auto& info : infos) {
    query.match(info, &object);
    query.match(info, nullptr);
  }
  query.toString();
  query.toLogString();

  // Fields of the rebuilt query round-trip exactly.
  TBXMetaSearchQueryChunk out;
  out.getFrom(query);
  const std::vector<uint8_t> first = encodeFields(out);
  TBXMetaSearchQueryChunk back;
  if (!fuzzDecodeFields(back, first.data(), first.size())) __builtin_trap();
  if (encodeFields(back) != first) __builtin_trap();
  return 0;
}
