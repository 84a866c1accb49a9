#include "aceacceptor.h"

#include <ace/Reactor.h>
#include <ace/SOCK_Stream.h>

#include "acehelper.h"

ACEAcceptor::ACEAcceptor(TBXAceHelper& helper) : aceHelper(helper) {}

ACEAcceptor::~ACEAcceptor() { close(); }

int ACEAcceptor::open(const ACE_INET_Addr& address, ACE_Reactor* r, int reuseAddr) {
  if (isOpen()) close();
  if (socket_.open(address, reuseAddr) == -1) return -1;
  socket_.enable(ACE_NONBLOCK);
  if (r->register_handler(this, ACE_Event_Handler::ACCEPT_MASK) == -1) {
    socket_.close();
    return -1;
  }
  return 0;
}

int ACEAcceptor::close() {
  if (!isOpen()) return 0;
  if (ACE_Reactor* r = reactor()) {
    r->remove_handler(this, ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL);
  }
  return socket_.close();
}

int ACEAcceptor::localAddress(ACE_INET_Addr& address) const {
  if (!isOpen()) return -1;
  return socket_.get_local_addr(address);
}

int ACEAcceptor::handle_input(ACE_HANDLE) {
  ACE_SOCK_Stream stream;
  if (socket_.accept(stream) == 0) {
    ++aceHelper.nbrIncomingConnections;
    stream.close();
  }
  return 0;
}
