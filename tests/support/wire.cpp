/*
 * Encodes chunks and messages through their own serial methods into a TBXOutputCDR buffer via a
 * TBXStream, and wraps a body in a frame with tbxWriteFrame.
 */
#include "support/wire.h"

#include <stdexcept>

#include "cdr.h"
#include "framewriter.h"
#include "message.h"
#include "stream.h"

namespace tbxtest {

std::vector<uint8_t> encodeChunk(TBXGenericChunk& chunk) {
  TBXOutputCDR out;
  TBXStream s(out);
  chunk.serial(s);
  return out.toVector();
}

std::vector<uint8_t> encodeMessage(TBXMessage& message) {
  TBXOutputCDR out;
  TBXStream s(out);
  message.serial(s);
  return out.toVector();
}

std::vector<uint8_t> frameMessage(TBXMessage& message, uint32_t frameFlags) {
  return frameBody(encodeMessage(message), frameFlags);
}

std::vector<uint8_t> frameBody(const std::vector<uint8_t>& body, uint32_t frameFlags) {
  TBXFrame frame;
  // Any status other than ok throws, so callers never receive a partial frame.
  if (tbxWriteFrame(body.data(), body.size(), frameFlags, 3, frame) != TBXFrameWriteStatus::ok) {
    throw std::runtime_error("the message cannot be framed");
  }
  return frame.bytes;
}

}  // namespace tbxtest
