#include "FileShare/filemap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

TBXUniqueFd& TBXUniqueFd::operator=(TBXUniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void TBXUniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

TBXUniqueFd tbxOpenNoFollow(const std::string& path, bool write, mode_t mode) {
  const int flags = (write ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return TBXUniqueFd(fd);
}

int64_t tbxPreadFull(int fd, void* out, size_t n, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, p + done, n - done, off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return int64_t(done);
}

bool tbxPwriteAll(int fd, const void* data, size_t n, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pwrite(fd, p + done, n - done, off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    done += size_t(r);
  }
  return true;
}

int64_t tbxFileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return int64_t(st.st_size);
}

TBXFileMapping::TBXFileMapping(TBXFileMapping&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)),
      baseLen_(std::exchange(o.baseLen_, 0)),
      addr_(std::exchange(o.addr_, nullptr)),
      len_(std::exchange(o.len_, 0)) {}

TBXFileMapping& TBXFileMapping::operator=(TBXFileMapping&& o) noexcept {
  if (this != &o) {
    unmap();
    base_ = std::exchange(o.base_, nullptr);
    baseLen_ = std::exchange(o.baseLen_, 0);
    addr_ = std::exchange(o.addr_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

bool TBXFileMapping::map(int fd, uint64_t offset, size_t length, bool write) {
  unmap();
  if (length == 0 || offset > uint64_t(INT64_MAX) - length) {
    errno = EINVAL;
    return false;
  }
  const int64_t size = tbxFileSize(fd);
  if (size < 0) return false;
  const uint64_t end = offset + length;
  if (uint64_t(size) < end) {
    if (!write) {
      errno = ENXIO;
      return false;
    }
    if (::ftruncate(fd, off_t(end)) != 0) return false;
  }
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  const uint64_t start = offset - offset % page;
  const size_t span = size_t(end - start);
  void* base = ::mmap(nullptr, span, write ? PROT_READ | PROT_WRITE : PROT_READ,
                      write ? MAP_SHARED : MAP_PRIVATE, fd, off_t(start));
  if (base == MAP_FAILED) return false;
  base_ = base;
  baseLen_ = span;
  addr_ = static_cast<uint8_t*>(base) + (offset - start);
  len_ = length;
  return true;
}

void TBXFileMapping::unmap() {
  if (base_) ::munmap(base_, baseLen_);
  base_ = nullptr;
  baseLen_ = 0;
  addr_ = nullptr;
  len_ = 0;
}
