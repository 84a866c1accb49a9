// Collects what the calling thread logs through ACE while it is in scope.
#pragma once

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Priority.h>

#include <string>
#include <vector>

namespace tbxtest {

class LogCapture : public ACE_Log_Msg_Callback {
 public:
  struct Line {
    ACE_Log_Priority priority;
    std::string text;  // without the trailing newline
  };

  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void log(ACE_Log_Record& record) override;

  const std::vector<Line>& lines() const { return lines_; }
  // True when a line of that priority reads exactly `text`.
  bool has(ACE_Log_Priority priority, const std::string& text) const;

 private:
  std::vector<Line> lines_;
  ACE_Log_Msg_Callback* previous_;
  bool hadCallbackFlag_;
};

}  // namespace tbxtest
