// Arbitrary bytes as a frame body: decode into a message, and re-encode and
// decode again whatever was accepted.
#include <cstddef>
#include <cstdint>

#include <ace/Log_Msg.h>

#include "cdr.h"
#include "message.h"
#include "stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    return true;
  }();
  (void)quiet;
  TBXMessage m;
  if (m.decodeChunks(data, size) != 0) return 0;
  TBXOutputCDR out;
  TBXStream s(out);
  m.serial(s);
  TBXMessage again;
  if (again.decodeChunks(out.data(), out.length()) != 0) __builtin_trap();
  if (again.getNbrChunks() != m.getNbrChunks()) __builtin_trap();
  return 0;
}
