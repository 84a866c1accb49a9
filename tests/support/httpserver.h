// A small HTTP/1.1 server on 127.0.0.1 for the tests: it records every
// request it receives and answers each with whatever the test's handler
// returns, byte for byte, so that tests can serve well-formed, odd and broken
// answers alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tbxtest {

struct HttpReply {
  std::string bytes;        // sent as they are
  bool closeAfter = false;  // close the connection after sending; else read the next request
};

class LocalHttpServer {
 public:
  struct Request {
    int connection;   // 0, 1, ... in order of acceptance
    std::string raw;  // request line, fields and the blank line
    std::string body; // the Content-Length bytes that follow, if any
  };
  using Handler = std::function<HttpReply(const Request&)>;

  explicit LocalHttpServer(Handler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path

  std::vector<Request> requests() const;
  int connections() const { return connections_.load(); }

  // The request target of a request: the second word of its first line.
  static std::string target(const std::string& raw);
  // The value of a header field (name matched in any case), empty when absent.
  static std::string field(const std::string& raw, const std::string& name);
  // A complete answer with a Content-Length.
  static std::string answer(const std::string& body, const std::string& status = "200 OK");

 private:
  void acceptLoop();
  void serve(int fd, int connection);

  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tbxtest
