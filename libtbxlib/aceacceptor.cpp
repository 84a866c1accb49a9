#include "aceacceptor.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Stream.h>

#include <cerrno>

#include "acehelper.h"
#include "acercvhandler.h"
#include "tamberixnode.h"

ACEAcceptor::ACEAcceptor(TBXAceHelper& helper) : aceHelper(helper) {}

ACEAcceptor::~ACEAcceptor() { close(); }

int ACEAcceptor::open(const ACE_INET_Addr& address, ACE_Reactor* r, int reuseAddr) {
  if (isOpen()) close();
  if (socket_.open(address, reuseAddr) == -1) return -1;
  // Accepting until the socket has nothing more must not block.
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

int ACEAcceptor::accept_svc_handler(ACERcvHandler& handler, ACE_SOCK_Stream& connection) {
  if (!aceHelper.node.isRunning()) {
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("ACEAcceptor: Not yet started, rejecting incoming connect.\n")));
    connection.close();
    return -1;
  }
  handler.peer().set_handle(connection.get_handle());
  connection.set_handle(ACE_INVALID_HANDLE);
  if (tbxServerHandshake(handler.peer(), ACE_Time_Value(kHandshakeSeconds)) == -1) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Acceptor: timeout on accept: %p\n"), ACE_TEXT("noaccept")));
    handler.peer().close();
    return -1;
  }
  return 0;
}

int ACEAcceptor::handle_input(ACE_HANDLE) {
  for (;;) {
    ACE_SOCK_Stream connection;
    if (socket_.accept(connection) == -1) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK && errno != EAGAIN) {
        ACE_DEBUG((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("ACEAcceptor: accept")));
      }
      return 0;
    }
    // The creator's reference, dropped once the reactor holds its own.
    ACERcvHandler::Ref handler(new ACERcvHandler(aceHelper, aceHelper.serverSSLContext()));
    if (accept_svc_handler(*handler, connection) == -1) continue;
    handler->open(this);
  }
}
