// The node's own minimal HTTP/1.1 client, used for registration and
// statistics requests: plain TCP, directly or through an HTTP proxy with Basic
// proxy authentication, one GET per connection, the answer's body into a
// caller's buffer. Status codes are not interpreted, so no 3xx is followed.
#pragma once

#include <ace/SOCK_Stream.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Reads one HTTP/1.1 answer fed to it in pieces of any size and puts its body
// into a caller's buffer. The body ends as the header says: Content-Length,
// chunked transfer coding, or the peer's close. Everything read from the peer
// is bounded: header, chunk lines, trailers, interim answers, and the body by
// the buffer (a longer body is cut, and the answer counts as finished there).
class TBXHttpAnswerReader {
 public:
  static constexpr size_t kMaxHeaderBytes = 16384;
  static constexpr size_t kMaxLineBytes = 1024;
  static constexpr int kMaxInterimAnswers = 8;

  TBXHttpAnswerReader(char* body, size_t capacity) : body_(body), capacity_(capacity) {}

  // Takes the next bytes from the peer; answers how many it used, which is
  // fewer than n only when the answer finished on the way.
  size_t feed(const char* data, size_t n);
  // No more bytes will come (close, time-out or error): that ends a body
  // delimited by the close; any other unfinished answer fails.
  void endOfInput();

  bool finished() const { return state_ == State::Done || state_ == State::Failed; }
  // Finished with the whole answer read (or the body cut at the capacity).
  bool complete() const { return state_ == State::Done; }
  bool truncated() const { return truncated_; }
  size_t bodyLength() const { return length_; }
  // The final answer's status code; 0 when its status line is not HTTP's.
  int status() const { return status_; }

 private:
  enum class State { Header, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Done, Failed };
  enum class Framing { Length, Chunked, Close };

  void headerDone();
  void lineDone();
  void putBody(const char* data, size_t n);
  void fail() { state_ = State::Failed; }

  char* body_;
  size_t capacity_;
  size_t length_ = 0;
  bool truncated_ = false;
  State state_ = State::Header;
  Framing framing_ = Framing::Close;
  std::string line_;  // header, chunk-size, chunk-end or trailer bytes so far
  uint64_t remaining_ = 0;
  size_t trailerBytes_ = 0;
  int interim_ = 0;
  int status_ = 0;
};

// What probing a proxy found: which authentication it wants. One per node
// (its network object), shared by that node's clients, so that a proxy is
// probed once per node and nodes of one process never see each other's
// settings. The lock guards the finding only; probes run outside it.
class TBXProxyProbe {
 public:
  // The finding, once a probe got an answer: "" Basic or nothing, "NTLM".
  std::optional<std::string> found() const;
  void record(std::string required);
  void forget();

 private:
  mutable std::mutex lock_;
  std::optional<std::string> required_;
};

class ACE_TCPClient {
 public:
  // Connection set-up, the proxy probe's answer, and the sending of a header.
  static constexpr unsigned kConnectTimeoutSec = 5;
  static constexpr unsigned kProbeTimeoutSec = 2;
  static constexpr size_t kProbeAnswerBytes = 1023;
  static constexpr unsigned kSendTimeoutSec = 10;

  // Without a proxy host (or with allowProxy false) connections go straight
  // to the target. Proxy findings go to `probe` when given (the node's),
  // else to the client's own.
  ACE_TCPClient(std::string proxyHost, int proxyPort, std::string proxyUser,
                std::string proxyPassword, bool allowProxy, TBXProxyProbe* probe = nullptr);
  ~ACE_TCPClient();
  ACE_TCPClient(const ACE_TCPClient&) = delete;
  ACE_TCPClient& operator=(const ACE_TCPClient&) = delete;

  // 0 connected (to the target or to the proxy), -1 failed (logged).
  int open(const std::string& host, uint16_t port);
  int close();

  // GET of an "http" URL: parse, connect, send the header. 0 when the URL
  // names no usable target or the connection failed, else what the send gave
  // (-1 on a send error). Credentials written into the URL are never used.
  int p_http_req(const std::string& url);
  // Sends a request header on the open connection: the bytes sent, or -1.
  int p_http_req(uint32_t contentLength, const std::string& method, const std::string& path);
  // Reads the answer within timeoutSec; leaves its body at the start of buf,
  // followed by a 0 byte, and answers its length (at most size - 1). 0 when
  // there is no complete answer: none at all, a malformed one, or one that
  // stopped before the end its header announced.
  uint32_t p_http_rcv(char* buf, uint32_t size, uint32_t timeoutSec);

  static std::string BuildHeader(const std::string& host, uint32_t port, uint32_t contentLength,
                                 const std::string& authScheme,
                                 const std::string& authCredentials, const std::string& method,
                                 const std::string& path, bool viaProxy);

  // Asks the proxy, on a connection of its own, which authentication it
  // wants, unless the probe holds a finding; runs again later only if no
  // answer came.
  void CheckForProxyAuth();
  // Basic credentials go into every request header; nothing to negotiate.
  void PerformAuth() {}

  static std::string base64_encode(const uint8_t* bytes, uint32_t length);
  static std::string base64_encode(const std::string& bytes);
  // Decodes the leading run of Base64 alphabet characters into out, followed
  // by a 0 byte: the number of whole bytes, or -1 when they and the 0 byte do
  // not fit in outSize (then out holds only the 0 byte, if it has room).
  static int base64_decode(const std::string& text, char* out, size_t outSize);

  // What a probe answer says: "" when the proxy offers Basic, "NTLM" when it
  // wants NTLM, nothing when it says neither.
  static std::optional<std::string> proxyAuthFromAnswer(std::string_view answer);
  bool isConnected() const { return connected; }

 private:
  int connectTo(ACE_SOCK_Stream& stream, const std::string& toHost, int toPort) const;

  ACE_SOCK_Stream socket;
  bool connected = false;
  bool useProxy;
  bool direct = false;
  std::string host;
  uint16_t port = 0;
  std::string proxyHost;
  std::string proxyUser;
  std::string proxyPassword;
  int proxyPort;

  TBXProxyProbe ownProbe_;
  TBXProxyProbe& probe_;
};

// Percent-encodes a query value: every byte but A-Z a-z 0-9 - . _ ~.
std::string tbxPercentEncode(std::string_view value);

// The text a refresh page names as its target (http-equiv="refresh", then
// "url=" up to the next double quote; markers matched in any case), in its own
// case and unchecked; nothing when the page has no such directive.
std::optional<std::string> tbxRefreshDirective(std::string_view page);

// The target of a refresh page (http-equiv="refresh", then "url=" up to the
// next double quote; markers matched in any case), in its own case. Empty when
// the page has none, or when the target is not an "http://" URL naming a host
// and a usable port.
std::string tbxRefreshTarget(std::string_view page);

// The URL without the user and password of its authority, fit for a log line.
std::string tbxUrlForLog(std::string_view url);
