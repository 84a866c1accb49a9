#include "tlsstream.h"

#include <ace/ACE.h>
#include <ace/Countdown_Time.h>
#include <ace/OS_NS_errno.h>
#include <ace/SSL/SSL_Context.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

ACE_TSS_Data& ACE_TSS_Data::instance() {
  thread_local ACE_TSS_Data data;
  return data;
}

ACE_TSS_Data::Scope::Scope(ACE_SSL_Context* context) : previous_(instance().context) {
  instance().context = context;
}

ACE_TSS_Data::Scope::~Scope() { instance().context = previous_; }

namespace {
ACE_SSL_Context* threadContext() {
  ACE_SSL_Context* context = ACE_TSS_Data::instance().context;
  return context ? context : ACE_SSL_Context::instance();
}
}  // namespace

ACE_SSL_SOCK_Stream_TSS::ACE_SSL_SOCK_Stream_TSS() : ACE_SSL_SOCK_Stream(threadContext()) {}

ACE_SSL_SOCK_Stream_TSS::ACE_SSL_SOCK_Stream_TSS(ACE_SSL_Context* context)
    : ACE_SSL_SOCK_Stream(context) {}

int tbxServerHandshake(ACE_SSL_SOCK_Stream& stream, const ACE_Time_Value& timeout) {
  SSL* ssl = stream.ssl();
  const ACE_HANDLE handle = stream.get_handle();
  if (ssl == nullptr || handle == ACE_INVALID_HANDLE) {
    errno = EINVAL;
    return -1;
  }
  if (stream.enable(ACE_NONBLOCK) == -1) return -1;
  SSL_set_accept_state(ssl);

  ACE_Time_Value left(timeout);
  ACE_Countdown_Time countdown(&left);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_accept(ssl);
    if (r == 1) return 0;
    int ready = 0;
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ:
        countdown.update();
        ready = ACE::handle_read_ready(handle, &left);
        break;
      case SSL_ERROR_WANT_WRITE:
        countdown.update();
        ready = ACE::handle_write_ready(handle, &left);
        break;
      case SSL_ERROR_SYSCALL:
        if (errno == EINTR) continue;
        if (r == 0 || errno == 0) errno = ECONNRESET;  // the peer went away
        return -1;
      default:
        errno = EPROTO;  // the peer speaks no protocol these contexts accept
        return -1;
    }
    if (ready == 0) errno = ETIME;
    if (ready <= 0) return -1;
  }
}

bool tbxHasPendingBytes(const ACE_SSL_SOCK_Stream& stream) {
  SSL* ssl = stream.ssl();
  return ssl != nullptr && SSL_pending(ssl) > 0;
}
