/*
 * Creates extracters by registered name and writes info-text elements whose values cannot open or
 * close an element.
 */
#include "MetaSearch/msinfoextracter.h"

std::unique_ptr<TBXMSInfoExtracterAdpater> tbxCreateInfoExtracter(const std::string& objectClassName) {
  return pomCreateObjectAs<TBXMSInfoExtracterAdpater>("TBXMSInfoExtracterFor" + objectClassName);
}

void tbxAppendEscaped(std::wstring& out, const std::wstring& value) {
  // Every other character, quotes included, is copied unchanged.
  for (wchar_t c : value) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      default: out += c;
    }
  }
}

void tbxAppendElement(std::wstring& out, const wchar_t* tag, const std::wstring& value) {
  out += L'<';
  out += tag;
  out += L'>';
  tbxAppendEscaped(out, value);
  out += L"</";
  out += tag;
  out += L'>';
}
