// The process-wide receiver of every ACE log record: one line per record in the
// log file, and the record's text echoed to standard error after the time of
// day and the level ("14:02:17 warning  text").
//
// Code logs through ACE's macros; the host routes them here by installing the
// logger as the message callback of each thread (routeThread) and filters them
// with ACE's own priority mask, so a masked record never reaches the logger.
#pragma once

#include <ace/Log_Msg_Callback.h>
#include <ace/Basic_Types.h>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

class TBXLogger : public ACE_Log_Msg_Callback {
 public:
  // Size of the line buffer: a written line, line end included, holds at most
  // kLineBufferSize - 2 characters; longer records are cut.
  static constexpr size_t kLineBufferSize = 4096;

  TBXLogger();
  ~TBXLogger() override;
  TBXLogger(const TBXLogger&) = delete;
  TBXLogger& operator=(const TBXLogger&) = delete;

  // Writes one record; safe from any thread, records never interleave.
  void log(ACE_Log_Record& record) override;

  // The logger owns the stream from now on; a stream set before is flushed and
  // deleted. Null stops file output.
  virtual void setlogstream(std::unique_ptr<std::ostream> stream);
  virtual std::ostream* getlogstream() const;

  // The one logger of the process (created on first use, never destroyed).
  static TBXLogger* instance();
  // Sends the calling thread's ACE log records to callback (the process logger
  // by default) and turns on ACE's callback flag.
  static void routeThread(ACE_Log_Msg_Callback* callback = instance());

  // Where the echo goes (std::cerr when null) and what "now" is (the system
  // clock when empty): for tests.
  void setEchoSink(std::ostream* sink);
  void setClock(std::function<std::time_t()> clock);

  const char* hostName() const { return hostName_; }

 private:
  mutable std::recursive_mutex lock_;

 public:
  // Long lines: host name, source file and line. Set by the host from its
  // verbose setting.
  std::atomic<bool> longFormat{false};
  // Echo every record (time of day, level, text) to standard error. Set by
  // the host.
  std::atomic<bool> echoToStderr{true};

 private:
  char hostName_[4096];
  std::unique_ptr<std::ostream> logStream_;
  std::ostream* echoSink_ = nullptr;
  std::function<std::time_t()> clock_;
};

// The level digit written into each line for an ACE priority: 0 debug and
// info, 1 notice, 2 warning, 3 error, 4 anything else.
unsigned tbxLogLevelDigit(ACE_UINT32 priority);

// A record's text as it is written: its trailing line end dropped and every
// other control character but the tab written as \xNN, so that a text that
// came from a peer cannot start a line of its own in the log.
std::string tbxLogPrintable(const char* text);
// Wide text (from a peer, say) as UTF-8 in the same printable form, to log
// with %C: %W would depend on the process's locale.
std::string tbxLogPrintable(const std::wstring& text);
