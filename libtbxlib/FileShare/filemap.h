// Owned file descriptors and whole reads and writes at an offset: how the
// file codec reads source blocks and writes block files and downloads in
// place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class TBXUniqueFd {
 public:
  TBXUniqueFd() = default;
  explicit TBXUniqueFd(int fd) : fd_(fd) {}
  ~TBXUniqueFd() { reset(); }
  TBXUniqueFd(TBXUniqueFd&& o) noexcept : fd_(o.release()) {}
  TBXUniqueFd& operator=(TBXUniqueFd&& o) noexcept;
  TBXUniqueFd(const TBXUniqueFd&) = delete;
  TBXUniqueFd& operator=(const TBXUniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a file without following a symbolic link in its last component.
// write: read-write, created with `mode` when absent; else read-only.
TBXUniqueFd tbxOpenNoFollow(const std::string& path, bool write, mode_t mode = 0644);

// Reads n bytes at `offset`, fewer only where the file ends: the count
// read, or -1 (errno set).
int64_t tbxPreadFull(int fd, void* out, size_t n, uint64_t offset);
// Writes all n bytes at `offset`; false (errno set) when they could not be.
bool tbxPwriteAll(int fd, const void* data, size_t n, uint64_t offset);
