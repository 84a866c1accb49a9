// Debug records whose arguments cost something to build (ids written out as
// text, names, counts gathered for the line). ACE's own macro evaluates every
// argument before it asks whether the record's priority is let through, so on
// the paths every frame takes those texts were built and thrown away. The
// record, when it is let through, is the same as ACE_DEBUG's.
#pragma once

#include <ace/Log_Msg.h>

// Whether LM_DEBUG records of the calling thread reach a back end.
inline bool tbxDebugLogged() { return ACE_LOG_MSG->log_priority_enabled(LM_DEBUG) != 0; }

// For LM_DEBUG records only: TBX_DEBUG((LM_DEBUG, ACE_TEXT("..."), args...)).
#define TBX_DEBUG(X)                   \
  do {                                 \
    if (tbxDebugLogged()) ACE_DEBUG(X); \
  } while (0)
