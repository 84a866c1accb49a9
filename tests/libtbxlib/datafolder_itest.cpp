// Two node processes started on one data folder: the second refuses to run
// the same identity again and says which folder is taken.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "objid.h"
#include "support/childprocess.h"
#include "support/nodes.h"
#include "tamberixnode.h"

using namespace tbxtest;

TEST(DataFolderProcesses, ASecondNodeOnTheSameFolderRefusesToStart) {
  NodeSetup setup;
  ChildProcess first(programPath("tbxnode"), {"--dir", setup.dir()});
  const auto text = first.readLine();
  ASSERT_TRUE(text) << first.errorOutput();
  TBXOBJID id;
  ASSERT_TRUE(id.fromString(text->substr(0, 40))) << *text;

  ChildProcess second(programPath("tbxnode"), {"--dir", setup.dir()});
  EXPECT_FALSE(second.readLine());
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.errorOutput().find(setup.dir() + " is in use"), std::string::npos) << second.errorOutput();

  // The first one runs on, and once it stops the folder can be used again.
  EXPECT_TRUE(first.running());
  ASSERT_TRUE(first.signal(SIGTERM));
  EXPECT_EQ(first.wait(), 0);
  ChildProcess third(programPath("tbxnode"), {"--dir", setup.dir()});
  const auto again = third.readLine();
  ASSERT_TRUE(again) << third.errorOutput();
  EXPECT_EQ(again->substr(0, 40), text->substr(0, 40));
}
