// Collects the ACE log records of the calling thread while in scope, with
// their priorities, and keeps them off standard error.
#pragma once

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>

#include <string>
#include <vector>

namespace tbxtest {

class AceRecords : public ACE_Log_Msg_Callback {
 public:
  struct Line {
    ACE_UINT32 priority;
    std::string text;  // without its line end
  };

  AceRecords() : previous_(ACE_LOG_MSG->msg_callback(this)), savedFlags_(ACE_LOG_MSG->flags()) {
    ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
  }
  ~AceRecords() override {
    ACE_LOG_MSG->msg_callback(previous_);
    ACE_LOG_MSG->clr_flags(ACE_LOG_MSG->flags());
    ACE_LOG_MSG->set_flags(savedFlags_);
  }
  AceRecords(const AceRecords&) = delete;
  AceRecords& operator=(const AceRecords&) = delete;

  void log(ACE_Log_Record& record) override {
    std::string text = record.msg_data();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    lines.push_back({record.type(), text});
  }

  // True when a record of that priority reads exactly `text`.
  bool has(ACE_Log_Priority priority, const std::string& text) const {
    for (const Line& l : lines) {
      if (l.priority == static_cast<ACE_UINT32>(priority) && l.text == text) return true;
    }
    return false;
  }

  std::vector<Line> lines;

 private:
  ACE_Log_Msg_Callback* previous_;
  unsigned long savedFlags_;
};

}  // namespace tbxtest
