#include "descriptorbudget.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace {
// The soft limit: raising it is the program's choice (a library that raised
// it would undo a limit the program set on purpose).
size_t softLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  if (files.rlim_cur == RLIM_INFINITY) return size_t{1} << 20;
  return static_cast<size_t>(files.rlim_cur);
}
}  // namespace

TBXDescriptorBudget& TBXDescriptorBudget::process() {
  static TBXDescriptorBudget budget(softLimit());
  return budget;
}

TBXDescriptorBudget::Slot& TBXDescriptorBudget::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = o.budget_;
    o.budget_ = nullptr;
  }
  return *this;
}

void TBXDescriptorBudget::Slot::reset() {
  if (budget_ != nullptr) --budget_->open_;
  budget_ = nullptr;
}

size_t TBXDescriptorBudget::connections() const {
  const size_t nodes = std::max<size_t>(1, nodes_.load());
  const size_t fixed = kProcessReserve + nodes * kPerNode;
  return std::max(nodes, limit_ > fixed ? (limit_ - fixed) / 2 : 0);
}

size_t TBXDescriptorBudget::connectionsPerNode() const {
  return connections() / std::max<size_t>(1, nodes_.load());
}

TBXDescriptorBudget::Slot TBXDescriptorBudget::take() {
  const size_t most = connections();
  size_t now = open_.load();
  while (now < most) {
    if (open_.compare_exchange_weak(now, now + 1)) return Slot(this);
  }
  return Slot();
}

bool TBXDescriptorBudget::isShortage(int error) { return error == EMFILE || error == ENFILE; }
