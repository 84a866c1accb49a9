#include "logcapture.h"

#include <ace/Log_Record.h>

namespace tbxtest {

LogCapture::LogCapture()
    : previous_(ACE_LOG_MSG->msg_callback(this)),
      hadCallbackFlag_(ACE_LOG_MSG->flags() & ACE_Log_Msg::MSG_CALLBACK) {
  ACE_LOG_MSG->set_flags(ACE_Log_Msg::MSG_CALLBACK);
}

LogCapture::~LogCapture() {
  if (!hadCallbackFlag_) ACE_LOG_MSG->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
  ACE_LOG_MSG->msg_callback(previous_);
}

void LogCapture::log(ACE_Log_Record& record) {
  std::string text = record.msg_data();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  lines_.push_back({static_cast<ACE_Log_Priority>(record.type()), text});
}

bool LogCapture::has(ACE_Log_Priority priority, const std::string& text) const {
  for (const Line& line : lines_) {
    if (line.priority == priority && line.text == text) return true;
  }
  return false;
}

}  // namespace tbxtest
