/*
 * Runs a loopback HTTP server for tests. The constructor binds a port the system picks and starts
 * an accept thread, which starts one worker thread per connection. Each worker frames requests by
 * the blank line and Content-Length, records them under lock_, and sends the handler's bytes
 * unchanged, keeping the connection unless asked to close. Setting stop_ makes every poll-based
 * wait give up, so the destructor can join all threads before closing the listening socket.
 */
#include "httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tbxtest {

namespace {

// Waits poll in 20 ms slices, so a set stop flag is seen within about that time.
constexpr int kPollMs = 20;
constexpr size_t kMaxRequestBytes = 65536;
// 16 << 20 caps a pending body at 16 MiB.
constexpr size_t kMaxBodyBytes = 16 << 20;

// Waits until fd is readable or the server stops: true when readable.
bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, kPollMs);
    if (r > 0) return true;
    // EINTR restarts the wait; any other poll error ends it as not readable.
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // With MSG_NOSIGNAL, sending to a closed peer fails with an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

}  // namespace

LocalHttpServer::LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays 0, so the system chooses the port, and getsockname reads it back into addr.
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LocalHttpServer::~LocalHttpServer() {
  // The acceptor stops first; workers_ is filled only by the acceptor, so it is complete and
  // unchanged once that thread is joined.
  stop_ = true;
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
}

std::string LocalHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<LocalHttpServer::Request> LocalHttpServer::requests() const {
  std::lock_guard<std::mutex> l(lock_);
  return requests_;
}

void LocalHttpServer::acceptLoop() {
  while (readable(listenFd_, stop_)) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int connection = connections_++;
    workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void LocalHttpServer::serve(int fd, int connection) {
  std::string pending;
  char buf[4096];
  while (true) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      // The size cap is checked only before each read, so a header may pass it by up to one buffer
      // before the connection is dropped.
      if (pending.size() > kMaxRequestBytes || !readable(fd, stop_)) return void(::close(fd));
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return void(::close(fd));
      pending.append(buf, size_t(n));
    }
    // raw keeps the header through the blank line: for "GET / HTTP/1.1\r\n\r\n", end is 14 and raw
    // takes 18 bytes.
    Request request{connection, pending.substr(0, end + 4), {}};
    pending.erase(0, end + 4);
    const std::string length = field(request.raw, "Content-Length");
    // A missing Content-Length means no body; strtoul reads leading digits, so a value without any
    // gives 0.
    const size_t want = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
    while (pending.size() < want) {
      if (pending.size() > kMaxBodyBytes || !readable(fd, stop_)) return void(::close(fd));
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return void(::close(fd));
      pending.append(buf, size_t(n));
    }
    request.body = pending.substr(0, want);
    // Bytes past the body stay in pending as the start of the next pipelined request.
    pending.erase(0, want);
    {
      std::lock_guard<std::mutex> l(lock_);
      // The request is recorded before the handler runs, so the handler already sees it through
      // requests().
      requests_.push_back(request);
    }
    HttpReply reply = handler_(request);
    if (!sendAll(fd, reply.bytes) || reply.closeAfter) return void(::close(fd));
  }
}

std::string LocalHttpServer::target(const std::string& raw) {
  size_t a = raw.find(' ');
  if (a == std::string::npos) return {};
  size_t b = raw.find(' ', a + 1);
  // "GET /a HTTP/1.1" gives a=3 and b=6, so length 2 yields "/a"; without a second space, npos
  // takes the rest.
  return raw.substr(a + 1, b == std::string::npos ? b : b - a - 1);
}

std::string LocalHttpServer::field(const std::string& raw, const std::string& name) {
  size_t pos = raw.find("\r\n");
  // The search starts after the first line break, skipping the request line; each field line must
  // hold the name followed directly by ':'.
  while (pos != std::string::npos && pos + 2 < raw.size()) {
    size_t start = pos + 2;
    size_t eol = raw.find("\r\n", start);
    std::string line = raw.substr(start, eol - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t v = name.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = eol;
  }
  return {};
}

std::string LocalHttpServer::answer(const std::string& body, const std::string& status) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

}  // namespace tbxtest
