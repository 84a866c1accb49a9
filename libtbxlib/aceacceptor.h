// The node's listening socket for TLS connections from other nodes. Every
// pending connection is taken on one event: a node that does not run closes
// it at once; otherwise the TLS handshake is made with the node's server
// context and the connection gets a receive handler of its own.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>

class ACE_SOCK_Stream;
class ACERcvHandler;
class TBXAceHelper;

class ACEAcceptor : public ACE_Event_Handler {
 public:
  // Longest TLS handshake of an accepted connection, in seconds.
  static constexpr int kHandshakeSeconds = 10;

  explicit ACEAcceptor(TBXAceHelper& aceHelper);
  ~ACEAcceptor() override;
  ACEAcceptor(const ACEAcceptor&) = delete;
  ACEAcceptor& operator=(const ACEAcceptor&) = delete;

  // Listens on `address` and takes connections through `reactor`; -1 (errno
  // set, nothing held) when the address cannot be bound or the reactor
  // refuses the socket.
  int open(const ACE_INET_Addr& address, ACE_Reactor* reactor, int reuseAddr = 1);
  // Stops listening; harmless when not open. Accepted connections stay.
  int close();
  bool isOpen() const { return socket_.get_handle() != ACE_INVALID_HANDLE; }
  // The bound address (the port the system chose for port 0); -1 when not open.
  int localAddress(ACE_INET_Addr& address) const;

  ACE_HANDLE get_handle() const override { return socket_.get_handle(); }
  int handle_input(ACE_HANDLE) override;

  // Gives a connection taken from the listening socket to `handler`, with the
  // TLS handshake. -1, the connection closed, when the node does not run or
  // the handshake fails.
  int accept_svc_handler(ACERcvHandler& handler, ACE_SOCK_Stream& connection);

 private:
  TBXAceHelper& aceHelper;
  ACE_SOCK_Acceptor socket_;
};
