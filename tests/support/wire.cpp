#include "support/wire.h"

#include "cdr.h"
#include "message.h"
#include "stream.h"

namespace tbxtest {

std::vector<uint8_t> encodeMessage(TBXMessage& message) {
  TBXOutputCDR out;
  TBXStream s(out);
  message.serial(s);
  return out.toVector();
}

}  // namespace tbxtest
