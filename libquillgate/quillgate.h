// The two entry points of the client-interface plug-in. The agent calls them
// on its own thread: initQuillgate once the node runs, shutdownQuillgate
// before it shuts the node down.
#pragma once

#include <cstddef>
#include <cstdint>

class TamberixNode;

struct QuillgateSettings {
  // The interface has no authentication: anyone who reaches the endpoint can
  // browse the file system and drive the node. An endpoint outside 127/8 is
  // refused unless this is set.
  bool allowRemoteBind = false;
  // Search objects that no client has called for this long, and whose query
  // (if any) is over, are ended; at most maxSearchObjects live at a time.
  uint32_t searchIdleSeconds = 600;
  size_t maxSearchObjects = 1024;
  // A client connection silent this long is closed, also one that stopped
  // halfway through a message; a client that comes back opens a new one.
  uint32_t idleConnectionSeconds = 30;
  // How long one call to a client's search callback may take.
  uint32_t callbackTimeoutMs = 10000;
};

// Starts the ORB on the endpoint named by argv's ORB options (see orbargs.h),
// binds the root objects under their interface names and serves on five
// threads. Returns the running task as an opaque handle, or null when it could
// not start (the reason is logged; nothing is left running). argv is the
// caller's and must stay valid until shutdownQuillgate.
void* initQuillgate(int argc, char** argv, TamberixNode& node);
void* initQuillgate(int argc, char** argv, TamberixNode& node, const QuillgateSettings& settings);

// Waits for calls in flight, withdraws the root objects and destroys the ORB,
// then deletes the task. Null does nothing.
void shutdownQuillgate(void* task);
