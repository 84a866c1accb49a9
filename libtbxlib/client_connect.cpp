/*
 * Implements a small HTTP/1.1 client over ACE sockets. open connects either straight to the target
 * or to a proxy. For a proxy it first runs CheckForProxyAuth, which probes on a separate
 * connection and stores what it learns in the shared TBXProxyProbe. p_http_req builds a header
 * with BuildHeader and sends it, adding Basic proxy credentials unless the stored finding is NTLM.
 * p_http_rcv feeds received bytes into a TBXHttpAnswerReader, a state machine driven by feed,
 * headerDone and lineDone, until the body is done or has failed. The order on one client is open,
 * then p_http_req, then p_http_rcv; beside the client sit Base64, percent-encoding, refresh-page
 * and log helpers.
 */
#include "client_connect.h"

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/SOCK_Connector.h>
#include <ace/Time_Value.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "parse_url.h"

namespace {

using Clock = std::chrono::steady_clock;

// The sizes are compared first, so strncasecmp reads at most a.size() bytes of either view and
// needs no terminating 0 byte.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Lowers A-Z only, whatever the locale; bytes at or above 0x80 pass unchanged.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Strips only spaces and tabs, so a stray CR or LF stays in the result; for example " 12\t"
// becomes "12".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// For "Basic realm=x" this gives "Basic"; a value with no blank or comma is returned whole.
std::string_view firstToken(std::string_view value) {
  return value.substr(0, value.find_first_of(" \t,"));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Calls f(name, value) for every field line of a header block; the status
// line and lines without a name are passed over.
template <class F>
void forEachField(std::string_view header, F f) {
  // A block with no CRLF holds at most a status line, so it has no fields to report.
  size_t eol = header.find("\r\n");
  if (eol == std::string_view::npos) return;
  header.remove_prefix(eol + 2);
  while (!header.empty()) {
    eol = header.find("\r\n");
    std::string_view line = header.substr(0, eol);
    // A last line without a CRLF is still reported, and the loop then ends on the empty view.
    header = eol == std::string_view::npos ? std::string_view() : header.substr(eol + 2);
    size_t colon = line.find(':');
    // A line that starts with ':' has no name and is skipped like one with no colon.
    if (colon == std::string_view::npos || colon == 0) continue;
    f(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
}

// A request line and a Host field must not be split or extended by what a
// URL or a caller put in them.
bool safeRequestText(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Rejects controls, space and DEL, while bytes at or above 0x80 pass; a CR, LF or blank in the
    // text could otherwise start a new header line or a new request-line token.
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

// One receive that ends by the deadline: bytes read, 0 when the peer
// closed, -1 on error or when the time is up.
ssize_t recvBefore(const ACE_SOCK_Stream& s, char* buf, size_t n, Clock::time_point deadline) {
  auto now = Clock::now();
  if (now >= deadline) return -1;
  // Every call in a loop waits only for what is left of one shared deadline; for example, 2.5 s
  // left gives wait(2, 500000).
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
  ACE_Time_Value wait(static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000));
  return s.recv(buf, n, &wait);
}

bool sendAll(const ACE_SOCK_Stream& s, const std::string& data, unsigned timeoutSec) {
  ACE_Time_Value wait(timeoutSec);
  size_t sent = 0;
  // The result of send_n is ignored: the count in `sent` alone says whether everything went,
  // including a partial send cut off by the timeout. MSG_NOSIGNAL keeps a peer that has closed
  // from raising SIGPIPE.
  s.send_n(data.data(), data.size(), MSG_NOSIGNAL, &wait, &sent);
  return sent == data.size();
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the index of c in kBase64, or -1 for '=' and any other byte, which ends the run that
// base64_decode reads.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Answer reader

size_t TBXHttpAnswerReader::feed(const char* data, size_t n) {
  size_t i = 0;
  // Bytes after the end of the answer are left unread; the return value tells the caller where the
  // answer stopped.
  while (i < n && !finished()) {
    switch (state_) {
      case State::Header:
        line_.push_back(data[i++]);
        // A header block of exactly kMaxHeaderBytes is allowed; one more byte fails. Each interim
        // answer starts the count again because line_ is cleared.
        if (line_.size() > kMaxHeaderBytes) {
          fail();
        } else if (line_.size() >= 4 && line_.compare(line_.size() - 4, 4, "\r\n\r\n") == 0) {
          headerDone();
        }
        break;
      case State::Body: {
        size_t k = n - i;
        // A Close-framed body takes everything offered; a Length body takes no more than is still
        // announced.
        if (framing_ == Framing::Length && k > remaining_) k = static_cast<size_t>(remaining_);
        putBody(data + i, k);
        i += k;
        if (framing_ == Framing::Length) {
          remaining_ -= k;
          // remaining_ is reduced by k even when putBody cut the bytes; the state is Done in
          // either case.
          if (remaining_ == 0) state_ = State::Done;
        }
        break;
      }
      case State::ChunkData: {
        size_t k = n - i;
        if (k > remaining_) k = static_cast<size_t>(remaining_);
        putBody(data + i, k);
        i += k;
        remaining_ -= k;
        // putBody sets Done when the buffer is full; the finished() check keeps that Done from
        // being overwritten with ChunkEnd.
        if (remaining_ == 0 && !finished()) state_ = State::ChunkEnd;
        break;
      }
      case State::ChunkSize:
      case State::ChunkEnd:
      case State::Trailer: {
        char c = data[i++];
        // LF ends a line and a CR before it stays in line_ for lineDone to drop, so bare-LF line
        // ends are accepted too.
        if (c == '\n') {
          lineDone();
        } else if (line_.size() >= kMaxLineBytes) {
          fail();
        } else {
          line_.push_back(c);
        }
        break;
      }
      case State::Done:
      case State::Failed:
        break;
    }
  }
  return i;
}

void TBXHttpAnswerReader::endOfInput() {
  // Only a body framed by the close may end with the input. A short Length body, a chunked body
  // cut mid-way, or a header cut short all fail, and Done or Failed stay as they are.
  if (state_ == State::Body && framing_ == Framing::Close) {
    state_ = State::Done;
  } else if (!finished()) {
    fail();
  }
}

void TBXHttpAnswerReader::putBody(const char* data, size_t n) {
  // For example, with capacity 10, length 8 and n 5, two bytes are copied and the answer ends as
  // truncated instead of overflowing the buffer.
  size_t room = capacity_ - length_;
  if (n > room) {
    n = room;
    truncated_ = true;
  }
  if (n) std::memcpy(body_ + length_, data, n);
  length_ += n;
  if (truncated_) state_ = State::Done;
}

void TBXHttpAnswerReader::headerDone() {
  std::string_view header(line_);
  header.remove_suffix(2);  // keep one CRLF to end the last field line

  // Only what framing needs is read from the status line.
  status_ = 0;
  // For "HTTP/1.1 200 OK", sp is 8 and the status is 200. "HTTP/1.1 2000" leaves it 0, because a
  // fourth digit follows, and a status of 0 is framed like a final answer.
  std::string_view statusLine = header.substr(0, header.find("\r\n"));
  if (statusLine.substr(0, 5) == "HTTP/") {
    size_t sp = statusLine.find(' ');
    if (sp != std::string_view::npos && statusLine.size() >= sp + 4 && isDigit(statusLine[sp + 1]) &&
        isDigit(statusLine[sp + 2]) && isDigit(statusLine[sp + 3]) &&
        (statusLine.size() == sp + 4 || statusLine[sp + 4] == ' ')) {
      status_ = (statusLine[sp + 1] - '0') * 100 + (statusLine[sp + 2] - '0') * 10 +
                (statusLine[sp + 3] - '0');
    }
  }
  if (status_ == 101) return fail();  // we never ask to switch protocols
  // State stays Header and line_ is emptied, so the next header is read fresh. The ninth interim
  // answer fails the whole answer.
  if (status_ >= 100 && status_ < 200) {
    // An interim answer (100 Continue and the like): the real one follows.
    if (++interim_ > kMaxInterimAnswers) return fail();
    line_.clear();
    return;
  }

  bool haveLength = false;
  uint64_t length = 0;
  bool haveCoding = false;
  std::string lastCoding;
  bool bad = false;
  // Repeated Content-Length fields are checked against each other through haveLength, just like
  // items within one field.
  forEachField(header, [&](std::string_view name, std::string_view value) {
    if (iequals(name, "Content-Length")) {
      // A list of equal values is one length; anything else is no length.
      while (true) {
        size_t comma = value.find(',');
        std::string_view item = trim(value.substr(0, comma));
        // The limit of 18 digits keeps v below 10^18, so v * 10 + digit cannot overflow uint64_t.
        // For example "5, 5" gives 5, while "5, 6", an empty item or "5x" set bad.
        if (item.empty() || item.size() > 18) return void(bad = true);
        uint64_t v = 0;
        for (char c : item) {
          if (!isDigit(c)) return void(bad = true);
          v = v * 10 + uint64_t(c - '0');
        }
        if (haveLength && v != length) return void(bad = true);
        haveLength = true;
        length = v;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    } else if (iequals(name, "Transfer-Encoding")) {
      // Only the last non-empty item over all Transfer-Encoding fields counts, lowered and cut to
      // its first token. "gzip, chunked" gives chunked framing; "chunked, gzip" gives "gzip" and
      // so Close framing.
      haveCoding = true;
      size_t start = 0;
      while (start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string_view item = trim(value.substr(start, comma - start));
        if (!item.empty()) {
          lastCoding.clear();
          for (char c : firstToken(item)) lastCoding.push_back(asciiLower(c));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  });
  line_.clear();
  if (bad) return fail();

  // 204 and 304 end at the header whatever length or coding it names.
  if (status_ == 204 || status_ == 304) {
    state_ = State::Done;
  } else if (haveCoding) {
    // A transfer coding overrides any length; unless chunked comes last, only
    // the close ends the body.
    framing_ = lastCoding == "chunked" ? Framing::Chunked : Framing::Close;
    state_ = framing_ == Framing::Chunked ? State::ChunkSize : State::Body;
  } else if (haveLength) {
    framing_ = Framing::Length;
    remaining_ = length;
    // A length of 0 finishes at once with an empty body.
    state_ = length == 0 ? State::Done : State::Body;
  } else {
    framing_ = Framing::Close;
    state_ = State::Body;
  }
}

void TBXHttpAnswerReader::lineDone() {
  std::string_view line(line_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  switch (state_) {
    case State::ChunkSize: {
      // Hex size, then optional extensions after ";" (or blanks), all ignored.
      size_t digits = 0;
      uint64_t size = 0;
      // Parses hex digits in either case; "1A;ext=1" gives 26, "1a " is accepted, and "1a x" fails
      // on the "x".
      for (; digits < line.size(); ++digits) {
        int v;
        char c = asciiLower(line[digits]);
        if (isDigit(c)) {
          v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
          v = c - 'a' + 10;
        } else {
          break;
        }
        // The sixteenth digit fails, which keeps the size below 2^60.
        if (digits >= 15) return fail();
        size = size << 4 | uint64_t(v);
      }
      if (digits == 0) return fail();
      std::string_view rest = trim(line.substr(digits));
      if (!rest.empty() && rest.front() != ';') return fail();
      line_.clear();
      // A chunk of size 0 is the last one; the trailer follows.
      if (size == 0) {
        state_ = State::Trailer;
      } else {
        remaining_ = size;
        state_ = State::ChunkData;
      }
      return;
    }
    case State::ChunkEnd:
      // The CRLF after the chunk data must stand alone on its line.
      if (!line.empty()) return fail();
      line_.clear();
      state_ = State::ChunkSize;
      return;
    case State::Trailer:
      if (line.empty()) {
        state_ = State::Done;
      } else if ((trailerBytes_ += line_.size() + 1) > kMaxHeaderBytes) {
        return fail();
      }
      line_.clear();
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Client

std::optional<std::string> TBXProxyProbe::found() const {
  // Returns a copy taken under the lock, so callers never hold a reference into the shared
  // finding.
  std::lock_guard<std::mutex> lock(lock_);
  return required_;
}

void TBXProxyProbe::record(std::string required) {
  std::lock_guard<std::mutex> lock(lock_);
  required_ = std::move(required);
}

void TBXProxyProbe::forget() {
  std::lock_guard<std::mutex> lock(lock_);
  // With the finding cleared, the next CheckForProxyAuth probes again.
  required_.reset();
}

// A proxy is used only when it is allowed and a proxy host is given. probe_ binds to the caller's
// probe, which must outlive this client, or else to ownProbe_.
ACE_TCPClient::ACE_TCPClient(std::string proxyHost_, int proxyPort_, std::string proxyUser_,
                             std::string proxyPassword_, bool allowProxy, TBXProxyProbe* probe)
    : useProxy(allowProxy && !proxyHost_.empty()),
      proxyHost(std::move(proxyHost_)),
      proxyUser(std::move(proxyUser_)),
      proxyPassword(std::move(proxyPassword_)),
      proxyPort(proxyPort_),
      probe_(probe ? *probe : ownProbe_) {}

ACE_TCPClient::~ACE_TCPClient() { close(); }

int ACE_TCPClient::connectTo(ACE_SOCK_Stream& stream, const std::string& toHost,
                             int toPort) const {
  // Empty hosts and ports outside 1..65535 fail with EINVAL before any name lookup.
  if (toHost.empty() || toPort <= 0 || toPort > 65535) {
    errno = EINVAL;
    return -1;
  }
  // IPv4 only: "localhost" and the like must not turn into IPv6-mapped addresses.
  ACE_INET_Addr addr;
  if (addr.set(static_cast<u_short>(toPort), toHost.c_str(), 1, AF_INET) == -1) return -1;
  ACE_SOCK_Connector connector;
  ACE_Time_Value timeout(kConnectTimeoutSec);
  // The connect waits at most kConnectTimeoutSec.
  return connector.connect(stream, addr, &timeout);
}

int ACE_TCPClient::open(const std::string& host_, uint16_t port_) {
  // Any earlier connection is closed first; host and port are stored even when the connect fails,
  // and later requests use them.
  close();
  host = host_;
  port = port_;
  // Through a proxy the TCP connection goes to the proxy; the target appears only in the request
  // line and the Host field.
  int rc = useProxy ? connectTo(socket, proxyHost, proxyPort) : connectTo(socket, host, port);
  if (rc == -1) {
    // errno is saved because socket.close and the logging may change it, and %p in ACE_ERROR
    // prints the text for errno.
    int err = errno;
    socket.close();
    if (useProxy) {
      ACE_DEBUG((LM_WARNING,
                 ACE_TEXT("WARNING: unable to connect to your proxy (%C:%u), check your ini "
                          "settings.\n"),
                 proxyHost.c_str(), static_cast<unsigned>(proxyPort)));
    }
    errno = err;
    ACE_ERROR((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("open")));
    return -1;
  }
  connected = true;
  direct = !useProxy;
  if (direct) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Connected to %C:%u.\n"), host.c_str(),
               static_cast<unsigned>(port)));
  } else {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Connected to %C:%u via %C:%u.\n"), host.c_str(),
               static_cast<unsigned>(port), proxyHost.c_str(),
               static_cast<unsigned>(proxyPort)));
    // Runs on every proxy open but returns at once once the probe holds a finding.
    CheckForProxyAuth();
    PerformAuth();
  }
  return 0;
}

int ACE_TCPClient::close() {
  connected = false;
  direct = false;
  return socket.close();
}

int ACE_TCPClient::p_http_req(const std::string& url) {
  ACE_HTTP_Parse_URL parsed(url.c_str());
  // Any scheme other than "http" gives 0, as do hosts and paths holding blanks or controls; no
  // connection is attempted then.
  if (!parsed.scheme() || strcasecmp(parsed.scheme(), "http") != 0) return 0;
  if (!parsed.host() || parsed.port() <= 0 || parsed.port() > 65535) return 0;
  if (!safeRequestText(parsed.host()) || !safeRequestText(parsed.url_path())) return 0;
  if (open(parsed.host(), static_cast<uint16_t>(parsed.port())) < 0) return 0;
  return p_http_req(0, "GET", parsed.url_path());
}

int ACE_TCPClient::p_http_req(uint32_t contentLength, const std::string& method,
                              const std::string& path) {
  // host is checked here as well, because open stores whatever host string it is given.
  if (!connected || method.empty() || !safeRequestText(method) || !safeRequestText(path) ||
      !safeRequestText(host)) {
    return -1;
  }
  std::string header;
  if (direct) {
    header = BuildHeader(host, port, contentLength, "", "", method, path, false);
  } else {
    // A missing finding and a "" finding both give "", so Basic credentials are withheld only once
    // the probe has recorded "NTLM".
    const std::string required = probe_.found().value_or("");
    // A proxy that wants NTLM is never shown the Basic credentials.
    if (!proxyUser.empty() && required.empty()) {
      // For user "u" and password "p", the encoded text is that of "u:p".
      header = BuildHeader(host, port, contentLength, "Basic",
                           base64_encode(proxyUser + ":" + proxyPassword), method, path, true);
    } else {
      header = BuildHeader(host, port, contentLength, "", "", method, path, true);
    }
  }
  // A partial send gives -1 and leaves the connection open.
  if (!sendAll(socket, header, kSendTimeoutSec)) return -1;
  return static_cast<int>(header.size());
}

uint32_t ACE_TCPClient::p_http_rcv(char* buf, uint32_t size, uint32_t timeoutSec) {
  if (!buf || size == 0) return 0;
  // buf starts as an empty string so that every return of 0 leaves it empty. The reader gets size
  // - 1 bytes so the closing 0 byte always fits; with size 1, any body is cut to length 0.
  buf[0] = 0;
  if (!connected) return 0;
  TBXHttpAnswerReader reader(buf, size - 1);
  // One deadline covers the whole answer, not each receive.
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSec);
  char chunk[4096];
  while (!reader.finished()) {
    ssize_t got = recvBefore(socket, chunk, sizeof chunk, deadline);
    // A timeout, the peer's close and an error all end the input; only a body framed by the close
    // survives that.
    if (got <= 0) {
      reader.endOfInput();
      break;
    }
    reader.feed(chunk, static_cast<size_t>(got));
  }
  if (!reader.complete()) {
    // A failed or unfinished answer may already have written part of a body into buf; it is hidden
    // again here.
    buf[0] = 0;
    ACE_DEBUG((LM_WARNING, ACE_TEXT("ACE_TCPClient: no complete answer from %C:%u.\n"),
               host.c_str(), static_cast<unsigned>(port)));
    return 0;
  }
  buf[reader.bodyLength()] = 0;
  return static_cast<uint32_t>(reader.bodyLength());
}

std::string ACE_TCPClient::BuildHeader(const std::string& host, uint32_t port,
                                       uint32_t contentLength, const std::string& authScheme,
                                       const std::string& authCredentials,
                                       const std::string& method, const std::string& path,
                                       bool viaProxy) {
  std::string h = method + " ";
  if (viaProxy) h += "http://" + host + ":" + std::to_string(port);
  h += "/" + path + " HTTP/1.1\r\n";
  h += "Host: " + host + "\r\n";
  h += "Connection: Keep-Alive\r\n";
  if (viaProxy) h += "Proxy-Connection: Keep-Alive\r\n";
  h += "Pragma: no-cache\r\n";
  // A length of 0 leaves the field out, so a request with a body of size 0 looks like a plain GET.
  if (contentLength != 0) h += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  // Only non-empty credentials add the field; the scheme is written as given.
  if (!authCredentials.empty()) {
    h += "Proxy-Authorization: " + authScheme + " " + authCredentials + "\r\n";
  }
  // The blank line ends the header; no body is sent here.
  h += "\r\n";
  return h;
}

void ACE_TCPClient::CheckForProxyAuth() {
  // Any finding stops the probe, including "".
  if (probe_.found()) return;
  // Two clients may probe at once; both learn the same and the last one's
  // finding stays. No lock is held across the exchange.
  // The probe gets a connection of its own, so that nothing of its answer is
  // left to be read as the answer to the real request.
  ACE_SOCK_Stream probe;
  // Without a connection nothing is recorded, so a later proxy open probes again.
  if (connectTo(probe, proxyHost, proxyPort) == -1) return;
  std::string answer;
  // The probe is a GET of the target's root with no credentials, so a proxy that wants
  // authentication answers with its challenge.
  if (sendAll(probe, BuildHeader(host, port, 0, "", "", "GET", "", true), kSendTimeoutSec)) {
    const auto deadline = Clock::now() + std::chrono::seconds(kProbeTimeoutSec);
    char buf[kProbeAnswerBytes];
    while (answer.size() < kProbeAnswerBytes && answer.find("\r\n\r\n") == std::string::npos) {
      // Each receive asks only for the room that is left, so answer never grows beyond
      // kProbeAnswerBytes, which is also the size of buf.
      ssize_t got = recvBefore(probe, buf, kProbeAnswerBytes - answer.size(), deadline);
      if (got <= 0) break;
      answer.append(buf, static_cast<size_t>(got));
    }
  }
  probe.close();
  if (answer.empty()) return;  // no finding: the next proxy connection asks again
  // An answer that names neither scheme records "", as Basic does, so it is not probed again.
  probe_.record(proxyAuthFromAnswer(answer).value_or(""));
}

std::optional<std::string> ACE_TCPClient::proxyAuthFromAnswer(std::string_view answer) {
  // Only the header is examined; body text that looks like a field is ignored.
  answer = answer.substr(0, answer.find("\r\n\r\n"));
  bool basic = false;
  bool ntlm = false;
  forEachField(answer, [&](std::string_view name, std::string_view value) {
    bool proxyField = iequals(name, "Proxy-Authenticate");
    if (!proxyField && !iequals(name, "WWW-Authenticate")) return;
    std::string_view scheme = firstToken(value);
    // Basic counts only from Proxy-Authenticate, while NTLM counts from either field. A proxy
    // offering both gives "", so Basic wins.
    if (proxyField && iequals(scheme, "Basic")) basic = true;
    if (iequals(scheme, "NTLM")) ntlm = true;
  });
  if (basic) return std::string();
  if (ntlm) return std::string("NTLM");
  return std::nullopt;
}

std::string ACE_TCPClient::base64_encode(const uint8_t* bytes, uint32_t length) {
  std::string out;
  // Reserves exactly the output size, four characters per three bytes rounded up; for a length of
  // 4 that is 8.
  out.reserve((size_t(length) + 2) / 3 * 4);
  uint32_t i = 0;
  // Written as i + 2 < length so that lengths below 3 cannot wrap the unsigned subtraction.
  for (; i + 2 < length; i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // one "=".
  if (i < length) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < length) v |= uint32_t(bytes[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < length ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string ACE_TCPClient::base64_encode(const std::string& bytes) {
  return base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()));
}

int ACE_TCPClient::base64_decode(const std::string& text, char* out, size_t outSize) {
  if (!out || outSize == 0) return -1;
  size_t k = 0;
  while (k < text.size() && base64Value(text[k]) >= 0) ++k;
  // For example, k = 6 gives 3 + 12 / 8 = 4 bytes; the four leftover bits are dropped.
  size_t bytes = k / 4 * 3 + (k % 4) * 6 / 8;  // floor(6k / 8) without overflow
  // The count plus the closing 0 byte must fit in outSize.
  if (bytes > size_t(INT_MAX) || bytes + 1 > outSize) {
    out[0] = 0;
    return -1;
  }
  uint32_t acc = 0;
  int bits = 0;
  size_t w = 0;
  for (size_t i = 0; i < k; ++i) {
    // At most 13 bits are pending before a byte is taken, so masking to 16 bits loses nothing
    // still needed.
    acc = (acc << 6 | uint32_t(base64Value(text[i]))) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[w++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out[w] = 0;
  return static_cast<int>(w);
}

// ---------------------------------------------------------------------------
// Helpers for the callers' URLs and answers

std::string tbxPercentEncode(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // All other bytes become %XX in upper-case hex, so a space turns into "%20" and the byte 0xC3
    // into "%C3".
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::optional<std::string> tbxRefreshDirective(std::string_view page) {
  // Lowering keeps every byte in place, so offsets found in lowered cut the target out of page in
  // its own case.
  std::string lowered(page);
  for (char& c : lowered) c = asciiLower(c);
  static const std::string kMarker = "http-equiv=\"refresh\"";
  size_t marker = lowered.find(kMarker);
  if (marker == std::string::npos) return std::nullopt;
  // "url=" is looked for anywhere after the marker, not only inside the same tag.
  size_t url = lowered.find("url=", marker + kMarker.size());
  if (url == std::string::npos) return std::nullopt;
  url += 4;
  size_t quote = lowered.find('"', url);
  if (quote == std::string::npos) return std::nullopt;
  return std::string(page.substr(url, quote - url));
}

std::string tbxRefreshTarget(std::string_view page) {
  std::optional<std::string> target = tbxRefreshDirective(page);
  if (!target || target->size() < 7 || !iequals(std::string_view(*target).substr(0, 7), "http://") ||
      !safeRequestText(*target)) {
    return {};
  }
  ACE_HTTP_Parse_URL parsed(target->c_str());
  if (!parsed.host() || parsed.port() <= 0) return {};
  return *target;
}

std::string tbxUrlForLog(std::string_view url) {
  std::string kept(url);
  size_t scheme = kept.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    // The user part is searched for only within the authority, which ends at '/', '?' or '#', so
    // an '@' later in the path or query is kept.
    size_t end = kept.find_first_of("/?#", start);
    size_t at = kept.substr(start, end == std::string::npos ? end : end - start).rfind('@');
    if (at != std::string::npos) kept.erase(start, at + 1);
  }
  // Nothing in a log line may pose as a line of its own.
  for (char& c : kept) {
    auto u = static_cast<unsigned char>(c);
    // CR, LF and every other control byte, and DEL, become '?'.
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return kept;
}
