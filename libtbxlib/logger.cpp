/*
 * Formats each ACE log record into two outputs under one lock: an optional console echo with the
 * time of day and level name, and a file line with the date, thread number and level digit. The
 * text first passes through tbxLogPrintable. The clock, echo sink and file stream are replaced
 * through setters that take the same lock as log.
 */
#include "logger.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Priority.h>
#include <ace/Log_Record.h>
#include <ace/Mutex.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Thread.h>

#include <cstdio>
#include <iostream>

#include "wtext.h"

namespace {

// The caller's ACE thread id as an integer, so the file line can print it with %lu.
unsigned long threadNumber() { return static_cast<unsigned long>(ACE_Thread::self()); }

// The priority's name as a person reads it on the console.
const char* levelName(ACE_UINT32 priority) {
  switch (priority) {
    case LM_DEBUG: return "debug";
    case LM_INFO: return "info";
    case LM_NOTICE: return "notice";
    case LM_WARNING: return "warning";
    case LM_ERROR: return "error";
    case LM_CRITICAL: return "critical";
    case LM_ALERT: return "alert";
    case LM_EMERGENCY: return "emergency";
    case LM_TRACE: return "trace";
    case LM_STARTUP: return "startup";
    case LM_SHUTDOWN: return "shutdown";
    default: return "other";
  }
}

}  // namespace

unsigned tbxLogLevelDigit(ACE_UINT32 priority) {
  switch (priority) {
    case LM_DEBUG:
    case LM_INFO:
      return 0;
    case LM_NOTICE:
      return 1;
    case LM_WARNING:
      return 2;
    case LM_ERROR:
      return 3;
    default:
      return 4;
  }
}

std::string tbxLogPrintable(const char* text) {
  std::string out;
  if (!text) return out;
  size_t len = std::char_traits<char>::length(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  out.reserve(len);
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // An escape byte 0x1B becomes \x1B: its high nibble 1 and low nibble 11 index kDigits as "1"
    // and "B". Tabs pass through, and so does every byte from 0x80 up, which keeps UTF-8 sequences
    // intact.
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string tbxLogPrintable(const std::wstring& text) {
  TBXUCSToUTF utf8(text);
  return tbxLogPrintable(utf8.getUTF8());
}

TBXLogger::TBXLogger() {
  hostName_[0] = '\0';
  // hostname may write at most size-1 bytes, and the last byte is forced to NUL, so hostName_
  // stays terminated even when the name fills the buffer.
  ACE_OS::hostname(hostName_, sizeof hostName_ - 1);
  hostName_[sizeof hostName_ - 1] = '\0';
}

TBXLogger::~TBXLogger() = default;

TBXLogger* TBXLogger::instance() {
  // Made once even when threads ask at the same moment, and never destroyed:
  // threads may still log while the process's statics go away.
  static TBXLogger* const logger = new TBXLogger;
  return logger;
}

void TBXLogger::routeThread(ACE_Log_Msg_Callback* callback) {
  // ACE_Log_Msg::instance is the calling thread's own log object, so each thread has to route
  // itself.
  ACE_Log_Msg* msg = ACE_Log_Msg::instance();
  msg->msg_callback(callback);
  msg->set_flags(ACE_Log_Msg::MSG_CALLBACK);
}

void TBXLogger::setEchoSink(std::ostream* sink) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  echoSink_ = sink;
}

void TBXLogger::setClock(std::function<std::time_t()> clock) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  clock_ = std::move(clock);
}

void TBXLogger::setlogstream(std::unique_ptr<std::ostream> stream) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (logStream_) logStream_->flush();
  logStream_ = std::move(stream);
}

std::ostream* TBXLogger::getlogstream() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return logStream_.get();
}

void TBXLogger::log(ACE_Log_Record& record) {
  // The whole record is formatted and written under lock_, so lines from different threads never
  // interleave; being recursive, the lock does not deadlock if the same thread takes it again.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::string text = tbxLogPrintable(record.msg_data());
  const unsigned long thread = threadNumber();

  // When a test clock is set, it replaces the system time; localtime_r fills a local tm, so
  // concurrent callers share no static buffer.
  const std::time_t now = clock_ ? clock_() : std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);

  // The console gets the time of day and the level in words; the file keeps
  // its own line, with the date and the thread.
  if (echoToStderr) {
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "%02d:%02d:%02d %-8s ", local.tm_hour, local.tm_min, local.tm_sec,
                  levelName(record.type()));
    std::ostream& echo = echoSink_ ? *echoSink_ : std::cerr;
    echo << prefix << text << '\n';
  }
  if (!logStream_) return;
  const unsigned year = static_cast<unsigned>(local.tm_year + 1900);
  const unsigned month = static_cast<unsigned>(local.tm_mon + 1);
  const unsigned day = static_cast<unsigned>(local.tm_mday);
  const unsigned hour = static_cast<unsigned>(local.tm_hour);
  const unsigned minute = static_cast<unsigned>(local.tm_min);
  const unsigned second = static_cast<unsigned>(local.tm_sec);
  const unsigned level = tbxLogLevelDigit(record.type());

  // The text always goes in as an argument, never as the format.
  char line[kLineBufferSize];
  // snprintf gets one byte less than the buffer, so it writes at most 4094 characters plus the
  // terminator, and the last byte is set to NUL regardless.
  const size_t limit = kLineBufferSize - 1;
  int n;
  if (longFormat) {
    ACE_Log_Msg* caller = ACE_Log_Msg::instance();
    const char* file = caller->file();
    n = std::snprintf(line, limit, "%8lu -- %04u%02u%02u-%02u:%02u:%02u %1u %-8s %s (%s[%u])\n",
                      thread, year, month, day, hour, minute, second, level, hostName_,
                      text.c_str(), file ? file : "", static_cast<unsigned>(caller->linenum()));
  } else {
    n = std::snprintf(line, limit, "%8lu -- %04u%02u%02u-%02u:%02u:%02u %1u %s\n", thread, year,
                      month, day, hour, minute, second, level, text.c_str());
  }
  line[kLineBufferSize - 1] = '\0';
  if (n < 0) return;
  size_t length = static_cast<size_t>(n);
  // n is the untruncated length: a 5000-character line keeps length 4094, and its last kept
  // character, at index 4093, becomes the newline.
  if (length >= limit) {
    // Cut: keep the line end so the next record still starts a line of its own.
    length = limit - 1;
    line[length - 1] = '\n';
  }
  logStream_->write(line, static_cast<std::streamsize>(length));
  // Flushed after each record, so the line reaches the stream's destination before log returns.
  logStream_->flush();
}
