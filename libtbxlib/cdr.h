// Little-endian CDR buffers with GIOP 1.2 alignment counted from the start of
// the stream (never from memory addresses), so that every encoding is the
// same whatever buffer it lands in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace tbx::cdr {

inline constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

template <class T>
inline T toLittle(T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (kHostLittleEndian || sizeof(T) == 1) {
    return v;
  } else {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    std::memcpy(&v, b, sizeof(T));
    return v;
  }
}

}  // namespace tbx::cdr

// Growable output buffer. Padding bytes are written as zeros.
class TBXOutputCDR {
 public:
  explicit TBXOutputCDR(size_t initialCapacity = 8192);

  TBXOutputCDR(const TBXOutputCDR&) = delete;
  TBXOutputCDR& operator=(const TBXOutputCDR&) = delete;

  // Pads with zeros up to the next multiple of `alignment` (a power of two).
  void align(size_t alignment) {
    size_t pad = (alignment - (size_ & (alignment - 1))) & (alignment - 1);
    if (pad) std::memset(grow(pad), 0, pad);
  }

  template <class T>
  void write(T value) {
    static_assert(std::is_arithmetic_v<T>);
    if constexpr (sizeof(T) > 1) align(sizeof(T));
    value = tbx::cdr::toLittle(value);
    std::memcpy(grow(sizeof(T)), &value, sizeof(T));
  }

  void writeBytes(const void* data, size_t n) {
    if (n) std::memcpy(grow(n), data, n);
  }

  // Appends n bytes and returns where they start, for writers that fill them in place.
  uint8_t* reserve(size_t n) { return grow(n); }

  const uint8_t* data() const { return buf_.get(); }
  size_t length() const { return size_; }
  void clear() { size_ = 0; }
  std::vector<uint8_t> toVector() const { return {buf_.get(), buf_.get() + size_}; }

 private:
  uint8_t* grow(size_t n) {
    if (n > cap_ - size_) expand(n);
    uint8_t* p = buf_.get() + size_;
    size_ += n;
    return p;
  }
  void expand(size_t n);

  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Reader over bytes it does not own. A read that finds too few bytes leaves its
// target unchanged, consumes nothing (not even padding) and clears the sticky
// good flag; later, smaller reads still succeed.
class TBXInputCDR {
 public:
  TBXInputCDR(const void* data, size_t len)
      : begin_(static_cast<const uint8_t*>(data)), pos_(0), len_(len) {}

  bool good() const { return good_; }
  void markBad() { good_ = false; }
  size_t offset() const { return pos_; }
  size_t remaining() const { return len_ - pos_; }
  const uint8_t* current() const { return begin_ + pos_; }

  template <class T>
  bool read(T& out) {
    static_assert(std::is_arithmetic_v<T>);
    size_t start = pos_;
    if constexpr (sizeof(T) > 1) start = (pos_ + sizeof(T) - 1) & ~(sizeof(T) - 1);
    if (start > len_ || len_ - start < sizeof(T)) {
      good_ = false;
      return false;
    }
    T v;
    std::memcpy(&v, begin_ + start, sizeof(T));
    out = tbx::cdr::toLittle(v);
    pos_ = start + sizeof(T);
    return true;
  }

  bool readBytes(void* out, size_t n) {
    if (n > remaining()) {
      good_ = false;
      return false;
    }
    if (n) std::memcpy(out, begin_ + pos_, n);
    pos_ += n;
    return true;
  }

  // Consumes n bytes and returns where they start, or null (and bad) when short.
  const uint8_t* take(size_t n) {
    if (n > remaining()) {
      good_ = false;
      return nullptr;
    }
    const uint8_t* p = begin_ + pos_;
    pos_ += n;
    return p;
  }

  // Moves the read position to the next multiple of `alignment`; false when
  // that runs past the end (nothing is consumed then).
  bool align(size_t alignment) {
    size_t start = (pos_ + alignment - 1) & ~(alignment - 1);
    if (start > len_) return false;
    pos_ = start;
    return true;
  }

 private:
  const uint8_t* begin_;
  size_t pos_;
  size_t len_;
  bool good_ = true;
};
