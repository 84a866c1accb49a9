/*
 * Builds and checks the LAN discovery datagram. encodeLanDatagram writes the magic, id and port at
 * fixed offsets, decodeLanDatagram reads them back and rejects malformed input, and
 * acceptLanDatagram adds the socket-level tests before decoding.
 */
#include "landatagram.h"

#include <cstring>

namespace {
constexpr char kMagic[6] = {'T', 'B', 'X', 'P', '1', '!'};
// Only five of the six magic bytes are compared, so the last one may vary.
constexpr size_t kComparedMagic = 5;
constexpr size_t kIdOffset = sizeof kMagic;
constexpr size_t kPortOffset = kIdOffset + TBXOBJID::kSize;
// The offsets must end exactly at the datagram size, so a change to the magic or the id size fails
// to compile.
static_assert(kPortOffset + 2 == kTBXLanDatagramSize);
}  // namespace

TBXLanDatagram encodeLanDatagram(const TBXOBJID& id, uint16_t tcpPort) {
  TBXLanDatagram out{};
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  std::memcpy(out.data() + kIdOffset, id.data(), TBXOBJID::kSize);
  // The port is written big-endian: 8080 (0x1F90) becomes 0x1F, then 0x90.
  out[kPortOffset] = static_cast<uint8_t>(tcpPort >> 8);
  out[kPortOffset + 1] = static_cast<uint8_t>(tcpPort & 0xFF);
  return out;
}

std::optional<TBXLanAnnounce> decodeLanDatagram(const uint8_t* data, size_t n) {
  if (!data || n < kTBXLanDatagramSize) return std::nullopt;
  if (std::memcmp(data, kMagic, kComparedMagic) != 0) return std::nullopt;
  TBXLanAnnounce a;
  a.id = TBXOBJID(data + kIdOffset);
  a.tcpPort = static_cast<uint16_t>(data[kPortOffset] << 8 | data[kPortOffset + 1]);
  if (a.id.isNull() || a.tcpPort == 0) return std::nullopt;
  return a;
}

std::optional<TBXLanAnnounce> acceptLanDatagram(const uint8_t* data, size_t n,
                                                uint16_t senderUdpPort, uint16_t ownUdpPort,
                                                const TBXOBJID& ownId) {
  // The sender's port is tested before any byte is read.
  if (senderUdpPort != ownUdpPort) return std::nullopt;
  auto a = decodeLanDatagram(data, n);
  if (!a || a->id == ownId) return std::nullopt;
  return a;
}
