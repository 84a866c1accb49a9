// Messages to and from their wire bytes in tests.
#pragma once

#include <cstdint>
#include <vector>

class TBXMessage;

namespace tbxtest {

// The chunk-list body the message encodes to.
std::vector<uint8_t> encodeMessage(TBXMessage& message);

}  // namespace tbxtest
