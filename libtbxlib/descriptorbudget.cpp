#include "descriptorbudget.h"

#include <sys/eventfd.h>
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

// The lowest free descriptor number, which the system gives the next one:
// that of an event counter made and closed at once. A process that cannot
// make one more is at its limit.
size_t lowestFreeDescriptor() {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return softLimit();
  ::close(fd);
  return static_cast<size_t>(fd);
}
}  // namespace

TBXDescriptorBudget::TBXDescriptorBudget(size_t limit, Probe probe)
    : limit_(limit), probe_(std::move(probe)) {}

TBXDescriptorBudget& TBXDescriptorBudget::process() {
  static TBXDescriptorBudget budget(0, lowestFreeDescriptor);
  return budget;
}

TBXDescriptorBudget::Share::Share(TBXDescriptorBudget& budget) : budget_(budget) {
  ++budget_.nodes_;
  budget_.noteBeside(budget_.next());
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

size_t TBXDescriptorBudget::filesReserve() const {
  const size_t nodes = std::max<size_t>(1, nodes_.load());
  return std::min(kFilesReserve + nodes * kFilesPerNode, limit() / 8);
}

size_t TBXDescriptorBudget::beside() const {
  const size_t nodes = std::max<size_t>(1, nodes_.load());
  return std::max(kProcessReserve + nodes * kPerNode, beside_.load() + filesReserve());
}

size_t TBXDescriptorBudget::connections() const {
  const size_t nodes = std::max<size_t>(1, nodes_.load());
  const size_t fixed = beside();
  const size_t limit = this->limit();
  return std::max(nodes, limit > fixed ? (limit - fixed) / 2 : 0);
}

size_t TBXDescriptorBudget::connectionsPerNode() const {
  return connections() / std::max<size_t>(1, nodes_.load());
}

size_t TBXDescriptorBudget::next() const {
  return probe_ ? probe_() : open_.load() + acceptedNow();
}

void TBXDescriptorBudget::noteBeside(size_t next) {
  if (!probe_) return;
  // Descriptors closed below the lowest free one make this a little low.
  const size_t connected = open_.load() + acceptedNow();
  beside_ = next > connected ? next - connected : 0;
}

bool TBXDescriptorBudget::roomForOne() {
  const size_t at = next();
  if (at + 1 + filesReserve() <= limit()) return true;
  // What the process holds beside connections may have grown since.
  noteBeside(at);
  return false;
}

TBXDescriptorBudget::Slot TBXDescriptorBudget::take() {
  const size_t most = connections();
  size_t now = open_.load();
  while (now < most) {
    if (!roomForOne()) return Slot();
    if (open_.compare_exchange_weak(now, now + 1)) return Slot(this);
  }
  return Slot();
}

bool TBXDescriptorBudget::roomToAccept() { return roomForOne(); }

bool TBXDescriptorBudget::isShortage(int error) { return error == EMFILE || error == ENFILE; }
