// Node texts come from registration servers over plain HTTP: any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nodetext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const TBXNodeTextEntry& e : parseNodeText(text)) {
    if (e.port == 0 || e.address.empty() || e.id.isNull()) std::abort();
    if (e.address.find_first_of(":\n</") != std::string::npos) std::abort();
  }
  return 0;
}
