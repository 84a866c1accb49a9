/*
 * Implements the helpers of persistedtext.h over plain iostreams and POSIX calls. A text is a
 * series of whitespace-separated decimal numbers, so readText accepts it spread over one line or
 * several.
 */
#include "persistedtext.h"

#include <sys/stat.h>

#include <istream>
#include <ostream>

#include "fileutil.h"
#include "random.h"
#include "wtext.h"

namespace tbxplatform {

void writeText(std::ostream& out, const std::wstring& text) {
  // For example, L"hi!" is written as "3 104 105 33".
  out << text.size();
  for (wchar_t c : text) out << ' ' << static_cast<uint32_t>(c);
  out << '\n';
}

bool readText(std::istream& in, std::wstring& text, size_t maxChars) {
  size_t n = 0;
  // The count is checked before text is cleared, but a failure inside the loop leaves text holding
  // the code points read so far.
  if (!(in >> n) || n > maxChars) return false;
  text.clear();
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = 0;
    if (!(in >> c) || c > 0x10FFFF) return false;
    text.push_back(static_cast<wchar_t>(c));
  }
  return true;
}

TBXOBJID randomId() { return TBXRandom::fromEntropy().id(); }

bool saveWhole(const std::wstring& privateDir, const std::wstring& dir, const std::wstring& path,
               const std::string& content) {
  ::mkdir(tbxNarrow(privateDir).c_str(), 0700);
  ::mkdir(tbxNarrow(dir).c_str(), 0700);
  return tbxWriteFileAtomic(tbxNarrow(path), content, 0600);
}

}  // namespace tbxplatform
