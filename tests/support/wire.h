// Messages to and from their wire bytes in tests.
#pragma once

#include <cstdint>
#include <vector>

class TBXGenericChunk;
class TBXMessage;

namespace tbxtest {

// One chunk as a message body holds it: marker, class name, fields.
std::vector<uint8_t> encodeChunk(TBXGenericChunk& chunk);

// The chunk-list body the message encodes to.
std::vector<uint8_t> encodeMessage(TBXMessage& message);

// The whole frame a node writes for a body: header and body, compressed as a
// sender compresses it (block size 3).
std::vector<uint8_t> frameBody(const std::vector<uint8_t>& body, uint32_t frameFlags = 0);
// The same for the message's encoded body.
std::vector<uint8_t> frameMessage(TBXMessage& message, uint32_t frameFlags = 0);

}  // namespace tbxtest
