#include "crashhandler.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <ucontext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <stdexcept>

// Everything below that runs in the signal handler calls only
// async-signal-safe functions (open, write, read, close, clock_gettime,
// nanosleep, sigaction, syscall), backtrace, whose one allocation (loading
// the unwinder) is done at installation, and dladdr, which only reads the
// loader's tables: the process may be crashing inside malloc.

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kStackBytes = 256 * 1024;  // the unwinder and symbol lookup need room
constexpr int kMaxFrames = 128;
constexpr unsigned kMaxNameTries = 1000;

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

struct TBXCrashHandler::State {
  int dirFd = -1;
  char version[128] = {};
  struct sigaction previous[kSignalCount];
  std::atomic<pid_t> handlingThread{0};
};

namespace {

std::atomic<TBXCrashHandler::State*> gState{nullptr};

// Text built in a fixed buffer and written out when full: no allocation.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { flush(); }

  Writer& text(const char* s) {
    while (*s) put(*s++);
    return *this;
  }
  Writer& number(unsigned long long v) {
    char digits[24];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
    while (n) put(digits[--n]);
    return *this;
  }
  Writer& signedNumber(long long v) {
    if (v < 0) {
      put('-');
      return number(0ULL - static_cast<unsigned long long>(v));
    }
    return number(static_cast<unsigned long long>(v));
  }
  // All 16 digits, or only the significant ones.
  Writer& hex(uintptr_t v, bool padded = true) {
    text("0x");
    bool started = padded;
    for (int shift = int(sizeof v * 8) - 4; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      started = started || digit != 0 || shift == 0;
      if (started) put("0123456789abcdef"[digit]);
    }
    return *this;
  }
  void flush() {
    size_t done = 0;
    while (done < used_) {
      ssize_t n = ::write(fd_, buf_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    used_ = 0;
  }

 private:
  void put(char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
  }
  int fd_;
  char buf_[512];
  size_t used_ = 0;
};

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

// "<seconds>-<pid>-<signal>[-<n>].dmp", created without following a link and
// without replacing anything; -1 when no name is free or the directory fails.
int createDumpFile(const TBXCrashHandler::State& s, int sig, long long seconds) {
  for (unsigned n = 0; n < kMaxNameTries; ++n) {
    char name[96];
    size_t len = 0;
    auto add = [&](const char* t) {
      while (*t && len + 1 < sizeof name) name[len++] = *t++;
    };
    auto addNumber = [&](unsigned long long v) {
      char d[24];
      int k = 0;
      do d[k++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
      while (k && len + 1 < sizeof name) name[len++] = d[--k];
    };
    addNumber(static_cast<unsigned long long>(seconds));
    add("-");
    addNumber(static_cast<unsigned long long>(::getpid()));
    add("-");
    addNumber(static_cast<unsigned long long>(sig));
    if (n) {
      add("-");
      addNumber(n);
    }
    add(".dmp");
    name[len] = '\0';
    int fd = ::openat(s.dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void copyMemoryMap(Writer& out, int fd) {
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  out.flush();
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(maps, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
  }
  ::close(maps);
}

// The instruction the signal interrupted, 0 where the machine is not known.
uintptr_t interruptedPc(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (!uc) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

// One line per frame: "module(symbol+0xoffset) [0xaddress]", or
// "module(+0xoffset)" relative to the module when no symbol is known.
// Return addresses are looked up one byte back: a function that ends in a
// call that never returns (abort, throw) has its return address past its
// last byte, where the next function starts. The interrupted instruction
// itself is looked up as it is.
void writeBacktrace(Writer& out, uintptr_t faultPc) {
  void* frames[kMaxFrames];
  const int depth = ::backtrace(frames, kMaxFrames);
  for (int i = 0; i < depth; ++i) {
    const auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    const uintptr_t lookup = (pc == faultPc || pc == 0) ? pc : pc - 1;
    Dl_info where{};
    if (::dladdr(reinterpret_cast<void*>(lookup), &where) && where.dli_fname) {
      out.text(where.dli_fname).text("(");
      const auto base = reinterpret_cast<uintptr_t>(where.dli_saddr ? where.dli_saddr
                                                                     : where.dli_fbase);
      if (where.dli_sname && where.dli_saddr) out.text(where.dli_sname);
      out.text("+").hex(pc - base, false).text(") ");
    }
    out.text("[").hex(pc).text("]\n");
  }
}

void writeDump(const TBXCrashHandler::State& s, int sig, const siginfo_t* info,
               const void* context) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int fd = createDumpFile(s, sig, now.tv_sec);
  if (fd < 0) return;
  {
    Writer out(fd);
    out.text("Tamberix crash dump 1\n");
    out.text("signal: ").number(unsigned(sig)).text(" ").text(signalName(sig)).text("\n");
    out.text("code: ").signedNumber(info ? info->si_code : 0).text("\n");
    out.text("address: ").hex(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0).text("\n");
    out.text("pid: ").number(unsigned(::getpid())).text("\n");
    out.text("thread: ").number(unsigned(threadId())).text("\n");
    out.text("time: ").signedNumber(now.tv_sec).text("\n");
    out.text("version: ").text(s.version).text("\n");
    out.text("backtrace:\n");
    writeBacktrace(out, interruptedPc(context));
    out.text("memory map:\n");
    copyMemoryMap(out, fd);
  }
  ::fsync(fd);
  ::close(fd);
}

void restorePrevious(const TBXCrashHandler::State& s) {
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &s.previous[i], nullptr);
}

void onCrash(int sig, siginfo_t* info, void* context) {
  TBXCrashHandler::State* s = gState.load();
  const pid_t self = threadId();
  if (s) {
    pid_t idle = 0;
    if (s->handlingThread.compare_exchange_strong(idle, self)) {
      writeDump(*s, sig, info, context);
    } else if (idle != self) {
      // Another thread is writing its dump and will end the process; give it
      // time, then fall through to the previous action ourselves.
      const timespec pause{0, 50 * 1000 * 1000};
      for (int i = 0; i < 200; ++i) ::nanosleep(&pause, nullptr);
    }
    // (A fault inside our own handler goes straight to the previous action.)
    restorePrevious(*s);
  } else {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  // A signal that was sent (abort, kill) is sent again; a fault is simply
  // met again when the faulting instruction runs once more on return. Both
  // then reach the previous action.
  if (!info || info->si_code <= 0 || sig == SIGABRT)
    ::syscall(SYS_tgkill, ::getpid(), self, sig);
}

}  // namespace

TBXCrashHandler::TBXCrashHandler(const std::string& dumpDir, const std::string& version)
    : state_(std::make_unique<State>()), installer_(threadId()) {
  if (::mkdir(dumpDir.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("TBXCrashHandler: cannot create " + dumpDir + ": " +
                             std::strerror(errno));
  state_->dirFd = ::open(dumpDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state_->dirFd < 0)
    throw std::runtime_error("TBXCrashHandler: cannot open " + dumpDir + ": " +
                             std::strerror(errno));
  std::strncpy(state_->version, version.c_str(), sizeof state_->version - 1);

  // The first backtrace loads the unwinder, which allocates: never in the
  // handler. The same for the loader's symbol lookup.
  void* warm[1];
  ::backtrace(warm, 1);
  Dl_info where;
  ::dladdr(reinterpret_cast<void*>(&threadId), &where);

  State* none = nullptr;
  if (!gState.compare_exchange_strong(none, state_.get())) {
    ::close(state_->dirFd);
    throw std::runtime_error("TBXCrashHandler: a crash handler is already installed");
  }

  mappedBytes_ = kStackBytes + size_t(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (map != MAP_FAILED) {
    // The lowest page stays inaccessible: an overflow of the handler's own
    // stack faults instead of writing over other memory.
    ::mprotect(map, mappedBytes_ - kStackBytes, PROT_NONE);
    stack_t ours{};
    ours.ss_sp = static_cast<char*>(map) + (mappedBytes_ - kStackBytes);
    ours.ss_size = kStackBytes;
    if (::sigaltstack(&ours, &previousStack_) == 0) {
      stack_ = map;
    } else {
      ::munmap(map, mappedBytes_);
    }
  }

  struct sigaction action {};
  action.sa_sigaction = onCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &action, &state_->previous[i]);
}

TBXCrashHandler::~TBXCrashHandler() {
  restorePrevious(*state_);
  gState.store(nullptr);
  if (stack_) {
    if (threadId() == installer_) {
      stack_t current{};
      ::sigaltstack(nullptr, &current);
      if (current.ss_sp == static_cast<char*>(stack_) + (mappedBytes_ - kStackBytes) &&
          !(current.ss_flags & SS_ONSTACK)) {
        stack_t back = previousStack_;
        if (back.ss_flags & SS_DISABLE) back = stack_t{nullptr, SS_DISABLE, 0};
        ::sigaltstack(&back, nullptr);
        ::munmap(stack_, mappedBytes_);
      }
    }
    // Removed from another thread, the installing thread may still take a
    // signal on that stack: it stays mapped (once per process, 260 KiB).
  }
  ::close(state_->dirFd);
}
