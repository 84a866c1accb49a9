#include "SharedDoc/shareddoc.h"

#include <string_view>

namespace {

// The text after the first "<tag>" up to the first "</tag>", or up to the
// end when that closing tag comes first; false when either tag is missing.
bool elementText(const std::wstring& data, std::wstring_view tag, std::wstring& out) {
  const std::wstring open = L"<" + std::wstring(tag) + L">";
  const std::wstring close = L"</" + std::wstring(tag) + L">";
  const size_t p1 = data.find(open);
  const size_t p2 = data.find(close);
  if (p1 == std::wstring::npos || p2 == std::wstring::npos) return false;
  const size_t start = p1 + open.size();
  out = p2 >= start ? data.substr(start, p2 - start) : data.substr(start);
  return true;
}

// Leading white space skipped, then the leading decimal digits; 0 when there
// are none or they do not fit 32 bits.
uint32_t leadingNumber(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

TBXFileShareFileRatingEntry::TBXFileShareFileRatingEntry(const TBXSharedDocumentEntry& entry)
    : userId(entry.userId) {
  elementText(entry.data, L"comment", comment);
  std::wstring gradeText;
  if (elementText(entry.data, L"grade", gradeText)) grade = leadingNumber(gradeText);
}

std::pair<std::wstring, std::wstring> TBXFileShareFileRatingEntry::getData() const {
  if (grade == 0) return {};
  return {userId, L"<grade>" + std::to_wstring(grade) + L"</grade><comment>" + comment + L"</comment>"};
}
