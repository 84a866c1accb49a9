// Conversions between in-memory wide text (one 32-bit wchar_t per character)
// and UTF-8 / UTF-16 buffers, plus the small number/text casts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

// One code point from a UTF-16 surrogate pair.
inline constexpr wchar_t tbxComputeValue(uint16_t high, uint16_t low) {
  return static_cast<wchar_t>((high - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000);
}

// Wide text to UTF-8 and UTF-16. Converts on first request and keeps the
// result; the source text must outlive the converter.
class TBXUCSToUTF {
 public:
  explicit TBXUCSToUTF(const wchar_t* text) : src_(text ? text : L"") {}
  explicit TBXUCSToUTF(const std::wstring& text) : src_(text.c_str()) {}
  explicit TBXUCSToUTF(std::wstring&&) = delete;  // the source must outlive the converter

  // Always valid UTF-8: lone surrogates and values above U+10FFFF become U+FFFD.
  const char* getUTF8();
  // Characters above U+FFFF become surrogate pairs; values beyond U+10FFFF
  // (negative ones too) become 0xFFFD; lone surrogates pass unchanged.
  const char16_t* getUTF16();

 private:
  const wchar_t* src_;
  std::optional<std::string> utf8_;
  std::optional<std::u16string> utf16_;
};

// UTF-8 to wide text. Every invalid, overlong or surrogate sequence becomes one
// U+FFFD per maximal invalid subpart; text that ends inside a sequence gives null.
class TBXUTF8ToUCS {
 public:
  explicit TBXUTF8ToUCS(const char* text) : src_(text ? text : "") {}
  explicit TBXUTF8ToUCS(const std::string& text) : src_(text.c_str()) {}
  explicit TBXUTF8ToUCS(std::string&&) = delete;  // the source must outlive the converter
  const wchar_t* getUCS();

 private:
  const char* src_;
  bool done_ = false;
  std::optional<std::wstring> ucs_;
};

// 0-terminated UTF-16 to wide text: pairs join, lone surrogates keep their value.
class TBXUTF16ToUCS {
 public:
  explicit TBXUTF16ToUCS(const char16_t* text) : src_(text ? text : u"") {}
  const wchar_t* getUCS();

 private:
  const char16_t* src_;
  std::optional<std::wstring> ucs_;
};

// Value to narrow text (or back) through a narrow string stream with default
// formatting; a text result is its first whitespace-delimited word.
template <class To, class From>
To cast_stream(const From& v) {
  std::stringstream ss;
  ss << v;
  To out{};
  ss >> out;
  return out;
}

// The same through a wide string stream. A number read from text takes its
// leading decimal digits and is 0 when there are none.
template <class To, class From>
To cast_wstream(const From& v) {
  std::wstringstream ss;
  ss << v;
  To out{};
  ss >> out;
  return out;
}

// Widens byte by byte, each byte taken as signed (0xE9 becomes -23); paths
// round-trip because they are narrowed back through the low 8 bits.
inline std::wstring cast_xstring(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  for (char c : s) out.push_back(static_cast<wchar_t>(static_cast<signed char>(c)));
  return out;
}

// A name read from the file system as wide text: each byte 0 to 255 one
// character, so that the name narrows back to the same bytes and never
// holds a character above U+00FF.
inline std::wstring tbxWidenName(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  for (char c : s) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

// The narrowing that file paths use: the low 8 bits of every character.
inline std::string tbxNarrow(const std::wstring& s) {
  std::string out;
  out.reserve(s.size());
  for (wchar_t c : s) out.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
  return out;
}
