#include "MetaSearch/msquery.h"

#include <ace/Log_Msg.h>

#include <charconv>
#include <cfloat>
#include <string_view>
#include <system_error>

#include "dirobject.h"
#include "logger.h"
#include "tamberixnode.h"

namespace {

bool isSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }
bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Info texts escape "&", "<" and ">" in their values; the working text is
// upper-cased by then, so the entities are too.
bool decodeEntities(std::wstring_view text, std::wstring& out) {
  if (text.find(L'&') == std::wstring_view::npos) return false;
  static constexpr struct {
    std::wstring_view entity;
    wchar_t c;
  } kEntities[] = {{L"&AMP;", L'&'}, {L"&LT;", L'<'}, {L"&GT;", L'>'}};
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == L'&') {
      for (const auto& e : kEntities) {
        if (text.compare(i, e.entity.size(), e.entity) == 0) {
          out += e.c;
          i += e.entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return true;
}

}  // namespace

// Numbers of the query and of tag texts are compared in single precision, as
// the protocol's other nodes do.
bool tbxReadLeadingFloat(std::wstring_view text, float& out) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  // The number as ASCII, at most as long as the text.
  std::string number;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) number += static_cast<char>(text[i++]);
  size_t digits = 0;
  bool nonZeroInteger = false;
  for (; i < text.size() && isDigit(text[i]); ++i, ++digits) {
    if (text[i] != L'0') nonZeroInteger = true;
    number += static_cast<char>(text[i]);
  }
  if (i < text.size() && text[i] == L'.') {
    number += '.';
    for (++i; i < text.size() && isDigit(text[i]); ++i, ++digits) number += static_cast<char>(text[i]);
  }
  if (digits == 0) return false;
  bool negativeExponent = false;
  if (i < text.size() && (text[i] == L'e' || text[i] == L'E')) {
    // Taken only when digits follow: "12E" reads 12.
    size_t j = i + 1;
    std::string exponent = "e";
    if (j < text.size() && (text[j] == L'+' || text[j] == L'-')) {
      negativeExponent = text[j] == L'-';
      exponent += static_cast<char>(text[j++]);
    }
    const size_t firstDigit = j;
    for (; j < text.size() && isDigit(text[j]); ++j) exponent += static_cast<char>(text[j]);
    if (j > firstDigit) number += exponent;
    else negativeExponent = false;
  }
  const char* first = number.data();
  const char* last = first + number.size();
  // from_chars takes no leading "+".
  const bool negative = *first == '-';
  if (*first == '+' || negative) ++first;
  float value = 0;
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too small for a float reads as zero (as a stream reads it); too large
    // is no number at all. Double precision tells which it was.
    double wide = 0;
    auto [end2, ec2] = std::from_chars(first, last, wide, std::chars_format::general);
    (void)end2;
    if (ec2 == std::errc()) {
      if (wide > FLT_MAX) return false;
      value = static_cast<float>(wide);
    } else if (negativeExponent || !nonZeroInteger) {
      value = 0;
    } else {
      return false;
    }
  } else if (ec != std::errc() || end != last) {
    return false;
  }
  out = negative ? -value : value;
  return true;
}

void tbxUpperCaseAscii(std::wstring& text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - (L'a' - L'A'));
  }
}

TBXMSQuery::TBXMSQuery() : id(TamberixNode::getRandomId()) {}

bool TBXMSQuery::addPart(const std::wstring& tag, uint32_t operand, const std::wstring& value) {
  TBXMSQueryPart part{tag, value, operand};
  tbxUpperCaseAscii(part.tag);
  tbxUpperCaseAscii(part.value);

  Prepared p;
  p.wholeText = part.tag.empty();
  p.pomId = part.tag == L"POMID";
  p.sameTagAsPrevious = !parts.empty() && parts.back().tag == part.tag;
  if (!p.wholeText && !p.pomId) {
    p.open = L"<" + part.tag + L">";
    p.close = L"</" + part.tag + L">";
  }
  p.valueIsNumber = tbxReadLeadingFloat(part.value, p.number);

  parts.push_back(std::move(part));
  prepared.push_back(std::move(p));
  return true;
}

std::wstring TBXMSQuery::toString() const {
  std::wstring out;
  for (const auto& part : parts) {
    if (!part.tag.empty()) out += L"(" + part.tag + L" * ";
    out += part.value;
    if (!part.tag.empty()) out += L")";
    out += L" ";
  }
  return out;
}

std::string TBXMSQuery::toLogString() const {
  return tbxLogPrintable(toString());
}

bool TBXMSQuery::holds(const TBXMSQueryPart& part, const Prepared& p, std::wstring_view text) const {
  switch (part.operand) {
    case OP_CONTAINS:
      return text.find(part.value) != std::wstring_view::npos;
    case OP_GREATER:
    case OP_LESS:
    case OP_GREATER_EQUAL:
    case OP_LESS_EQUAL: {
      // A text that is not a number satisfies no comparison.
      float t = 0;
      if (!p.valueIsNumber || !tbxReadLeadingFloat(text, t)) return false;
      const float v = p.number;
      if (part.operand == OP_GREATER) return t > v;
      if (part.operand == OP_LESS) return t < v;
      if (part.operand == OP_GREATER_EQUAL) return t >= v;
      return t <= v;
    }
    case OP_NOT_EQUAL:
      return text != part.value;
    case OP_EQUAL:
      return text == part.value;
    default:
      // Once per query: a scan tests every object and would flood the log.
      if (!unknownOperandLogged.flag.exchange(true)) {
        ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXMetaSearchService: Unknown operand (%u).\n"), part.operand));
      }
      return false;
  }
}

bool TBXMSQuery::match(const std::wstring& info, const TBXBaseDirectoryObject* object) const {
  if (parts.empty()) return true;
  // One upper-cased copy per call, in a buffer each thread keeps.
  thread_local std::wstring work;
  thread_local std::wstring tagText;
  thread_local std::wstring decoded;
  work.assign(info);
  tbxUpperCaseAscii(work);

  std::wstring_view t;
  for (size_t i = 0; i < parts.size(); ++i) {
    const TBXMSQueryPart& part = parts[i];
    const Prepared& p = prepared[i];
    if (i == 0 || !p.sameTagAsPrevious) {
      // Parts after a POMID part still search the info text: only the tag
      // text of the POMID part itself is the instance number.
      if (p.wholeText) {
        t = work;
      } else if (p.pomId) {
        if (!object) return false;
        tagText = std::to_wstring(object->pomGetId());
        t = tagText;
      } else {
        const size_t open = work.find(p.open);
        const size_t close = work.find(p.close);
        if (open == std::wstring::npos || close == std::wstring::npos || open >= close) return false;
        const size_t start = open + p.open.size();
        if (start > close) return false;
        t = std::wstring_view(work).substr(start, close - start);
      }
      if (!p.pomId && decodeEntities(t, decoded)) t = decoded;
    }
    if (!holds(part, p, t)) return false;
  }
  return true;
}
