#include "descriptorbudget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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
  static TBXDescriptorBudget budget(0);
  return budget;
}

size_t TBXDescriptorBudget::limit() const { return limit_ != 0 ? limit_ : softLimit(); }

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
  const size_t limit = this->limit();
  return std::max(nodes, limit > fixed ? (limit - fixed) / 2 : 0);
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

size_t TBXDescriptorBudget::reserve(size_t limit, size_t nodes) {
  return std::min(kProcessReserve + std::max<size_t>(1, nodes) * kPerNode, limit / 4);
}

bool TBXDescriptorBudget::belowReserve(int fd) const {
  const size_t limit = this->limit();
  return fd >= 0 && static_cast<size_t>(fd) < limit - reserve(limit, nodes_.load());
}

bool TBXDescriptorBudget::roomBelowReserve(int held) const {
  const int next = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
  if (next < 0) return false;
  ::close(next);
  return belowReserve(next);
}
