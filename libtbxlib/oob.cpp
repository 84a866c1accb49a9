/*
 * Registers this node with the OOB servers and resolves host names to IPv4 text. tbxGetOOB walks a
 * fixed array of slots in index order. The first half is copied from options.oobURL. The second
 * half starts empty and is filled only when a configured server answers with an acceptable refresh
 * page, so that redirect is asked later in the same pass. Each request goes through fetch on a
 * client of its own. Node texts go to the caller's reader, and the result tells whether any of
 * them was taken.
 */
#include "oob.h"

#include <ace/Log_Msg.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "client_connect.h"
#include "options.h"

namespace {

// Configured URLs, then one redirect slot for each of them.
constexpr size_t kConfiguredSlots = TBXConfigOptions::kUrlSlots;
// Slot j's redirect lands in slot j + kConfiguredSlots: with 10 configured slots, a refresh
// answered at slot 3 fills slot 13.
constexpr size_t kSlots = 2 * kConfiguredSlots;

// One slot's exchange: the answer's body (empty when none came), or nothing
// when the request could not be sent (an unusable URL, or a server out of
// reach, which the client has logged).
std::optional<std::string> fetch(const TBXConfigOptions& options, const std::string& request,
                                 TBXProxyProbe* probe) {
  ACE_TCPClient client(options.proxyHost, options.proxyPort, options.proxyUser,
                       options.proxyPassword, true, probe);
  // Zero means nothing was sent; the caller then skips the slot without logging a failure.
  if (client.p_http_req(request) == 0) return std::nullopt;
  std::vector<char> buffer(kOOBAnswerBufferBytes);
  uint32_t n = client.p_http_rcv(buffer.data(), kOOBAnswerBufferBytes, kOOBAnswerTimeoutSec);
  client.close();
  // The body holds exactly the n bytes received, so an answer with no data becomes an empty
  // string, which tbxGetOOB logs as a failed registration.
  return std::string(buffer.data(), n);
}

}  // namespace

std::string tbxOOBQuery(const TBXOOBIdentity& self, bool firewalled) {
  std::string q = "?nid=" + tbxPercentEncode(self.nodeId.toString());
  q += "&np=" + tbxPercentEncode(std::to_string(self.tcpPort));
  q += "&nip=" + tbxPercentEncode(self.address);
  q += "&libid=" + tbxPercentEncode(self.libraryVersion);
  q += "&version=4";
  if (firewalled) q += "&fwclose=1";
  return q;
}

bool tbxHasRegistrationServers(const TBXConfigOptions& options) {
  return std::any_of(options.oobURL.begin(), options.oobURL.end(),
                     [](const std::string& url) { return !url.empty(); });
}

bool tbxGetOOB(const TBXConfigOptions& options, const TBXOOBIdentity& self, bool firewalled,
               const TBXNodeTextReader& readNodeText, TBXProxyProbe* probe) {
  std::array<std::string, kSlots> slots;
  // Redirect slots stay empty here, so the loop skips them unless a refresh fills them.
  for (size_t j = 0; j < kConfiguredSlots; ++j) slots[j] = options.oobURL[j];

  bool registered = false;
  for (size_t j = 0; j < kSlots; ++j) {
    if (slots[j].empty()) continue;
    // Configured URLs get the query appended; redirect targets are asked exactly as given.
    const bool configured = j < kConfiguredSlots;
    const std::optional<std::string> answer =
        fetch(options, configured ? slots[j] + tbxOOBQuery(self, firewalled) : slots[j], probe);
    if (!answer) continue;
    const std::string& body = *answer;

    if (std::optional<std::string> directive = tbxRefreshDirective(body)) {
      // A refresh page is never read as a node list, whatever its target.
      std::string target = tbxRefreshTarget(body);
      // An empty target means tbxRefreshTarget refused the URL; the raw directive is only logged.
      if (target.empty()) {
        ACE_DEBUG((LM_WARNING, ACE_TEXT("ACEProcessTask: Refused redirect to (%C).\n"),
                   tbxUrlForLog(*directive).c_str()));
      } else {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEProcessTask: Redirected to OOB (%C).\n"),
                   tbxUrlForLog(target).c_str()));
        // Only a configured slot stores its redirect, so a refresh answered by a redirect is
        // logged and dropped.
        if (configured) slots[j + kConfiguredSlots] = std::move(target);
      }
      continue;
    }

    // An empty body never reaches the reader. The loop goes on after a success, so every slot is
    // still asked.
    if (!body.empty() && readNodeText(body)) {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEProcessTask: Registered to OOB (%C).\n"),
                 tbxUrlForLog(slots[j]).c_str()));
      registered = true;
    } else {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEProcessTask: Register to OOB (%C) FAILED.\n"),
                 tbxUrlForLog(slots[j]).c_str()));
    }
  }
  return registered;
}

std::string tbxHostIPv4(const std::string& hostName, int index) {
  if (hostName.empty() || index < 0) return kTBXBadIp;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  if (getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0 || !found) return kTBXBadIp;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  int i = 0;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    // The index counts only IPv4 entries that carry an address: index 1 returns the second such
    // entry.
    if (i++ != index) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return kTBXBadIp;
    return text;
  }
  return kTBXBadIp;
}

std::string getNICIp(int index) {
  char name[513] = {};
  // One byte is kept back from gethostname, so the name stays terminated even if it is cut short.
  if (gethostname(name, 512) != 0) return kTBXBadIp;
  return tbxHostIPv4(name, index);
}
