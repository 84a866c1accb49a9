// How the nodes of one process share its descriptors.
#include "descriptorbudget.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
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

}  // namespace
