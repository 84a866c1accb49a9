// A stream buffer over a POSIX file descriptor it owns, for files opened
// with flags the standard file streams cannot give (O_NOFOLLOW, O_CLOEXEC).
// Reads and writes go through one buffer; seeking flushes it first.
#pragma once

#include <memory>
#include <streambuf>

class TBXFdStreamBuf : public std::streambuf {
 public:
  explicit TBXFdStreamBuf(int fd, size_t bufferSize = 65536);
  ~TBXFdStreamBuf() override;
  TBXFdStreamBuf(const TBXFdStreamBuf&) = delete;
  TBXFdStreamBuf& operator=(const TBXFdStreamBuf&) = delete;

  // Flushes and closes the descriptor (once); false when a write failed now
  // or at any time before, or when closing reported an error.
  bool close();
  bool failed() const { return failed_; }
  int fd() const { return fd_; }

 protected:
  int_type overflow(int_type c) override;
  int_type underflow() override;
  int sync() override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

 private:
  bool flushWrites();
  void dropReadAhead();

  int fd_;
  size_t size_;
  std::unique_ptr<char[]> buffer_;
  bool failed_ = false;
};
