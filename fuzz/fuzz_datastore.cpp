// A datastore file is read back at every start; whatever its bytes, loading
// must neither crash nor leak, and must leave the store usable.
//
// Each input is loaded twice: as the file it is, and with its body scrambled
// first for the version it names, so that the loader unscrambles it back to
// the fuzzer's own bytes and the record decoding itself gets explored.
#include <ace/Log_Msg.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "datastore_keystream.h"
#include "objectstore.h"

namespace {

TBXOBJID fuzzNodeId() {
  TBXOBJID id;
  id.fromString("C8ED12375C81A6CBF0153A5F84A9CEF3183D6287");
  return id;
}

void load(std::vector<uint8_t> file) {
  TBXObjectStore store(fuzzNodeId());
  store.loadFromBytes(file);
  // The store stays whole: every object it took can be counted and persisted.
  if (store.snapshot().size() != store.getNbrObjects()) std::abort();
  if (store.getNbrNodes() > store.getNbrObjects()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
    return true;
  }();
  (void)quiet;
  std::vector<uint8_t> file(data, data + size);
  load(file);
  if (size > 4 && (data[0] == 2 || data[0] == 3) && data[1] == 0 && data[2] == 0 && data[3] == 0) {
    if (data[0] == 3) {
      TBXDatastoreCipher(fuzzNodeId()).apply(file.data() + 4, file.size() - 4);
    } else {
      TBXKeystreamGenerator(fuzzNodeId()).xorInto(file.data() + 4, file.size() - 4);
    }
    load(std::move(file));
  }
  return 0;
}
