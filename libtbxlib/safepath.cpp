/*
 * Checks a client-supplied name component by component after narrowing, then joins it under dir.
 */
#include "safepath.h"

#include <cstdint>

#include "wtext.h"

bool tbxJoinUnder(const std::wstring& dir, const std::wstring& key, std::wstring& out) {
  size_t start = (!key.empty() && key[0] == L'/') ? 1 : 0;
  if (start >= key.size()) return false;
  const std::string narrow = tbxNarrow(key);
  size_t componentStart = start;
  // The loop goes up to size() inclusive so the last component, which has no trailing slash, is
  // checked too. For example, "a/" fails on its empty last part.
  for (size_t i = start; i <= narrow.size(); ++i) {
    if (i < narrow.size()) {
      if (narrow[i] == '\0') return false;
      if (narrow[i] != '/') continue;
      if (key[i] != L'/') return false;
    }
    const std::string part = narrow.substr(componentStart, i - componentStart);
    if (part.empty() || part == "." || part == "..") return false;
    componentStart = i + 1;
  }
  out = dir + L"/" + key.substr(start);
  return true;
}
