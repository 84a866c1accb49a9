#include "fileutil.h"

#include <ace/Log_Msg.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

TBXFd::~TBXFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool TBXFd::closeChecked() {
  return ::close(release()) == 0;
}

namespace {

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename itself durable. Some file systems cannot flush a
// directory (EINVAL): nothing more can be done there, so that is no failure.
bool syncDirectory(const std::string& dir) {
  int fd = openRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  TBXFd guard(fd);
  return ::fsync(fd) == 0 || errno == EINVAL;
}

// Writers of one file share its temporary name (readers look for it), so
// they take turns: one writer's start would remove another's temporary file,
// and a half-written one could then be renamed into place. The files belong
// to the process, so the turns do too. A file is known by its directory's
// resolved name, whichever way the path spells it.
class FileTurns {
 public:
  static FileTurns& instance() {
    static FileTurns turns;
    return turns;
  }
  void take(const std::string& key) {
    std::unique_lock<std::mutex> guard(lock_);
    freed_.wait(guard, [&] { return busy_.count(key) == 0; });
    busy_.insert(key);
  }
  void give(const std::string& key) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      busy_.erase(key);
    }
    freed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  std::set<std::string> busy_;
};

std::string turnKey(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char resolved[PATH_MAX];
  if (::realpath(directoryOf(path).c_str(), resolved) == nullptr) return path;
  return std::string(resolved) + "/" + name;
}

void logWriteFailure(const std::string& path, const char* step, int err) {
  ACE_DEBUG((LM_ERROR, ACE_TEXT("tbxWriteFileAtomic: cannot %C %C (%C).\n"), step, path.c_str(),
             std::strerror(err)));
}

}  // namespace

bool tbxWriteFileAtomic(const std::string& path, const void* data, size_t n, mode_t mode) {
  TBXAtomicFileWriter file;
  return file.open(path, mode) && file.write(data, n) && file.commit();
}

bool TBXAtomicFileWriter::open(const std::string& path, mode_t mode) {
  abandon();
  const std::string tmp = path + ".tmp";
  turn_ = turnKey(path);
  FileTurns::instance().take(turn_);
  // A leftover of an earlier crash would keep its own mode through O_TRUNC;
  // start from a fresh file instead.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    logWriteFailure(tmp, "remove", err);
    giveTurn();
    errno = err;
    return false;
  }
  // The owner's execute bit marks the file as unfinished until commit()
  // (tbxIsWholeTemporary): a writer killed half-way leaves it set.
  int fd = openRetrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode | S_IXUSR);
  struct stat made {};
  if (fd >= 0 && ::fstat(fd, &made) == 0) {
    finalMode_ = made.st_mode & 07777 & ~mode_t(S_IXUSR | S_IXGRP | S_IXOTH);
    finalMode_ |= mode & (S_IXUSR | S_IXGRP | S_IXOTH) & made.st_mode;
    // A umask that takes the mark away: it is put back.
    if ((made.st_mode & S_IXUSR) == 0 && ::fchmod(fd, made.st_mode | S_IXUSR) != 0) {
      ::close(fd);
      fd = -1;
    }
  } else if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    int err = errno;
    logWriteFailure(tmp, "create", err);
    ::unlink(tmp.c_str());
    giveTurn();
    errno = err;
    return false;
  }
  path_ = path;
  tmp_ = tmp;
  fd_ = fd;
  writeError_ = 0;
  return true;
}

bool TBXAtomicFileWriter::write(const void* data, size_t n) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (writeError_ == 0 && !writeAll(fd_, static_cast<const uint8_t*>(data), n)) {
    writeError_ = errno;
  }
  errno = writeError_;
  return writeError_ == 0;
}

bool TBXAtomicFileWriter::commit() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  TBXFd file(fd_);
  fd_ = -1;
  const char* step = nullptr;
  const std::string* subject = &tmp_;
  int err = 0;
  if (writeError_ != 0) {
    step = "write";
    err = writeError_;
  } else if (::fsync(file.get()) != 0) {
    step = "flush";
  } else if (::fchmod(file.get(), finalMode_) != 0) {
    step = "mark as whole";
  } else if (!file.closeChecked()) {
    step = "close";
  } else if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    step = "rename over";
    subject = &path_;
  }
  if (step) {
    if (err == 0) err = errno;
    ::unlink(tmp_.c_str());
    giveTurn();
    logWriteFailure(*subject, step, err);
    errno = err;
    return false;
  }
  const bool synced = syncDirectory(directoryOf(path_));
  err = errno;
  giveTurn();
  if (!synced) {
    logWriteFailure(directoryOf(path_), "flush directory", err);
    errno = err;
    return false;
  }
  return true;
}

void TBXAtomicFileWriter::abandon() {
  if (fd_ < 0) return;
  int err = errno;
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
  giveTurn();
  errno = err;
}

void TBXAtomicFileWriter::giveTurn() {
  if (turn_.empty()) return;
  FileTurns::instance().give(turn_);
  turn_.clear();
}

bool tbxIsWholeTemporary(const std::string& tmpPath) {
  struct stat st {};
  return ::lstat(tmpPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) == 0;
}

bool tbxReadFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes) {
  out.clear();
  int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  TBXFd file(fd);
  // Read straight into the result (no stray copies of what may be a secret),
  // one byte past the limit so that an oversized file shows.
  const size_t kChunk = 65536;
  size_t have = 0;
  for (;;) {
    size_t want = maxBytes - have < kChunk ? maxBytes - have + 1 : kChunk;
    out.resize(have + want);
    ssize_t r = ::read(fd, out.data() + have, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out.clear();
      errno = err;
      return false;
    }
    have += static_cast<size_t>(r);
    if (have > maxBytes) {
      out.clear();
      errno = EFBIG;
      return false;
    }
    if (r == 0) break;
  }
  out.resize(have);
  return true;
}

TBXFolderLock::TBXFolderLock(const std::string& folder) : folder_(folder) {
  const std::string dir = folder.empty() ? "." : folder;
  // Failures show when the lock file is opened.
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/" + kFileName;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0)
    throw std::runtime_error("cannot lock the data folder " + dir + " (" + std::strerror(errno) + ")");
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    char holder[32] = {};
    const ssize_t n = ::pread(fd_, holder, sizeof holder - 1, 0);
    ::close(fd_);
    fd_ = -1;
    if (error != EWOULDBLOCK)
      throw std::runtime_error("cannot lock the data folder " + dir + " (" + std::strerror(error) + ")");
    std::string who = n > 0 ? std::string(holder, size_t(n)) : std::string();
    who.erase(who.find_last_not_of(" \n") + 1);
    throw std::runtime_error("the data folder " + dir + " is in use by another node" +
                             (who.empty() ? std::string() : " (process " + who + ")"));
  }
  // Who holds it, for the message of the next one refused; a failure here
  // changes nothing.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) == 0) {
    const ssize_t written = ::pwrite(fd_, pid.data(), pid.size(), 0);
    (void)written;
  }
}

TBXFolderLock::TBXFolderLock(TBXFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

TBXFolderLock::~TBXFolderLock() {
  // Closing ends the hold; the file stays, so a waiting holder never locks a
  // file that is being removed.
  if (fd_ >= 0) ::close(fd_);
}
