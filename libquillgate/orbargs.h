// What the ORB is started with. The agent hands over its own command line
// followed by endpoint options written for the ORB the interface was first
// built on; they are translated here so that the ORB in use sees only options
// it knows, and the endpoint is checked before anything listens on it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct QuillgateSettings;

class OrbArgs {
 public:
  // Translates args (argv[0] first). Understood endpoint forms:
  //   -ORBEndpoint iiop://HOST:PORT     (dropped with -ORBDottedDecimalAddresses
  //                                      N and -ORBGestalt X, which need no
  //                                      counterpart)
  //   -ORBendPoint giop:tcp:HOST:PORT
  // HOST is a dotted IPv4 address or a name from the hosts file, resolved to
  // IPv4 here so that references carry the number. Without an endpoint the ORB
  // listens on 127.0.0.1 on a port of the system's choice. Throws
  // std::invalid_argument for a malformed or unresolvable endpoint, more than
  // one endpoint, or a non-loopback one that the settings do not allow.
  OrbArgs(const std::vector<std::string>& args, const QuillgateSettings& settings);

  // The arguments ORB_init is given: the caller's, translated, followed by the
  // fixed serving options (five request threads, large messages).
  const std::vector<std::string>& orbArgs() const { return args_; }
  const std::string& host() const { return host_; }  // dotted IPv4
  uint16_t port() const { return port_; }             // 0: the system's choice

 private:
  std::vector<std::string> args_;
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 0;
};

// The number of request threads and the largest GIOP message the ORB takes
// (replies such as long directory listings exceed the usual 2 MiB).
inline constexpr unsigned kQuillgateThreads = 5;
inline constexpr unsigned long kQuillgateMaxMessage = 64ul * 1024 * 1024;
// How long a call out to a client (a search callback) may take.
inline constexpr unsigned kQuillgateClientCallTimeoutMs = 10000;
// Connections read by threads of their own; beyond, by the pool.
inline constexpr unsigned kQuillgateMaxConnectionThreads = 1000;
