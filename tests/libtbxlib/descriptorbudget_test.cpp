// How the nodes of one process share its descriptors.
#include "descriptorbudget.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(DescriptorBudgetTest, TheNodesOfAProcessShareItsDescriptors) {
  TBXDescriptorBudget budget(20000);
  EXPECT_GE(budget.connectionsPerNode(), 100u);  // a node alone keeps its own bound
  std::vector<std::unique_ptr<TBXDescriptorBudget::Share>> nodes;
  for (int i = 0; i < 1024; ++i) nodes.push_back(std::make_unique<TBXDescriptorBudget::Share>(budget));
  // Every node's fixed descriptors and two per connection stay under the limit.
  const size_t each = nodes.front()->connections();
  EXPECT_GE(each, 4u);
  EXPECT_LE(1024 * (TBXDescriptorBudget::kPerNode + 2 * each), budget.limit());
  // Room is taken up to the process's connections, and given back.
  std::vector<TBXDescriptorBudget::Slot> slots;
  for (auto slot = budget.take(); slot; slot = budget.take()) slots.push_back(std::move(slot));
  EXPECT_EQ(slots.size(), budget.connections());
  EXPECT_GE(slots.size(), 1024 * each);
  slots.pop_back();
  EXPECT_EQ(budget.open(), budget.connections() - 1);
  EXPECT_TRUE(budget.take());
  slots.clear();
  EXPECT_EQ(budget.open(), 0u);
  nodes.resize(1);
  EXPECT_GE(nodes.front()->connections(), 100u);
  EXPECT_EQ(TBXDescriptorBudget(10).connectionsPerNode(), 1u);
  EXPECT_TRUE(TBXDescriptorBudget::isShortage(EMFILE));
  EXPECT_TRUE(TBXDescriptorBudget::isShortage(ENFILE));
  EXPECT_FALSE(TBXDescriptorBudget::isShortage(ECONNREFUSED));
}

// Whatever the process holds beside its connections (inherited descriptors,
// its nodes' files), outgoing and accepted connections together fill what it
// leaves but the files' reserve, and the outgoing cap leaves room for as many
// accepted ones: every connection between two nodes of the process has an
// end of either kind.
TEST(DescriptorBudgetTest, ConnectionsFillWhatTheDescriptorsBesideThemLeave) {
  struct Case {
    size_t limit, nodes, beside;
  };
  for (const Case c : {Case{128, 1, 13}, Case{128, 1, 100}, Case{1024, 64, 450}, Case{1024, 64, 600},
                       Case{20000, 1024, 4000}, Case{20000, 1024, 12000}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.nodes) + " nodes, " +
                 std::to_string(c.beside) + " held beside connections");
    // The process's descriptors in a row from 0, connections on top: the
    // next one goes right after them.
    size_t connected = 0;
    TBXDescriptorBudget budget(c.limit, [&] { return c.beside + connected; });
    std::vector<std::unique_ptr<TBXDescriptorBudget::Share>> nodes;
    for (size_t i = 0; i < c.nodes; ++i) nodes.push_back(std::make_unique<TBXDescriptorBudget::Share>(budget));
    std::vector<TBXDescriptorBudget::Slot> out;
    for (auto slot = budget.take(); slot; slot = budget.take(), ++connected) out.push_back(std::move(slot));
    size_t in = 0;
    for (; budget.roomToAccept(); ++in, ++connected) budget.accepted(+1);
    EXPECT_GE(out.size(), std::min(c.nodes, c.limit - c.beside - budget.filesReserve()));
    EXPECT_GE(in, out.size());
    EXPECT_EQ(c.beside + out.size() + in + budget.filesReserve(), c.limit);
    // What a closed connection gives back is taken again.
    budget.accepted(-1);
    --connected;
    EXPECT_TRUE(budget.roomToAccept());
  }
}

}  // namespace
