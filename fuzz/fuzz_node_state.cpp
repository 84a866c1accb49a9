// The node state reader on arbitrary file contents: every input is either
// refused with a runtime_error or read into a state that writes back into
// bytes the reader takes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "nodestate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  TBXNodeState state;
  try {
    state = TBXNodeState::decode(bytes);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const TBXNodeState again = TBXNodeState::decode(state.encode());
  if (again.nodeBlacklist != state.nodeBlacklist ||
      again.objectBlacklist != state.objectBlacklist) {
    std::abort();
  }
  return 0;
}
