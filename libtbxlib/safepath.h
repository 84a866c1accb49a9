// Joining names that come from the network or from clients to a directory.
//
// Paths reach the file system narrowed to the low 8 bits of each character,
// so a name is judged after narrowing: U+012F, harmless as text, would
// become "/" there.
#pragma once

#include <string>

// Sets out to dir + "/" + key (a key starting with "/" is taken relative to
// dir) and answers true, unless the key, once narrowed, is empty, holds a NUL,
// an empty, "." or ".." component (its one leading "/" aside), or a "/" that
// was another character before narrowing; then out is left alone and the
// answer is false. Such a key can only name something under dir.
bool tbxJoinUnder(const std::wstring& dir, const std::wstring& key, std::wstring& out);
