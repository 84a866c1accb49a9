#include "MetaSearch/mstags.h"

std::wstring tbxGetTagFromMetadataString(const std::wstring& tag, const std::wstring& metadata) {
  const size_t open = metadata.find(L"<" + tag + L">");
  const size_t close = metadata.find(L"</" + tag + L">");
  if (open == std::wstring::npos || close == std::wstring::npos || open >= close) return {};
  const size_t start = open + tag.size() + 2;
  // "<a>" can overlap its own closing tag only for an empty tag name.
  if (start > close) return {};
  return metadata.substr(start, close - start);
}
