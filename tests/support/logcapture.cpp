/*
 * Captures ACE log records for tests through one process-wide back end that copies each record
 * into the sink of every live LogCapture. A capture attaches its shared sink on construction and
 * detaches it on destruction. The first attach saves the CUSTOM and STDERR flags and sets CUSTOM
 * only, and the last detach restores them. Readers lock the sink's mutex, and waitFor sleeps on
 * its condition variable, which log() signals after each append.
 */
#include "logcapture.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tbxtest {

struct LogCapture::Sink {
  mutable std::mutex lock;
  mutable std::condition_variable arrived;
  std::vector<Record> records;
};

namespace {

// The one back end installed in ACE. It is never destroyed, so a thread that
// logs while a capture ends never reaches a dead object; it hands each record
// to the live captures.
class Dispatcher : public ACE_Log_Msg_Backend {
 public:
  static Dispatcher& instance() {
    static Dispatcher* const d = new Dispatcher;
    return *d;
  }

  // ACE calls its back end with its own logging lock held, and takes that lock
  // in the flag and back-end setters too: setupLock_ (held around those ACE
  // calls) is therefore never taken inside log(), and sinksLock_ (taken inside
  // log()) is never held around an ACE call.
  void attach(const std::shared_ptr<LogCapture::Sink>& sink) {
    std::lock_guard setup(setupLock_);
    // Any other back end is replaced, and later forwarded to only if it existed and CUSTOM was set
    // when it was replaced.
    if (ACE_Log_Msg::msg_backend() != this) {
      bool custom = ACE_LOG_MSG->flags() & ACE_Log_Msg::CUSTOM;
      ACE_Log_Msg_Backend* previous = ACE_Log_Msg::msg_backend(this);
      // previous_ and forward_ are written under sinksLock_ because log() reads them under it.
      std::lock_guard guard(sinksLock_);
      previous_ = previous;
      forward_ = previous && custom;
    }
    if (attached_++ == 0) {
      // Only these two bits are saved, so the last detach can put back exactly what was there
      // before the first attach.
      savedFlags_ = ACE_LOG_MSG->flags() & (ACE_Log_Msg::CUSTOM | ACE_Log_Msg::STDERR);
      ACE_LOG_MSG->set_flags(ACE_Log_Msg::CUSTOM);
      ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
    }
    std::lock_guard guard(sinksLock_);
    sinks_.push_back(sink);
  }

  void detach(const std::shared_ptr<LogCapture::Sink>& sink) {
    std::lock_guard setup(setupLock_);
    {
      std::lock_guard guard(sinksLock_);
      // Erase-remove drops every entry holding this sink.
      sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
    }
    // The back end itself stays installed after the last detach; only the flags go back.
    if (--attached_ == 0) {
      ACE_LOG_MSG->clr_flags(ACE_Log_Msg::CUSTOM | ACE_Log_Msg::STDERR);
      ACE_LOG_MSG->set_flags(savedFlags_);
    }
  }

  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }

  ssize_t log(ACE_Log_Record& record) override {
    // A record without message data is kept with empty text.
    LogCapture::Record r{static_cast<ACE_Log_Priority>(record.type()),
                         record.msg_data() ? record.msg_data() : ""};
    std::vector<std::shared_ptr<LogCapture::Sink>> sinks;
    ACE_Log_Msg_Backend* next = nullptr;
    {
      std::lock_guard guard(sinksLock_);
      // The list is copied under sinksLock_ and records are appended outside it, so that lock
      // stays short; the shared pointers keep each copied sink alive even if its capture detaches
      // meanwhile.
      sinks = sinks_;
      if (forward_) next = previous_;
    }
    for (const auto& s : sinks) {
      {
        std::lock_guard guard(s->lock);
        s->records.push_back(r);
      }
      // Notifying after the sink lock is released lets a woken waiter take it at once.
      s->arrived.notify_all();
    }
    // The record is forwarded after capture, with no lock of this class held.
    if (next) next->log(record);
    return 0;
  }

 private:
  std::mutex setupLock_;
  unsigned attached_ = 0;  // under setupLock_
  unsigned long savedFlags_ = 0;
  std::mutex sinksLock_;
  std::vector<std::shared_ptr<LogCapture::Sink>> sinks_;
  ACE_Log_Msg_Backend* previous_ = nullptr;
  bool forward_ = false;
};

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { Dispatcher::instance().attach(sink_); }

LogCapture::~LogCapture() { Dispatcher::instance().detach(sink_); }

std::vector<LogCapture::Record> LogCapture::records() const {
  std::lock_guard guard(sink_->lock);
  return sink_->records;
}

size_t LogCapture::count(const std::string& fragment) const {
  std::lock_guard guard(sink_->lock);
  return std::count_if(sink_->records.begin(), sink_->records.end(),
                       [&](const Record& r) { return r.text.find(fragment) != std::string::npos; });
}

size_t LogCapture::count(ACE_Log_Priority priority, const std::string& fragment) const {
  std::lock_guard guard(sink_->lock);
  return std::count_if(sink_->records.begin(), sink_->records.end(), [&](const Record& r) {
    return r.priority == priority && r.text.find(fragment) != std::string::npos;
  });
}

bool LogCapture::has(ACE_Log_Priority priority, const std::string& line) const {
  std::lock_guard guard(sink_->lock);
  return std::any_of(sink_->records.begin(), sink_->records.end(), [&](const Record& r) {
    std::string text = r.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return r.priority == priority && text == line;
  });
}

bool LogCapture::waitFor(const std::string& fragment, std::chrono::milliseconds deadline) const {
  std::unique_lock guard(sink_->lock);
  // The predicate is checked before sleeping, so a record already kept makes this return true at
  // once; clear() removes such records.
  return sink_->arrived.wait_for(guard, deadline, [&] {
    return std::any_of(sink_->records.begin(), sink_->records.end(),
                       [&](const Record& r) { return r.text.find(fragment) != std::string::npos; });
  });
}

void LogCapture::clear() {
  std::lock_guard guard(sink_->lock);
  // Only this capture's records go; other live captures keep theirs.
  sink_->records.clear();
}

}  // namespace tbxtest
