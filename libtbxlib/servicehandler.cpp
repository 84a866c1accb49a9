#include "servicehandler.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// setpriority with PRIO_PROCESS and a thread id acts on that thread alone.
pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int currentNice() {
  errno = 0;
  int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId()));
  return errno == 0 ? n : 0;
}

// The niceness the process started its threads with.
const int baseNice = currentNice();

}  // namespace

TBXServiceHandler::TBXServiceHandler(const std::string& serviceName, TamberixNode& node)
    : name(serviceName), node(node) {}

TBXServiceHandler::~TBXServiceHandler() = default;

bool TBXServiceHandler::init() { return true; }

bool TBXServiceHandler::finish() { return true; }

bool TBXServiceHandler::handleMessage(TBXMessage&, bool&) { return true; }

bool TBXServiceHandler::handleTimer(void*) { return true; }

std::string TBXServiceHandler::getXMLInfoString() { return "#xml-error#"; }

void TBXServiceHandler::threadPriority(prioType prio) {
  const id_t self = static_cast<id_t>(threadId());
  if (prio == PRIO_LOW) {
    const int next = currentNice() + 10;
    ::setpriority(PRIO_PROCESS, self, next > 19 ? 19 : next);
    return;
  }
  // Best effort: raising a thread back needs the right to, which an
  // unprivileged process may lack; the thread then keeps its lower priority.
  if (currentNice() != baseNice) ::setpriority(PRIO_PROCESS, self, baseNice);
}
