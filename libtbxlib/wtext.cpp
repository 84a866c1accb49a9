/*
 * Implements the converters declared in wtext.h. Each one walks its 0-terminated source on the
 * first call, builds the whole result in a local string and keeps it in an optional member. Later
 * calls answer the kept buffer, so the returned pointer stays valid for the converter's life.
 * getUTF8 and TBXUTF16ToUCS join valid surrogate pairs through tbxComputeValue, and appendUtf8 is
 * where a value UTF-8 cannot carry turns into U+FFFD.
 */
#include "wtext.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHigh(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void appendUtf8(std::string& out, uint32_t c) {
  // Surrogates arrive here only unpaired, because getUTF8 joins valid pairs first. A negative
  // wchar_t arrives as a value above 0x10FFFF after the cast. Both are written as U+FFFD, the
  // three bytes EF BF BD.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Two bytes for U+0080 to U+07FF. For example, é (U+00E9) gives 0xC0 | 3 = C3, then 0x80 |
    // 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // Four bytes for U+10000 to U+10FFFF. Here c >> 18 is at most 4, so the lead byte stays within
    // F0 to F4.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

const char* TBXUCSToUTF::getUTF8() {
  if (!utf8_) {
    std::string out;
    for (const wchar_t* p = src_; *p; ++p) {
      uint32_t c = static_cast<uint32_t>(*p);
      // p[1] is at worst the terminator, which fails isLow, so looking one ahead never passes the
      // end. For example, D83D followed by DE00 gives 0x3D * 0x400 + 0x200 + 0x10000 = U+1F600.
      if (isHigh(c) && isLow(static_cast<uint32_t>(p[1]))) {
        c = static_cast<uint32_t>(tbxComputeValue(static_cast<uint16_t>(c), static_cast<uint16_t>(p[1])));
        ++p;
      }
      appendUtf8(out, c);
    }
    utf8_ = std::move(out);
  }
  return utf8_->c_str();
}

const char16_t* TBXUCSToUTF::getUTF16() {
  if (!utf16_) {
    std::u16string out;
    for (const wchar_t* p = src_; *p; ++p) {
      uint32_t c = static_cast<uint32_t>(*p);
      if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
      } else if (c <= 0x10FFFF) {
        // For example, U+1F600 gives 0xD800 + (0xF600 >> 10) = D83D and 0xDC00 + 0x200 = DE00.
        // Using c & 0x3FF is the same as (c - 0x10000) & 0x3FF, because 0x10000 is a multiple of
        // 0x400.
        out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
      } else {
        out.push_back(static_cast<char16_t>(kReplacement));
      }
    }
    utf16_ = std::move(out);
  }
  return utf16_->c_str();
}

const wchar_t* TBXUTF8ToUCS::getUCS() {
  // done_, not the optional, marks a finished attempt. Text that ended inside a sequence therefore
  // keeps answering null without being decoded again.
  if (done_) return ucs_ ? ucs_->c_str() : nullptr;
  done_ = true;
  const auto* s = reinterpret_cast<const unsigned char*>(src_);
  std::wstring out;
  size_t i = 0;
  while (s[i]) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Continuation count and the range the second byte must lie in, which
    // rules out overlong forms, surrogates and values above U+10FFFF.
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t value;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      value = b & 0x0F;
      // After E0 the next byte must be A0 to BF, since anything lower fits in two bytes (an
      // overlong form). After ED it must be 80 to 9F, since anything higher would encode D800 to
      // DFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      value = b & 0x07;
      // After F0 the next byte must be 90 to BF, since anything lower fits in three bytes. After
      // F4 it must be 80 to 8F, which keeps the value at or below U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5 to FF and a stray continuation byte each give one U+FFFD and consume one byte.
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool invalid = false;
    for (int k = 0; k < need; ++k, ++j) {
      unsigned char c = s[j];
      if (c == 0) return nullptr;  // the text ends inside a sequence
      // The break comes before ++j, so j stays on the offending byte and the next round reads it
      // as a new lead. For example, E2 28 gives U+FFFD followed by '('.
      if (c < lo || c > hi) {
        invalid = true;
        break;
      }
      value = value << 6 | (c & 0x3F);
      // Only the byte right after the lead has a narrowed range; every later byte may be anything
      // from 80 to BF.
      lo = 0x80;
      hi = 0xBF;
    }
    if (invalid) {
      out.push_back(kReplacement);
    } else {
      out.push_back(static_cast<wchar_t>(value));
    }
    i = j;
  }
  ucs_ = std::move(out);
  return ucs_->c_str();
}

const wchar_t* TBXUTF16ToUCS::getUCS() {
  if (!ucs_) {
    std::wstring out;
    for (const char16_t* p = src_; *p; ++p) {
      uint32_t u = *p;
      // A lone surrogate keeps its own value, so the result may hold D800 to DFFF.
      if (isHigh(u) && isLow(p[1])) {
        out.push_back(tbxComputeValue(static_cast<uint16_t>(u), static_cast<uint16_t>(p[1])));
        ++p;
      } else {
        out.push_back(static_cast<wchar_t>(u));
      }
    }
    ucs_ = std::move(out);
  }
  return ucs_->c_str();
}
