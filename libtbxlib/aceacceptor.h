// The node's listening socket. Each accepted connection is counted (a node
// that never gets one seems to be behind a closed firewall); the connection
// itself is closed at once, since the node has no receive path yet.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>

class TBXAceHelper;

class ACEAcceptor : public ACE_Event_Handler {
 public:
  explicit ACEAcceptor(TBXAceHelper& aceHelper);
  ~ACEAcceptor() override;
  ACEAcceptor(const ACEAcceptor&) = delete;
  ACEAcceptor& operator=(const ACEAcceptor&) = delete;

  // Listens on `address` and takes connections through `reactor`; -1 (errno
  // set, nothing held) when the address cannot be bound or the reactor
  // refuses the socket.
  int open(const ACE_INET_Addr& address, ACE_Reactor* reactor, int reuseAddr = 1);
  // Stops listening; harmless when not open.
  int close();
  bool isOpen() const { return socket_.get_handle() != ACE_INVALID_HANDLE; }
  // The bound address (the port the system chose for port 0); -1 when not open.
  int localAddress(ACE_INET_Addr& address) const;

  ACE_HANDLE get_handle() const override { return socket_.get_handle(); }
  int handle_input(ACE_HANDLE) override;

 private:
  TBXAceHelper& aceHelper;
  ACE_SOCK_Acceptor socket_;
};
