/*
 * Implements the TBXStream conversions that are not plain numbers: bools as one byte, narrow
 * strings as length-prefixed NUL-terminated bytes, and wide strings as UTF-16 with a terminating
 * zero unit. Each two-way serial writes on an output stream and fills its argument on an input
 * stream. The const overloads only write and throw on a reading stream. A short read never throws
 * here: a bool or narrow string keeps its old value when its length cannot be read, and otherwise
 * a failed read empties the string.
 */
#include "stream.h"

#include <cstring>

#include "wtext.h"

TBXStream& TBXStream::serial(bool& v) {
  if (out_) {
    out_->write<uint8_t>(v ? 1 : 0);
  } else {
    uint8_t b = 0;
    if (in_->read(b)) v = b != 0;
  }
  return *this;
}

TBXStream& TBXStream::serial(const std::string& s) {
  if (!out_) throw std::logic_error("TBXStream: a constant string cannot be read into");
  // strlen stops at an embedded NUL, so a string holding a, b, NUL, c goes out as length 3, then
  // the bytes a and b, then one NUL.
  size_t n = std::strlen(s.c_str());  // up to the first NUL
  out_->write(static_cast<uint32_t>(n + 1));
  uint8_t* p = out_->reserve(n + 1);
  std::memcpy(p, s.data(), n);
  p[n] = 0;
  return *this;
}

TBXStream& TBXStream::serial(std::string& s) {
  if (out_) return serial(static_cast<const std::string&>(s));
  uint32_t n = 0;
  if (!in_->read(n)) return *this;
  // A zero length is accepted as an empty string even though a writer always sends at least the
  // NUL.
  if (n == 0) {
    s.clear();
    return *this;
  }
  const uint8_t* p = in_->take(n);
  if (!p) {  // length runs past the end: the length field stays consumed
    s.clear();
    return *this;
  }
  // The text ends at the first NUL inside the n bytes, or takes all n bytes when none is there;
  // length 3 with bytes a, b, NUL gives "ab".
  const void* nul = std::memchr(p, 0, n);
  size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : n;
  s.assign(reinterpret_cast<const char*>(p), len);
  return *this;
}

namespace {

inline void putUnit(uint8_t*& p, uint16_t u) {
  p[0] = uint8_t(u);
  p[1] = uint8_t(u >> 8);
  p += 2;
}

void writeWide(TBXOutputCDR& out, const std::wstring& s) {
  size_t len = 0;
  size_t pairs = 0;
  // Counts the characters up to the first NUL, and separately those in U+10000 to U+10FFFF,
  // because each of those takes two UTF-16 units.
  for (; len < s.size() && s[len] != 0; ++len) {
    uint32_t c = static_cast<uint32_t>(s[len]);
    if (c >= 0x10000 && c <= 0x10FFFF) ++pairs;
  }
  // A reader strips a leading byte-order mark, so a text that really starts
  // with U+FEFF or U+FFFE is sent behind an explicit mark of its own.
  bool bom = len > 0 && (s[0] == 0xFEFF || s[0] == 0xFFFE);
  // Worked example: the text made of a and U+1F600 has len 2 and pairs 1, so units is 2 + 1 + 1 =
  // 4 and the byte count written is 8.
  size_t units = len + 1 + pairs + (bom ? 1 : 0);
  out.write(static_cast<uint32_t>(2 * units));
  uint8_t* p = out.reserve(2 * units);
  if (bom) putUnit(p, 0xFEFF);
  for (size_t i = 0; i < len; ++i) {
    int32_t c = static_cast<int32_t>(s[i]);
    if (c <= 0xD7FF) {
      putUnit(p, static_cast<uint16_t>(c));
    } else if (c <= 0xDFFF) {
      putUnit(p, 0xFFFD);
    } else if (c <= 0xFFFF) {
      putUnit(p, static_cast<uint16_t>(c));
    } else if (c <= 0x10FFFF) {
      putUnit(p, static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      putUnit(p, static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      putUnit(p, 0xFFFD);
    }
  }
  putUnit(p, 0);
}

bool readWide(TBXInputCDR& in, std::wstring& s) {
  s.clear();
  uint32_t bytes = 0;
  if (!in.read(bytes)) return false;
  if (bytes == 0) return true;
  // The declared byte count must fit in what is left after aligning to 2; otherwise the stream is
  // marked bad and the string stays empty.
  if (!in.align(2) || bytes > in.remaining()) {
    in.markBad();
    return false;
  }
  size_t units = bytes / 2;
  if (units == 0) return true;  // a lone odd byte stays unread
  const uint8_t* p = in.take(units * 2);
  // Units are read as little-endian unless a leading 0xFFFE mark shows that the sender used the
  // other byte order.
  bool swap = false;
  auto unitAt = [&](size_t i) -> uint16_t {
    uint16_t lo = p[2 * i], hi = p[2 * i + 1];
    return swap ? uint16_t(lo << 8 | hi) : uint16_t(hi << 8 | lo);
  };
  size_t i = 0;
  size_t slots = units;
  uint16_t first = unitAt(0);
  if (first == 0xFEFF || first == 0xFFFE) {
    swap = first == 0xFFFE;
    i = 1;
    --slots;
  }
  s.reserve(slots);
  // A surrogate pair uses two units in one slot, so the slots can outlast the units. The
  // terminating 0 unit normally stops the loop first, and any slot past the last unit yields
  // U+FFFD.
  for (size_t slot = 0; slot < slots; ++slot) {
    wchar_t c;
    if (i >= units) {
      c = 0xFFFD;
    } else {
      uint16_t u = unitAt(i++);
      if (u < 0xD800 || u > 0xDFFF) {
        c = u;
      } else if (u <= 0xDBFF && i < units) {
        uint16_t next = unitAt(i++);
        // A high surrogate followed by a low one is combined by tbxComputeValue; any other
        // follower gives U+FFFD and is consumed with it.
        c = (next >= 0xDC00 && next <= 0xDFFF) ? tbxComputeValue(u, next) : 0xFFFD;
      } else {
        c = 0xFFFD;
      }
    }
    // The first 0 unit ends the text; any units after it have already been taken from the input
    // and are ignored.
    if (c == 0) break;
    s.push_back(c);
  }
  return true;
}

}  // namespace

TBXStream& TBXStream::serial(const std::wstring& s) {
  if (!out_) throw std::logic_error("TBXStream: a constant string cannot be read into");
  writeWide(*out_, s);
  return *this;
}

TBXStream& TBXStream::serial(std::wstring& s) {
  if (out_) return serial(static_cast<const std::wstring&>(s));
  readWide(*in_, s);
  return *this;
}
