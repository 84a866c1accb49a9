// How the stand-in libraries keep their objects: one small text file per
// object, replaced whole on every save, with texts written as lists of code
// points so that any character survives the file.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "objid.h"

namespace tbxplatform {

// The text's length, then each code point, on one line.
void writeText(std::ostream& out, const std::wstring& text);
// False when the stream does not hold a text of at most maxChars code points,
// none above U+10FFFF.
bool readText(std::istream& in, std::wstring& text, size_t maxChars);
// A fresh id from the system's entropy source.
TBXOBJID randomId();
// Creates `privateDir` and `dir` (mode 0700) when missing, then replaces the
// file at `path` with `content` so that a crash leaves the old file or the
// new one. False when it cannot be written.
bool saveWhole(const std::wstring& privateDir, const std::wstring& dir, const std::wstring& path,
               const std::string& content);

}  // namespace tbxplatform
