#include "descriptorbudget.h"

#include <dirent.h>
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

// Every descriptor of the process, the one the count itself opens aside. A
// process that cannot open one more holds as many as it may.
size_t countOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return errno == ENOENT ? 0 : softLimit();
  size_t entries = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++entries;
  }
  ::closedir(dir);
  return entries > 0 ? entries - 1 : 0;
}

// A count costs a look at every descriptor: one every so many checks, which
// follows what the process opens and closes beside connections, and one
// before a refusal, but not before every one of a run of them.
constexpr size_t kCountEvery = 64;
constexpr size_t kCountEveryRefusals = 16;
}  // namespace

TBXDescriptorBudget::TBXDescriptorBudget(size_t limit, Counter count)
    : limit_(limit), count_(std::move(count)) {}

TBXDescriptorBudget& TBXDescriptorBudget::process() {
  static TBXDescriptorBudget budget(0, countOpenDescriptors);
  return budget;
}

TBXDescriptorBudget::Share::Share(TBXDescriptorBudget& budget) : budget_(budget) {
  ++budget_.nodes_;
  budget_.recount();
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

void TBXDescriptorBudget::recount() {
  if (!count_) return;
  std::unique_lock<std::mutex> one(counting_, std::try_to_lock);
  if (!one.owns_lock()) return;  // another thread counts now
  const size_t all = count_();
  const size_t connected = open_.load() + acceptedNow();
  beside_ = all > connected ? all - connected : 0;
  checks_ = 0;
}

bool TBXDescriptorBudget::fits(size_t more) {
  auto room = [&] {
    const size_t held = beside_.load() + open_.load() + acceptedNow() + more;
    return held + filesReserve() <= limit();
  };
  if (++checks_ % kCountEvery == 0) recount();
  if (room()) return true;
  if (refusals_++ % kCountEveryRefusals != 0) return false;
  recount();
  return room();
}

TBXDescriptorBudget::Slot TBXDescriptorBudget::take() {
  const size_t most = connections();
  size_t now = open_.load();
  while (now < most) {
    if (!fits(1)) return Slot();
    if (open_.compare_exchange_weak(now, now + 1)) return Slot(this);
  }
  return Slot();
}

bool TBXDescriptorBudget::roomToAccept() { return fits(1); }

bool TBXDescriptorBudget::isShortage(int error) { return error == EMFILE || error == ENFILE; }
