// An IPv4 endpoint: address as a host-order number, and a port.
#pragma once

#include <cstdint>
#include <string>

class TBXStream;

struct TBXIPv4 {
  uint32_t address = 0;  // 192.168.1.2 is 0xC0A80102
  uint16_t port = 0;

  TBXIPv4() = default;
  TBXIPv4(uint32_t addr, uint16_t p) : address(addr), port(p) {}
  // Takes a dotted quad or resolves a host name; an unknown host gives
  // address 0, which callers treat as "no address".
  TBXIPv4(const std::string& host, uint16_t p);

  bool hasAddress() const { return address != 0; }
  // "a.b.c.d"
  std::string addressText() const;

  TBXStream& serial(TBXStream& s);

  friend bool operator==(const TBXIPv4& a, const TBXIPv4& b) {
    return a.address == b.address && a.port == b.port;
  }
  friend bool operator!=(const TBXIPv4& a, const TBXIPv4& b) { return !(a == b); }
};
