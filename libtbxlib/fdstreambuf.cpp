/*
 * Backs reads and writes with one buffer, used in one direction at a time: a non-null pbase()
 * means buffered writes are pending, and a get area means bytes were read ahead. Before writing,
 * the read-ahead is given back to the file position with lseek. Before reading, pending writes are
 * flushed. sync, seek and close go through the same two steps, so the descriptor's offset matches
 * the caller's position whenever the file is touched directly.
 */
#include "fdstreambuf.h"

#include <unistd.h>

#include <cerrno>

TBXFdStreamBuf::TBXFdStreamBuf(int fd, size_t bufferSize)
    : fd_(fd), size_(bufferSize ? bufferSize : 1), buffer_(new char[size_]) {}

TBXFdStreamBuf::~TBXFdStreamBuf() { close(); }

bool TBXFdStreamBuf::flushWrites() {
  const char* p = pbase();
  while (p < pptr()) {
    ssize_t w = ::write(fd_, p, static_cast<size_t>(pptr() - p));
    if (w < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      break;
    }
    p += w;
  }
  // The put area is cleared even after a failed write, so the unwritten bytes are dropped and only
  // failed_ remembers them.
  setp(nullptr, nullptr);
  return !failed_;
}

// Bytes read ahead of the caller's position have to be given back to the
// file position before the file is written or the position is asked for.
void TBXFdStreamBuf::dropReadAhead() {
  // Example: 100 bytes read ahead, 40 consumed, so the offset moves back 60 to where the caller
  // is.
  if (gptr() < egptr()) ::lseek(fd_, -static_cast<off_t>(egptr() - gptr()), SEEK_CUR);
  setg(nullptr, nullptr, nullptr);
}

TBXFdStreamBuf::int_type TBXFdStreamBuf::overflow(int_type c) {
  if (fd_ < 0) return traits_type::eof();
  if (pbase()) {
    if (!flushWrites()) return traits_type::eof();
  } else {
    dropReadAhead();
  }
  setp(buffer_.get(), buffer_.get() + size_);
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize TBXFdStreamBuf::xsputn(const char* s, std::streamsize n) {
  // Large writes skip the buffer.
  if (n >= static_cast<std::streamsize>(size_)) {
    // At or above the buffer size, pending bytes are flushed and the data is written directly. A
    // short count tells the stream the write failed.
    if (fd_ < 0 || (pbase() && !flushWrites())) return 0;
    if (!pbase()) dropReadAhead();
    std::streamsize done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        break;
      }
      done += w;
    }
    return done;
  }
  return std::streambuf::xsputn(s, n);
}

TBXFdStreamBuf::int_type TBXFdStreamBuf::underflow() {
  if (fd_ < 0) return traits_type::eof();
  if (pbase() && !flushWrites()) return traits_type::eof();
  ssize_t r;
  do {
    r = ::read(fd_, buffer_.get(), size_);
  } while (r < 0 && errno == EINTR);
  // End of file and a read error (after EINTR retries) both end reading with eof.
  if (r <= 0) {
    setg(nullptr, nullptr, nullptr);
    return traits_type::eof();
  }
  setg(buffer_.get(), buffer_.get(), buffer_.get() + r);
  return traits_type::to_int_type(*gptr());
}

int TBXFdStreamBuf::sync() {
  if (fd_ < 0) return -1;
  if (pbase()) return flushWrites() ? 0 : -1;
  dropReadAhead();
  return 0;
}

TBXFdStreamBuf::pos_type TBXFdStreamBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                 std::ios_base::openmode) {
  // sync() brings the offset in line with the caller's position, so SEEK_CUR counts from there.
  if (fd_ < 0 || sync() != 0) return pos_type(off_type(-1));
  int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
  off_t at = ::lseek(fd_, static_cast<off_t>(off), whence);
  return at < 0 ? pos_type(off_type(-1)) : pos_type(off_type(at));
}

TBXFdStreamBuf::pos_type TBXFdStreamBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

bool TBXFdStreamBuf::close() {
  if (fd_ < 0) return !failed_;
  if (pbase()) flushWrites();
  setg(nullptr, nullptr, nullptr);
  // EINTR from close is not counted as a failure. fd_ becomes -1 either way, so a later close()
  // only reports the kept state.
  if (::close(fd_) != 0 && errno != EINTR) failed_ = true;
  fd_ = -1;
  return !failed_;
}
