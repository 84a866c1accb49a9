// Registration with the OOB servers: HTTP servers that note a starting node's
// id, port and address and answer with a node text (nodes to join through) or
// with a refresh page that names another registration URL.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "objid.h"

class TBXConfigOptions;
class TBXProxyProbe;

// What a registration reports about this node.
struct TBXOOBIdentity {
  TBXOBJID nodeId;             // "nid"
  uint16_t tcpPort = 0;        // "np": the port other nodes connect to
  std::string address;         // "nip": getNICIp(0), or the address the node was given
  std::string libraryVersion;  // "libid"
};

// Answers are read up to this many bytes (one less, with the terminating 0)
// and for at most this long.
inline constexpr uint32_t kOOBAnswerBufferBytes = 32768;
inline constexpr uint32_t kOOBAnswerTimeoutSec = 60;

// The node's reader of node texts: adds the nodes a text names (other than
// this node) to the store as not yet verified; true when it took at least one.
using TBXNodeTextReader = std::function<bool(std::string_view text)>;

// The query appended to a configured registration URL: "?nid=", "&np=",
// "&nip=", "&libid=", "&version=4" and, when the node seems firewalled,
// "&fwclose=1", every value percent-encoded.
std::string tbxOOBQuery(const TBXOOBIdentity& self, bool firewalled);

// Whether any registration URL is configured (options.oobURL).
bool tbxHasRegistrationServers(const TBXConfigOptions& options);

// One registration attempt. Every configured registration URL (options.oobURL,
// in slot order) is asked, each on a connection of its own made with the
// options' proxy settings. A node text answered is handed to readNodeText; a
// refresh page answered to a configured URL names an "http://" URL that is
// asked later in the same attempt, without the query; a refresh page answered
// to such a redirect is not followed. True when at least one answer gave a
// node. Runs on the calling thread; a server that is slow costs up to the
// connection time-out plus kOOBAnswerTimeoutSec.
// What a proxy wants is learnt in `probe` (the node's; each client's own when
// null).
bool tbxGetOOB(const TBXConfigOptions& options, const TBXOOBIdentity& self, bool firewalled,
               const TBXNodeTextReader& readNodeText, TBXProxyProbe* probe = nullptr);

// The index-th IPv4 address of this host's own name, dotted; "#badip#" when
// the name does not resolve or has no address at that index. Asks the system
// resolver: production only (tests give the node its address).
std::string getNICIp(int index);

// The same for a given host name.
std::string tbxHostIPv4(const std::string& hostName, int index);

inline constexpr const char* kTBXBadIp = "#badip#";
