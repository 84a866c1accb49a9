#include "servicedispatch.h"

#include "message.h"
#include "servicehandler.h"

TBXEngine::Handler tbxServiceDispatcher(
    TBXEngine& engine, std::function<TBXServiceHandler*(const std::string&)> lookup) {
  return [&engine, lookup = std::move(lookup)](TBXMessage& message, bool& isTarget) {
    TBXServiceHandler* handler = lookup(message.getServiceName());
    if (handler == nullptr) {
      if (isTarget && (message.getFlags() & MSGFLAG_FAILED) == 0) {
        // Bounced whatever the sender asked for: nobody here serves it. A
        // failure answer is never bounced again, or two nodes without the
        // service would send it to and fro.
        engine.bounceAsFailed(message, MSGFLAG_NO_SERVICE);
        isTarget = false;
      }
      return;
    }
    const bool accepted = handler->handleMessage(message, isTarget);
    if (!accepted && isTarget && (message.getFlags() & MSGFLAG_WANT_FAILURE_ANSWER) != 0) {
      engine.bounceAsFailed(message);
      isTarget = false;
    }
    // The handler may have lowered this thread.
    TBXServiceHandler::threadPriority(TBXServiceHandler::PRIO_NORMAL);
  };
}
