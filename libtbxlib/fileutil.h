// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Replaces the file at `path` with the n bytes at `data` so that a crash at any
// moment leaves either the old file or the new one, never a mix: the bytes go
// to path + ".tmp" in the same directory (created with `mode`, less the umask),
// are flushed to disk, renamed over `path`, and the directory is flushed.
// On failure the temporary file is removed, the old file stays whole, the
// reason is logged and errno tells it; the result is then false.
bool tbxWriteFileAtomic(const std::string& path, const void* data, size_t n, mode_t mode);

// Owns a file descriptor: closes it at scope end unless it was handed over.
class TBXFd {
 public:
  explicit TBXFd(int fd = -1) : fd_(fd) {}
  ~TBXFd();
  TBXFd(const TBXFd&) = delete;
  TBXFd& operator=(const TBXFd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over; this guard then closes nothing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the result, which for a written file can carry a
  // deferred write error.
  bool closeChecked();

 private:
  int fd_;
};

inline bool tbxWriteFileAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
  return tbxWriteFileAtomic(path, bytes.data(), bytes.size(), mode);
}

// The same guarantee for a file written piece by piece (too large to build in
// memory first): open() starts path + ".tmp", write() appends to it, and only
// commit() puts it in place of the old file. A writer destroyed or abandoned
// before commit() removes the temporary file; the old file stays whole.
// Writers of one file in this process take turns: open() waits while another
// writer of the same path is between its open() and its commit() or
// abandon(), so never hold two writers of one path in one thread.
class TBXAtomicFileWriter {
 public:
  TBXAtomicFileWriter() = default;
  ~TBXAtomicFileWriter() { abandon(); }
  TBXAtomicFileWriter(const TBXAtomicFileWriter&) = delete;
  TBXAtomicFileWriter& operator=(const TBXAtomicFileWriter&) = delete;

  // False (logged, errno set) when the temporary file cannot be made.
  bool open(const std::string& path, mode_t mode);
  // False once any write failed; the failure is kept, so commit() fails too.
  bool write(const void* data, size_t n);
  // Flushes, renames over the file and flushes the directory; false (logged,
  // errno set, temporary removed) on any failure, including an earlier write.
  bool commit();
  void abandon();
  bool isOpen() const { return fd_ >= 0; }

 private:
  void giveTurn();

  std::string path_;
  std::string tmp_;
  // The file whose turn this writer holds (empty: none).
  std::string turn_;
  // The temporary file's mode once it is whole.
  mode_t finalMode_ = 0;
  int fd_ = -1;
  int writeError_ = 0;
};

// Whether the temporary file of a crash-safe write (path + ".tmp") is known
// to hold everything its writer meant to write: it was flushed whole and only
// its rename was missed. One left by a writer that stopped half-way is not;
// neither is a missing file.
bool tbxIsWholeTemporary(const std::string& tmpPath);

// Reads the whole file into `out`. False (with errno set, `out` emptied) when
// it cannot be opened or read, or when it holds more than maxBytes (EFBIG).
bool tbxReadFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes);

// An exclusive hold on a data folder for as long as the object lives, so that
// two nodes never run on one folder: they would run one identity twice and
// overwrite each other's state. The hold is an flock on kFileName inside the
// folder (made, 0700, when missing); it ends with the object or the process,
// and a program the holder starts does not inherit it. Two holders in one
// process exclude each other as two processes do. The hold can be handed on
// (moved), so that whoever must not touch the folder's files before it holds
// the folder can take it first and give it to the node.
class TBXFolderLock {
 public:
  static constexpr const char* kFileName = "node.lock";

  // Throws std::runtime_error naming the folder when another holder has it
  // (with that holder's process id when known) or when it cannot be locked.
  explicit TBXFolderLock(const std::string& folder);
  ~TBXFolderLock();
  TBXFolderLock(TBXFolderLock&& other) noexcept;
  TBXFolderLock& operator=(TBXFolderLock&&) = delete;
  TBXFolderLock(const TBXFolderLock&) = delete;
  TBXFolderLock& operator=(const TBXFolderLock&) = delete;

  // The folder as it was named to the constructor.
  const std::string& folder() const { return folder_; }

 private:
  int fd_ = -1;
  std::string folder_;
};
