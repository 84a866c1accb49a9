// HTTP answers come from registration and statistics servers, or from
// anything between us and them: any bytes, cut into pieces anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client_connect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the body capacity and the piece size.
  const size_t capacity = data[0] * 3u;
  const size_t step = data[1] % 64 + 1;
  data += 2;
  size -= 2;

  // A guard byte after the capacity catches any write past it.
  std::vector<char> body(capacity + 1, '\x5A');
  TBXHttpAnswerReader reader(body.data(), capacity);
  const char* in = reinterpret_cast<const char*>(data);
  for (size_t i = 0; i < size && !reader.finished(); i += step) {
    size_t n = size - i < step ? size - i : step;
    if (reader.feed(in + i, n) > n) std::abort();
  }
  if (!reader.finished()) reader.endOfInput();
  if (!reader.finished()) std::abort();
  if (reader.bodyLength() > capacity) std::abort();
  if (reader.truncated() && (!reader.complete() || reader.bodyLength() != capacity)) std::abort();
  if (body[capacity] != '\x5A') std::abort();

  // The probe reading takes the same bytes.
  (void)ACE_TCPClient::proxyAuthFromAnswer(std::string_view(in, size));
  return 0;
}
