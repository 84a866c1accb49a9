// Node texts come from registration servers over plain HTTP: any bytes. Such
// an answer is first read as a refresh page that may name another server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client_connect.h"
#include "nodetext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const TBXNodeTextEntry& e : parseNodeText(text)) {
    if (e.port == 0 || e.address.empty() || e.id.isNull()) std::abort();
    if (e.address.find_first_of(":\n</") != std::string::npos) std::abort();
  }
  const std::optional<std::string> directive = tbxRefreshDirective(text);
  const std::string target = tbxRefreshTarget(text);
  if (!target.empty() && (!directive || *directive != target)) std::abort();
  if (target.find_first_of(" \r\n") != std::string::npos) std::abort();
  return 0;
}
