// The LAN discovery announcement: "TBXP1!", the sender's 20-byte node id and
// its TCP listen port big-endian, 28 bytes in all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "objid.h"

inline constexpr size_t kTBXLanDatagramSize = 28;

using TBXLanDatagram = std::array<uint8_t, kTBXLanDatagramSize>;

struct TBXLanAnnounce {
  TBXOBJID id;
  uint16_t tcpPort = 0;
};

TBXLanDatagram encodeLanDatagram(const TBXOBJID& id, uint16_t tcpPort);

// Reads an announcement. Refused: fewer than 28 bytes, a first five bytes
// other than "TBXP1" (the sixth is not compared, so later versions of the
// announcement are still heard), the all-F "no id", and TCP port 0. Bytes past
// the 28th are ignored, as a 28-byte receive would cut them.
std::optional<TBXLanAnnounce> decodeLanDatagram(const uint8_t* data, size_t n);

// decodeLanDatagram plus the tests that need the receiving socket: the
// datagram must come from the discovery port itself (senderUdpPort ==
// ownUdpPort), and our own announcement, which the broadcast brings back, is
// dropped.
std::optional<TBXLanAnnounce> acceptLanDatagram(const uint8_t* data, size_t n,
                                                uint16_t senderUdpPort, uint16_t ownUdpPort,
                                                const TBXOBJID& ownId);
