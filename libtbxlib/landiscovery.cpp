#include "landiscovery.h"

#include <ace/Log_Msg.h>
#include <ace/Time_Value.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "landatagram.h"

namespace {

// Room for a burst of announcements between two cycles; the kernel caps it
// at its own limit.
constexpr int kReceiveBufferBytes = 512 * 1024;

}  // namespace

TBXLanDiscovery::TBXLanDiscovery(uint16_t udpPort, std::string broadcastAddress,
                                 std::chrono::milliseconds receiveWait,
                                 size_t maxDatagramsPerCycle)
    : port_(udpPort),
      broadcastAddress_(std::move(broadcastAddress)),
      receiveWait_(receiveWait),
      maxPerCycle_(maxDatagramsPerCycle) {}

TBXLanDiscovery::~TBXLanDiscovery() { close(); }

bool TBXLanDiscovery::open() {
  close();
  if (port_ == 0) return true;

  in_addr parsed{};
  haveTarget_ = inet_pton(AF_INET, broadcastAddress_.c_str(), &parsed) == 1;
  if (haveTarget_) {
    target_.set(port_, ntohl(parsed.s_addr));
  } else {
    ACE_DEBUG((LM_ERROR,
               ACE_TEXT("TBXLanDiscovery: broadcast address (%C) is not a dotted IPv4 address, "
                        "nothing will be announced.\n"),
               broadcastAddress_.c_str()));
  }

  // Address reuse lets several nodes of one host share the port; each of
  // them gets every broadcast.
  ACE_INET_Addr local(port_, static_cast<ACE_UINT32>(INADDR_ANY));
  if (socket_.open(local, PF_INET, 0, 1) == -1) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("TBXLanDiscovery: cannot bind UDP port %u: %p\n"),
               static_cast<unsigned>(port_), ACE_TEXT("open")));
    return false;
  }
  int on = 1;
  if (socket_.set_option(SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == -1) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("TBXLanDiscovery: %p\n"), ACE_TEXT("SO_BROADCAST")));
    socket_.close();
    return false;
  }
  int bytes = kReceiveBufferBytes;
  socket_.set_option(SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);  // a smaller one still works
  open_ = true;
  return true;
}

void TBXLanDiscovery::close() {
  if (open_) socket_.close();
  open_ = false;
}

std::vector<TBXLanHeard> TBXLanDiscovery::runStep(const TBXOBJID& self, uint16_t tcpPort) {
  announce(self, tcpPort);  // a failed send leaves the reading to do
  return receive(self);
}

bool TBXLanDiscovery::announce(const TBXOBJID& self, uint16_t tcpPort) {
  if (!open_ || !haveTarget_) return false;
  const TBXLanDatagram datagram = encodeLanDatagram(self, tcpPort);
  // An explicit destination: the socket's broadcast form would go out on
  // every interface whatever the setting says.
  return socket_.send(datagram.data(), datagram.size(), target_) ==
         static_cast<ssize_t>(datagram.size());
}

std::vector<TBXLanHeard> TBXLanDiscovery::receive(const TBXOBJID& self) {
  std::vector<TBXLanHeard> heard;
  if (!open_) return heard;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(receiveWait_).count();
  uint8_t buffer[kTBXLanDatagramSize];
  for (size_t read = 0; read < maxPerCycle_; ++read) {
    ACE_Time_Value wait(static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000));
    ACE_INET_Addr from;
    ssize_t n = socket_.recv(buffer, sizeof buffer, from, 0, &wait);
    if (n < 0) break;  // nothing more this cycle (time-out or error)
    // An empty datagram is one more short one, not the end of the queue.
    if (n == 0 || from.get_type() != AF_INET) continue;
    auto announce = acceptLanDatagram(buffer, static_cast<size_t>(n), from.get_port_number(),
                                      port_, self);
    if (!announce) continue;
    TBXLanHeard node{announce->id, TBXIPv4(from.get_ip_address(), announce->tcpPort)};
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEProcessTask: Decoded %C %X:%X.\n"),
               node.id.toString().c_str(), static_cast<unsigned>(node.address.address),
               static_cast<unsigned>(node.address.port)));
    heard.push_back(node);
  }
  return heard;
}
