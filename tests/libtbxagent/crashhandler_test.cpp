#include "crashhandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

using tbxtest::TempDir;

// The crashing functions: exported (the test links with -rdynamic) so that
// the dump's backtrace can name them, and kept out of the sanitizers, which
// would report the fault themselves instead of letting it happen.
#define TBX_CRASHER extern "C" __attribute__((noinline, used, no_sanitize("address", "undefined")))

TBX_CRASHER void tbxTestCrashNullDeref() {
  volatile int* volatile p = nullptr;
  *p = 29;
}

// Its return address from abort() lies past its last byte: the backtrace
// must still name it.
TBX_CRASHER void tbxTestCrashAbort() { std::abort(); }

TBX_CRASHER int tbxTestCrashDivideByZero() {
  volatile int zero = 0;
  volatile int one = 1;
  return one / zero;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
TBX_CRASHER int tbxTestCrashStackOverflow(int depth) {
  volatile char frame[1024];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return tbxTestCrashStackOverflow(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

std::string readText(const std::string& path) {
  const std::vector<uint8_t> b = tbxtest::readFile(path);
  return std::string(b.begin(), b.end());
}

// Runs `body` in a forked child with the handler installed on `dir`, after
// `before` has set the actions the handler will find; the child's end as its
// wait status.
template <class Before, class Body>
int inChild(const std::string& dir, Before before, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    before();
    TBXCrashHandler handler(dir, "test-version-29");
    body();
    ::_exit(0);
  }
  int status = 0;
  // A crashing child ends quickly; the deadline only guards a hang.
  EXPECT_TRUE(tbxtest::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                               std::chrono::seconds(60)));
  return status;
}

// The same with the previous actions at their defaults (a sanitizer's own
// handler aside).
template <class Body>
int inCrashingChild(const std::string& dir, Body body) {
  return inChild(dir, [] { for (int sig : kSignals) ::signal(sig, SIG_DFL); }, body);
}

struct CrashCase {
  const char* name;
  void (*crash)();
  int signal;
  const char* header;    // the signal line of the dump
  const char* function;  // named in the backtrace
};

TEST(TBXCrashHandler, EachCrashLeavesOneDumpAndEndsBySameSignal) {
  const CrashCase cases[] = {
      {"null pointer", [] { tbxTestCrashNullDeref(); }, SIGSEGV, "signal: 11 SIGSEGV",
       "tbxTestCrashNullDeref"},
      {"abort", [] { tbxTestCrashAbort(); }, SIGABRT, "signal: 6 SIGABRT", "tbxTestCrashAbort"},
      {"division by zero", [] { tbxTestCrashDivideByZero(); }, SIGFPE, "signal: 8 SIGFPE",
       "tbxTestCrashDivideByZero"},
      // Only an alternate stack lets the handler run at all here.
      {"stack overflow", [] { tbxTestCrashStackOverflow(0); }, SIGSEGV, "signal: 11 SIGSEGV",
       "tbxTestCrashStackOverflow"},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.file("crash_dumps");
    const int status = inCrashingChild(dir, c.crash);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const std::vector<std::string> dumps = entries(dir);
    ASSERT_EQ(dumps.size(), 1u);
    const std::string path = dir + "/" + dumps[0];
    EXPECT_EQ(dumps[0].substr(dumps[0].size() - 4), ".dmp");
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string dump = readText(path);
    EXPECT_EQ(dump.rfind("Tamberix crash dump 1\n", 0), 0u);
    EXPECT_NE(dump.find(std::string(c.header) + "\n"), std::string::npos) << dump.substr(0, 400);
    EXPECT_NE(dump.find("\naddress: 0x"), std::string::npos);
    EXPECT_NE(dump.find("\nversion: test-version-29\n"), std::string::npos);
    const size_t trace = dump.find("\nbacktrace:\n");
    const size_t maps = dump.find("\nmemory map:\n");
    ASSERT_NE(trace, std::string::npos);
    ASSERT_NE(maps, std::string::npos);
    EXPECT_NE(dump.substr(trace, maps - trace).find(c.function), std::string::npos)
        << dump.substr(trace, 2000);
    EXPECT_NE(dump.find("[stack]", maps), std::string::npos);
    if (std::string(c.name) == "null pointer") {
      EXPECT_NE(dump.find("\naddress: 0x0000000000000000\n"), std::string::npos);
    }
  }
}

TEST(TBXCrashHandler, NeverWritesThroughALinkOrOverAnExistingFile) {
  TempDir tmp;
  const std::string dir = tmp.file("crash_dumps");
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  const std::string victim = tmp.file("secret.key");
  tbxtest::writeFile(victim, {'k', 'e', 'y'});
  const int status = inCrashingChild(dir, [&] {
    // Every name the dump could take in the next minute is a link already.
    const long long now = ::time(nullptr);
    const std::string pid = std::to_string(::getpid());
    for (long long t = now; t < now + 60; ++t)
      if (::symlink(victim.c_str(), (dir + "/" + std::to_string(t) + "-" + pid + "-11.dmp").c_str()))
        ::_exit(3);
    tbxTestCrashNullDeref();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(readText(victim), "key");
  size_t dumps = 0;
  for (const std::string& name : entries(dir)) {
    struct stat st;
    ASSERT_EQ(0, ::lstat((dir + "/" + name).c_str(), &st));
    if (S_ISREG(st.st_mode)) {
      ++dumps;
      EXPECT_NE(name.find("-11-1.dmp"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(dumps, 1u);
}

TEST(TBXCrashHandler, ThreadsCrashingTogetherLeaveOneDump) {
  TempDir tmp;
  const std::string dir = tmp.file("crash_dumps");
  const int status = inCrashingChild(dir, [] {
    std::atomic<int> ready{0};
    auto crasher = [&ready] {
      ++ready;
      while (ready.load() < 4) {
      }
      tbxTestCrashNullDeref();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(crasher);
    for (auto& t : threads) t.join();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(entries(dir).size(), 1u);
}

std::string gMarkerPath;
void previousHandler(int, siginfo_t*, void*) {
  // Reached after the dump was written: the handler chains to what it found.
  const int fd = ::open(gMarkerPath.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) ::close(fd);
  ::_exit(42);
}

TEST(TBXCrashHandler, HandsTheSignalOnToThePreviousAction) {
  TempDir tmp;
  const std::string dir = tmp.file("crash_dumps");
  gMarkerPath = tmp.file("previous-ran");
  const int status = inChild(
      dir,
      [] {
        struct sigaction previous {};
        previous.sa_sigaction = previousHandler;
        previous.sa_flags = SA_SIGINFO;
        ::sigaction(SIGSEGV, &previous, nullptr);
      },
      [] { tbxTestCrashNullDeref(); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(entries(dir).size(), 1u);
  EXPECT_EQ(0, ::access(gMarkerPath.c_str(), F_OK));
}

void customHandler(int, siginfo_t*, void*) {}

TEST(TBXCrashHandler, RemovingItRestoresThePreviousActionsAndStack) {
  TempDir tmp;
  struct sigaction saved[std::size(kSignals)];
  struct sigaction custom {};
  custom.sa_sigaction = customHandler;
  custom.sa_flags = SA_SIGINFO | SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i)
    ASSERT_EQ(0, ::sigaction(kSignals[i], &custom, &saved[i]));
  stack_t stackBefore{};
  ASSERT_EQ(0, ::sigaltstack(nullptr, &stackBefore));

  {
    TBXCrashHandler handler(tmp.file("crash_dumps"), "v");
    for (int sig : kSignals) {
      struct sigaction now {};
      ::sigaction(sig, nullptr, &now);
      EXPECT_NE(now.sa_sigaction, customHandler) << sig;
      EXPECT_TRUE(now.sa_flags & SA_ONSTACK) << sig;
    }
    stack_t during{};
    ::sigaltstack(nullptr, &during);
    EXPECT_FALSE(during.ss_flags & SS_DISABLE);
    EXPECT_GE(during.ss_size, size_t(64 * 1024));
    // One handler per process: a second one is refused and changes nothing.
    EXPECT_THROW(TBXCrashHandler(tmp.file("other"), "v"), std::runtime_error);
    struct stat st;
    EXPECT_EQ(0, ::stat(tmp.file("crash_dumps").c_str(), &st));  // made by the handler
  }

  for (int sig : kSignals) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_sigaction, customHandler) << sig;
    EXPECT_EQ(now.sa_flags & (SA_SIGINFO | SA_RESTART | SA_ONSTACK), SA_SIGINFO | SA_RESTART);
  }
  stack_t after{};
  ::sigaltstack(nullptr, &after);
  EXPECT_EQ(after.ss_sp, stackBefore.ss_sp);
  EXPECT_EQ(after.ss_size, stackBefore.ss_size);
  EXPECT_EQ(after.ss_flags, stackBefore.ss_flags);
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved[i], nullptr);

  // Once removed, another can be installed.
  TBXCrashHandler again(tmp.file("crash_dumps"), "v");
}

TEST(TBXCrashHandler, RefusesADumpDirectoryItCannotMake) {
  TempDir tmp;
  tbxtest::writeFile(tmp.file("file"), {'x'});
  EXPECT_THROW(TBXCrashHandler(tmp.file("file/crash_dumps"), "v"), std::runtime_error);
  // The failed attempt left nothing installed.
  TBXCrashHandler handler(tmp.file("crash_dumps"), "v");
}

}  // namespace
