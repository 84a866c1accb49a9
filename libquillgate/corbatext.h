// Wide text across the servant boundary. The node keeps one 32-bit character
// per code point; the ORB's wide strings are UTF-16 and refuse anything above
// U+FFFF, so such characters travel as surrogate pairs and are joined again
// on the way in.
#pragma once

#include <omniORB4/CORBA.h>

#include <string>

// A new wide string for the ORB (the caller or the skeleton frees it).
CORBA::WChar* toCorbaWString(const std::wstring& text);
// The node's form of a wide string that arrived; null reads as empty.
std::wstring fromCorbaWString(const CORBA::WChar* text);
// The same in UTF-8, for clients that read and write text as bytes.
std::string corbaWStringToUtf8(const CORBA::WChar* text);
CORBA::WChar* utf8ToCorbaWString(const std::string& text);
