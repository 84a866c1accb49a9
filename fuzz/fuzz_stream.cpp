// Arbitrary bytes through every read path of the stream. The first bytes pick
// the sequence of reads; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "frameheader.h"
#include "ipv4.h"
#include "objid.h"
#include "stream.h"
#include "wtext.h"

namespace {

void readOne(TBXStream& s, uint8_t op) {
  switch (op % 16) {
    case 0: { bool v; s.serial(v); break; }
    case 1: { uint8_t v; s.serial(v); break; }
    case 2: { uint16_t v; s.serial(v); break; }
    case 3: { uint32_t v; s.serial(v); break; }
    case 4: { int32_t v; s.serial(v); break; }
    case 5: { uint64_t v; s.serial(v); break; }
    case 6: { float v; s.serial(v); break; }
    case 7: { std::string v; s.serial(v); break; }
    case 8: {
      std::wstring v;
      s.serial(v);
      TBXUCSToUTF conv(v);
      conv.getUTF8();
      conv.getUTF16();
      break;
    }
    case 9: { uint8_t raw[37]; s.serial(raw, sizeof raw); break; }
    case 10: { TBXOBJID v; v.serial(s); break; }
    case 11: { TBXIPv4 v; v.serial(s); TBXNetFrameHeader h; h.serial(s); break; }
    case 12: { std::set<TBXOBJID> v; s.serialSTLiterator(v); break; }
    case 13: { std::list<std::wstring> v; s.serialSTLiterator2(v); break; }
    case 14: { std::unordered_map<TBXOBJID, std::string> v; s.serialSTLmap(v); break; }
    default: { std::multimap<std::wstring, uint32_t> v; s.serialSTLmap2(v); break; }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t nops = 1 + data[0] % 16;
  if (size < 1 + nops) return 0;
  const uint8_t* ops = data + 1;
  const uint8_t* body = data + 1 + nops;
  size_t len = size - 1 - nops;
  TBXInputCDR in(body, len);
  TBXStream s(in);
  try {
    for (size_t round = 0; round < 64 && s.length() > 0; ++round) readOne(s, ops[round % nops]);
  } catch (const std::runtime_error&) {
    // A refused container is a decoding failure, as callers treat it.
  }
  // Any UTF-8 text goes through the decoder too.
  std::string text(reinterpret_cast<const char*>(body), len);
  TBXUTF8ToUCS conv(text);
  conv.getUCS();
  return 0;
}
