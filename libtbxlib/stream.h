// Two-way serialisation: one serial() call writes its argument on a writing
// stream and fills it on a reading stream, so encoder and decoder are the same
// code. Numbers are little-endian CDR aligned from the start of the stream;
// wide strings travel as UTF-16 (GIOP 1.2).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "cdr.h"

class TBXStream {
 public:
  // Most elements a container may announce on reading.
  static constexpr uint32_t kMaxContainerElements = 5000;

  explicit TBXStream(TBXOutputCDR& out) : out_(&out), in_(nullptr) {}
  explicit TBXStream(TBXInputCDR& in) : out_(nullptr), in_(&in) {}

  TBXStream(const TBXStream&) = delete;
  TBXStream& operator=(const TBXStream&) = delete;

  bool isWriting() const { return out_ != nullptr; }
  // False once any read came up short (sticky); always true when writing.
  bool good() const { return in_ ? in_->good() : true; }
  void markBad() {
    if (in_) in_->markBad();
  }

  // The read position, to look ahead without consuming; null when writing.
  const uint8_t* current_rd() const { return in_ ? in_->current() : nullptr; }
  // Bytes consumed from the start of the input; 0 when writing.
  size_t rd_offset() const { return in_ ? in_->offset() : 0; }
  // Bytes written, or bytes left to read.
  size_t length() const { return in_ ? in_->remaining() : out_->length(); }

  TBXOutputCDR* output() { return out_; }
  TBXInputCDR* input() { return in_; }

  TBXStream& serial(bool& v);
  TBXStream& serial(uint8_t& v) { return number(v); }
  TBXStream& serial(uint16_t& v) { return number(v); }
  TBXStream& serial(uint32_t& v) { return number(v); }
  TBXStream& serial(int32_t& v) { return number(v); }
  TBXStream& serial(uint64_t& v) { return number(v); }
  TBXStream& serial(float& v) { return number(v); }
  // Exactly len raw bytes, no length and no terminator.
  TBXStream& serial(void* data, uint32_t len) {
    if (out_) {
      out_->writeBytes(data, len);
    } else {
      in_->readBytes(data, len);
    }
    return *this;
  }
  // u32 length including the NUL, the bytes, one NUL. Written up to the first NUL.
  TBXStream& serial(std::string& s);
  TBXStream& serial(const std::string& s);  // writing only
  // u32 byte count, then UTF-16 units ending in a 0 unit.
  TBXStream& serial(std::wstring& s);
  TBXStream& serial(const std::wstring& s);  // writing only

  // Containers: u32 count, then each element (maps: key, then value). On
  // reading, a count above 5000 throws before any element is read, and read
  // elements are appended to (or inserted into) what the container holds.
  template <class C>
  TBXStream& serialSTLiterator(C& c) {
    return container(c, "TBXStream::serialSTLiterator() Map too big !");
  }
  template <class C>
  TBXStream& serialSTLiterator2(C& c) {
    return container(c, "TBXStream::serialSTLiterator2() Map too big !");
  }
  template <class C>
  TBXStream& serialSTLmap(C& c) {
    return container(c, "TBXStream::serialSTLmap() Map too big !");
  }
  template <class C>
  TBXStream& serialSTLmap2(C& c) {
    return container(c, "TBXStream::serialSTLmap2() Map too big !");
  }
  template <class C>
  TBXStream& serialSTLmap3(C& c) {
    return container(c, "TBXStream::serialSTLmap3() Map too big !");
  }

  // Serialises a value by its own serial(TBXStream&) member when it has one,
  // else by the stream's overload.
  template <class T>
  TBXStream& item(T& v) {
    if constexpr (hasMemberSerial<T>(0)) {
      v.serial(*this);
    } else {
      serial(v);
    }
    return *this;
  }

 private:
  template <class T>
  static constexpr auto hasMemberSerial(int)
      -> decltype(std::declval<T&>().serial(std::declval<TBXStream&>()), bool()) {
    return true;
  }
  template <class T>
  static constexpr bool hasMemberSerial(...) {
    return false;
  }
  template <class C, class = void>
  struct IsMap : std::false_type {};
  template <class C>
  struct IsMap<C, std::void_t<typename C::mapped_type>> : std::true_type {};
  template <class C, class = void>
  struct IsSequence : std::false_type {};
  template <class C>
  struct IsSequence<C, std::void_t<decltype(std::declval<C&>().push_back(
                           std::declval<typename C::value_type>()))>> : std::true_type {};

  template <class T>
  TBXStream& number(T& v) {
    if (out_) {
      out_->write(v);
    } else {
      in_->read(v);
    }
    return *this;
  }

  template <class C>
  TBXStream& container(C& c, const char* tooBig);

  TBXOutputCDR* out_;
  TBXInputCDR* in_;
};

template <class C>
TBXStream& TBXStream::container(C& c, const char* tooBig) {
  if (out_) {
    uint32_t count = static_cast<uint32_t>(c.size());
    serial(count);
    for (auto& e : c) {
      // Writing never changes the element; serial members are not const.
      if constexpr (IsMap<C>::value) {
        item(const_cast<typename C::key_type&>(e.first));
        item(const_cast<typename C::mapped_type&>(e.second));
      } else {
        item(const_cast<typename C::value_type&>(e));
      }
    }
    return *this;
  }
  uint32_t count = 0;
  if (!in_->read(count)) return *this;
  if (count > kMaxContainerElements) throw std::runtime_error(tooBig);
  for (uint32_t i = 0; i < count && in_->good(); ++i) {
    if constexpr (IsMap<C>::value) {
      typename C::key_type k{};
      typename C::mapped_type v{};
      item(k);
      item(v);
      c.emplace(std::move(k), std::move(v));
    } else {
      typename C::value_type v{};
      item(v);
      if constexpr (IsSequence<C>::value) {
        c.push_back(std::move(v));
      } else {
        c.insert(std::move(v));
      }
    }
  }
  return *this;
}
