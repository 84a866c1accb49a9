// Two sockets on 127.0.0.1 joined by TLS with the nodes' own contexts (the
// same cipher suite), for measuring what the cipher alone carries beside what
// nodes carry over it.
#pragma once

#include <ace/INET_Addr.h>
#include <ace/SSL/SSL_SOCK_Acceptor.h>
#include <ace/SSL/SSL_SOCK_Connector.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tlscontext.h"

namespace tbxtest {

// A reader thread counts what arrives.
class RawLink {
 public:
  // echo: the far end writes back what it reads instead of counting it.
  explicit RawLink(bool echo = false) {
    ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
    acceptor_.open(any, 1);
    ACE_INET_Addr bound;
    acceptor_.get_local_addr(bound);
    std::thread accepting([&] { acceptor_.accept(server_); });
    ACE_SSL_SOCK_Connector connector;
    connector.connect(client_, ACE_INET_Addr(bound.get_port_number(), "127.0.0.1"));
    accepting.join();
    cipher_ = SSL_get_cipher_name(client_.ssl());
    int on = 1;
    client_.set_option(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    server_.set_option(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    reader_ = std::thread([this, echo] {
      std::vector<char> buffer(64 * 1024);
      for (;;) {
        const ssize_t n = server_.recv(buffer.data(), buffer.size());
        if (n <= 0) break;
        if (echo && server_.send_n(buffer.data(), static_cast<size_t>(n)) != n) break;
        received_ += static_cast<uint64_t>(n);
      }
    });
  }
  ~RawLink() {
    client_.close();
    reader_.join();
    server_.close();
    acceptor_.close();
  }
  bool send(const std::vector<uint8_t>& bytes) { return send(bytes.data(), bytes.size()); }
  bool send(const uint8_t* bytes, size_t size) {
    sent_ += size;
    return client_.send_n(bytes, size) == static_cast<ssize_t>(size);
  }
  void drain() {
    while (received_.load() < sent_) std::this_thread::yield();
  }
  // What the far end wrote back (echo mode), as many bytes as `into` holds.
  bool receive(std::vector<uint8_t>& into) {
    return client_.recv_n(into.data(), into.size()) == static_cast<ssize_t>(into.size());
  }
  const std::string& cipher() const { return cipher_; }

 private:
  // The nodes' own contexts: the same cipher suite and group.
  const TBXTLSContexts& contexts_ = *TBXTLSContexts::shared();
  ACE_SSL_SOCK_Acceptor acceptor_;
  ACE_SSL_SOCK_Stream server_{contexts_.server()};
  ACE_SSL_SOCK_Stream client_{contexts_.client()};
  std::thread reader_;
  std::atomic<uint64_t> received_{0};
  uint64_t sent_ = 0;
  std::string cipher_;
};

}  // namespace tbxtest
