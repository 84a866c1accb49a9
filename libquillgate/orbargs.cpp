#include "orbargs.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <memory>

#include "quillgate.h"

namespace {

// HOST:PORT with PORT in 0..65535 (0 picks a free port).
void splitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    throw std::invalid_argument("client interface endpoint \"" + text + "\" is not HOST:PORT");
  host = text.substr(0, colon);
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(digits) > 65535)
    throw std::invalid_argument("client interface endpoint \"" + text + "\" has a bad port");
  port = static_cast<uint16_t>(std::stoul(digits));
}

// Numbers and hosts-file names only: AI_NUMERICSERV, and the caller's
// environment decides whether a name can reach DNS; the agent's default is
// "localhost".
in_addr resolveIPv4(const std::string& host) {
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) == 1) return addr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    throw std::invalid_argument("client interface host \"" + host + "\" cannot be resolved");
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  return reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
}

bool isLoopback(in_addr addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

}  // namespace

OrbArgs::OrbArgs(const std::vector<std::string>& args, const QuillgateSettings& settings) {
  bool haveEndpoint = false;
  auto takeEndpoint = [&](const std::string& hostPort) {
    if (haveEndpoint) throw std::invalid_argument("client interface: more than one endpoint given");
    haveEndpoint = true;
    std::string host;
    splitHostPort(hostPort, host, port_);
    const in_addr addr = resolveIPv4(host);
    if (!isLoopback(addr) && !settings.allowRemoteBind)
      throw std::invalid_argument("client interface endpoint \"" + hostPort +
                                  "\" is not on the loopback network, and remote clients are not enabled");
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, text, sizeof text);
    host_ = text;
  };
  auto valueAfter = [&](size_t i) -> const std::string& {
    if (i + 1 >= args.size()) throw std::invalid_argument("client interface: " + args[i] + " needs a value");
    return args[i + 1];
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-ORBEndpoint") {
      const std::string& url = valueAfter(i++);
      const std::string scheme = "iiop://";
      if (url.compare(0, scheme.size(), scheme) != 0)
        throw std::invalid_argument("client interface endpoint \"" + url + "\" is not iiop://HOST:PORT");
      takeEndpoint(url.substr(scheme.size()));
    } else if (a == "-ORBendPoint") {
      const std::string& spec = valueAfter(i++);
      const std::string scheme = "giop:tcp:";
      if (spec.compare(0, scheme.size(), scheme) != 0)
        throw std::invalid_argument("client interface endpoint \"" + spec + "\" is not giop:tcp:HOST:PORT");
      takeEndpoint(spec.substr(scheme.size()));
    } else if (a == "-ORBDottedDecimalAddresses" || a == "-ORBGestalt") {
      ++i;
    } else {
      args_.push_back(a);
    }
  }
  if (args_.empty()) args_.push_back("quillgate");

  const std::vector<std::string> fixed = {
      "-ORBendPoint", "giop:tcp:" + host_ + ":" + (port_ ? std::to_string(port_) : std::string()),
      // Each connection is read on a thread of its own, so that a client
      // that sends half a message holds no request slot (upcallgate.h); a
      // connection silent that long is closed, also one stuck mid-message.
      "-ORBthreadPerConnectionPolicy", "1",
      "-ORBinConScanPeriod", std::to_string(settings.idleConnectionSeconds),
      // Past this many connections the ORB reads with a pool as large as the
      // number of request slots.
      "-ORBthreadPerConnectionUpperLimit", std::to_string(kQuillgateMaxConnectionThreads),
      "-ORBmaxServerThreadPoolSize", std::to_string(kQuillgateThreads),
      "-ORBgiopMaxMsgSize", std::to_string(kQuillgateMaxMessage),
      "-ORBclientCallTimeOutPeriod", std::to_string(kQuillgateClientCallTimeoutMs),
  };
  args_.insert(args_.end(), fixed.begin(), fixed.end());
}
