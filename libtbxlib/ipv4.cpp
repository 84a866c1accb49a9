/*
 * Accepts a dotted quad through inet_pton first. Otherwise it resolves the name with getaddrinfo
 * restricted to AF_INET and keeps the first result's address, converted to host order; on failure
 * address stays 0.
 */
#include "ipv4.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "stream.h"

TBXIPv4::TBXIPv4(const std::string& host, uint16_t p) : port(p) {
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
    address = ntohl(a.s_addr);
    return;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
    address = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  }
  if (res) freeaddrinfo(res);
}

std::string TBXIPv4::addressText() const {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Address first, then port.
TBXStream& TBXIPv4::serial(TBXStream& s) { return s.serial(address).serial(port); }
