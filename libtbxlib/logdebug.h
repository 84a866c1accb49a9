// Log records whose arguments cost something to build (ids written out as
// text, names, counts gathered for the line). ACE's own macro evaluates every
// argument before it asks whether the record's priority is let through, so on
// the paths every frame and every block take those texts were built and
// thrown away. The record, when it is let through, is the same as ACE_DEBUG's.
#pragma once

#include <ace/Log_Msg.h>

// Whether records of `priority` from the calling thread reach a back end
// (the thread's mask or the process's lets them through).
inline bool tbxLogged(ACE_Log_Priority priority) { return ACE_LOG_MSG->log_priority_enabled(priority) != 0; }
inline bool tbxDebugLogged() { return tbxLogged(LM_DEBUG); }

#define TBX_LOG_PRIORITY_(priority, ...) priority

// ACE_DEBUG with the priority checked first, for any priority:
// TBX_LOG((LM_INFO, ACE_TEXT("..."), args...)). A record that is filtered out
// costs one mask test; its arguments are never evaluated.
#define TBX_LOG(X)                                      \
  do {                                                  \
    if (tbxLogged(TBX_LOG_PRIORITY_ X)) ACE_DEBUG(X);   \
  } while (0)

// The same, kept for the debug records that used it first.
#define TBX_DEBUG(X) TBX_LOG(X)
