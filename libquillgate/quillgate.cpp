#include "quillgate.h"

#include <memory>

#include "acecorbatask.h"

// ACE's set-up belongs to the host and the agent, which run the node: a
// plug-in that finalised ACE could take the node's logger down with it.

void* initQuillgate(int argc, char** argv, TamberixNode& node) {
  return initQuillgate(argc, argv, node, QuillgateSettings{});
}

void* initQuillgate(int argc, char** argv, TamberixNode& node, const QuillgateSettings& settings) {
  auto task = std::make_unique<ACECorbaTask>(argc, argv, node, settings);
  if (task->open(ACECorbaTask::standardRoots(node, settings)) != 0) return nullptr;
  return task.release();
}

void shutdownQuillgate(void* task) { delete static_cast<ACECorbaTask*>(task); }
