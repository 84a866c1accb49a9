// The process's crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT
// it writes one dump file into its dump directory, then hands the signal to
// the action that was in place before it (by default: the process dies of
// that signal).
//
// A dump is text: a header (signal, code, fault address, process, thread,
// time, library version), the backtrace and the memory map. It holds no
// memory contents, so no key or other secret can end up in a crash report.
// Dumps are created with mode 0600, never through a symbolic link, each under
// a name of its own ending in ".dmp".
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <string>

class TBXCrashHandler {
 public:
  // Creates the dump directory when it is missing (mode 0755) and installs
  // the handler, with an alternate signal stack for the calling thread so
  // that a stack overflow of that thread is still reported. Only one handler
  // is installed at a time: throws std::runtime_error when another one is,
  // or when the directory cannot be made or opened.
  TBXCrashHandler(const std::string& dumpDir, const std::string& version);
  // Puts back the actions and the alternate stack found at installation.
  // Meant to run on the thread that installed the handler.
  ~TBXCrashHandler();
  TBXCrashHandler(const TBXCrashHandler&) = delete;
  TBXCrashHandler& operator=(const TBXCrashHandler&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
  pid_t installer_;
  void* stack_ = nullptr;
  size_t mappedBytes_ = 0;
  stack_t previousStack_{};
};
