// The TLS contexts of a node's connections: anonymous Diffie-Hellman over
// TLS 1.2 only. Nodes prove who they are inside the frames, so the handshake
// carries no certificate and checks none; TLS gives them encryption only.
//
// The contexts hold nothing that differs between nodes, so the nodes of a
// process share one pair (TBXTLSContexts::shared): setting a pair up costs far
// more than a node's whole start otherwise.
#pragma once

#include <ace/SSL/SSL_Context.h>

#include <memory>

enum class TBXTLSRole { server, client };

// Sets a context that has no mode yet up for one side of node connections.
// False, after an LM_CRITICAL line naming what was refused, when ACE or
// OpenSSL refuses any step; such a context must not be used.
bool tbxConfigureTLSContext(ACE_SSL_Context& context, TBXTLSRole role);

// The server context (accepted connections) and the client context (outgoing
// connections) of one node.
class TBXTLSContexts {
 public:
  TBXTLSContexts();
  ~TBXTLSContexts();
  TBXTLSContexts(const TBXTLSContexts&) = delete;
  TBXTLSContexts& operator=(const TBXTLSContexts&) = delete;

  // Configures both contexts; false when either cannot be set up (logged). Call
  // once, before any connection uses them.
  bool setup();
  bool ready() const { return ready_; }

  ACE_SSL_Context* server() const { return server_.get(); }
  ACE_SSL_Context* client() const { return client_.get(); }

  // The process's pair, set up on first use (by one thread; the others wait)
  // and never freed; null, after the logged refusal, when it cannot be set
  // up.
  static const TBXTLSContexts* shared();

 private:
  std::unique_ptr<ACE_SSL_Context> server_;
  std::unique_ptr<ACE_SSL_Context> client_;
  bool ready_ = false;
};
