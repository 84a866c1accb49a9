// Captures ACE log records so that tests can assert on logged texts.
#pragma once

#include <ace/Log_Priority.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tbxtest {

// While it lives, every record logged through ACE by any thread of the process
// is kept here (and still passed to a custom back end installed before). The
// standard-error output of ACE is silenced while any capture is active.
// Captures may overlap: each sees the records logged during its own lifetime.
class LogCapture {
 public:
  struct Record {
    ACE_Log_Priority priority;
    std::string text;  // the formatted message, as logged (usually ends in "\n")
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const;
  // Records whose text contains `fragment`.
  size_t count(const std::string& fragment) const;
  bool contains(const std::string& fragment) const { return count(fragment) > 0; }
  // Records of that priority whose text contains `fragment`.
  size_t count(ACE_Log_Priority priority, const std::string& fragment) const;
  // True when a record of that priority reads exactly `line` (its line end aside).
  bool has(ACE_Log_Priority priority, const std::string& line) const;
  // Waits until a record containing `fragment` arrives; false at the deadline.
  bool waitFor(const std::string& fragment,
               std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace tbxtest
