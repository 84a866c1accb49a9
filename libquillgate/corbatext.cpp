/*
 * Converts with the node's converter classes, copying UTF-16 units one by one between them and the
 * ORB's wide strings; the UTF-8 forms pass through the node's wide form.
 */
#include "corbatext.h"

#include "wtext.h"

CORBA::WChar* toCorbaWString(const std::wstring& text) {
  TBXUCSToUTF conv(text);
  const std::u16string units(conv.getUTF16());
  // wstring_alloc(n) reserves room for the terminator as well, so writing out[units.size()] stays
  // in range.
  CORBA::WChar* out = CORBA::wstring_alloc(static_cast<CORBA::ULong>(units.size()));
  for (size_t i = 0; i < units.size(); ++i) out[i] = static_cast<CORBA::WChar>(units[i]);
  out[units.size()] = 0;
  return out;
}

std::wstring fromCorbaWString(const CORBA::WChar* text) {
  if (!text) return {};
  std::u16string units;
  for (const CORBA::WChar* p = text; *p; ++p) units.push_back(static_cast<char16_t>(*p));
  TBXUTF16ToUCS conv(units.c_str());
  return conv.getUCS();
}

std::string corbaWStringToUtf8(const CORBA::WChar* text) {
  const std::wstring wide = fromCorbaWString(text);
  TBXUCSToUTF conv(wide);
  return conv.getUTF8();
}

CORBA::WChar* utf8ToCorbaWString(const std::string& text) {
  TBXUTF8ToUCS conv(text);
  return toCorbaWString(conv.getUCS() ? conv.getUCS() : L"");
}
