// A running node with its client interface on an ephemeral port of
// 127.0.0.1, every root object bound; clients run in processes of their own.
// Header-only: only tests that link the plug-in include it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "acecorbatask.h"
#include "support/nodes.h"
#include "tamberixnode.h"

namespace tbxtest {

class ServedNodeFixture : public NodeFixture {
 protected:
  void SetUp() override {
    startNode(false);
    static char name[] = "tbxhost";
    static char* argv[] = {name, nullptr};
    task = std::make_unique<ACECorbaTask>(1, argv, *node, QuillgateSettings{});
    ASSERT_EQ(task->open(ACECorbaTask::standardRoots(*node)), 0);
  }
  void TearDown() override {
    task.reset();
    node.reset();
  }

  std::unique_ptr<ACECorbaTask> task;
};

}  // namespace tbxtest
