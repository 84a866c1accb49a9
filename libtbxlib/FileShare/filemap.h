// Owned file descriptors and memory mappings of file regions: how the file
// codec reads source blocks and writes block files and downloads in place.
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

// The file's size, or -1 (errno set).
int64_t tbxFileSize(int fd);

// One mapped region [offset, offset + length) of a file; any offset, the
// page alignment is the mapping's business.
class TBXFileMapping {
 public:
  TBXFileMapping() = default;
  ~TBXFileMapping() { unmap(); }
  TBXFileMapping(TBXFileMapping&& o) noexcept;
  TBXFileMapping& operator=(TBXFileMapping&& o) noexcept;
  TBXFileMapping(const TBXFileMapping&) = delete;
  TBXFileMapping& operator=(const TBXFileMapping&) = delete;

  // write: a shared read-write mapping, the file first extended when the
  // region runs past its end; else a private read-only mapping of a region
  // that must lie inside the file (a mapping past the end would fault when
  // read). False, with errno set, when it cannot be mapped.
  bool map(int fd, uint64_t offset, size_t length, bool write);
  void unmap();

  uint8_t* data() const { return addr_; }
  size_t size() const { return len_; }
  bool mapped() const { return addr_ != nullptr; }

 private:
  void* base_ = nullptr;
  size_t baseLen_ = 0;
  uint8_t* addr_ = nullptr;
  size_t len_ = 0;
};
