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
  auto [slot, added] = tagSlots.try_emplace(part.tag, tags.size());
  p.slot = slot->second;
  if (added) {
    Tag t;
    t.wholeText = part.tag.empty();
    t.pomId = part.tag == L"POMID";
    if (!t.wholeText && !t.pomId) {
      t.open = L"<" + part.tag + L">";
      t.close = L"</" + part.tag + L">";
    }
    tags.push_back(std::move(t));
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

struct TBXMSQuery::TagText {
  enum State : uint8_t { Unread, Missing, Found };
  enum Number : uint8_t { NotRead, IsNumber, NotANumber };
  State state = Unread;
  Number numberState = NotRead;
  float number = 0;
  std::wstring_view text;
};

bool TBXMSQuery::holds(const TBXMSQueryPart& part, const Prepared& p, TagText& t) const {
  const std::wstring_view text = t.text;
  switch (part.operand) {
    case OP_CONTAINS:
      return text.find(part.value) != std::wstring_view::npos;
    case OP_GREATER:
    case OP_LESS:
    case OP_GREATER_EQUAL:
    case OP_LESS_EQUAL: {
      if (t.numberState == TagText::NotRead) {
        t.numberState = tbxReadLeadingFloat(text, t.number) ? TagText::IsNumber : TagText::NotANumber;
      }
      // A text that is not a number satisfies no comparison.
      if (!p.valueIsNumber || t.numberState != TagText::IsNumber) return false;
      const float v = p.number;
      if (part.operand == OP_GREATER) return t.number > v;
      if (part.operand == OP_LESS) return t.number < v;
      if (part.operand == OP_GREATER_EQUAL) return t.number >= v;
      return t.number <= v;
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
  // One upper-cased copy per call, in buffers each thread keeps.
  thread_local std::wstring work;
  thread_local std::vector<TagText> texts;
  thread_local std::vector<std::wstring> decoded;
  thread_local std::wstring pomText;
  work.assign(info);
  tbxUpperCaseAscii(work);
  texts.assign(tags.size(), TagText{});
  if (decoded.size() < tags.size()) decoded.resize(tags.size());

  for (size_t i = 0; i < parts.size(); ++i) {
    const Prepared& p = prepared[i];
    TagText& t = texts[p.slot];
    if (t.state == TagText::Unread) {
      // Each tag is read once per call. Parts after a POMID part still
      // search the info text: only the POMID tag reads the instance number.
      const Tag& tag = tags[p.slot];
      t.state = TagText::Found;
      if (tag.wholeText) {
        t.text = work;
      } else if (tag.pomId) {
        if (object) pomText = std::to_wstring(object->pomGetId());
        t.state = object ? TagText::Found : TagText::Missing;
        t.text = pomText;
      } else {
        const size_t open = work.find(tag.open);
        const size_t close = open == std::wstring::npos ? open : work.find(tag.close);
        const size_t start = open + tag.open.size();
        if (close == std::wstring::npos || open >= close || start > close) {
          t.state = TagText::Missing;
        } else {
          t.text = std::wstring_view(work).substr(start, close - start);
        }
      }
      if (t.state == TagText::Found && !tag.pomId && decodeEntities(t.text, decoded[p.slot])) {
        t.text = decoded[p.slot];
      }
    }
    // A tag that does not stand in the text satisfies no part, whatever the operand.
    if (t.state == TagText::Missing) return false;
    if (!holds(parts[i], p, t)) return false;
  }
  return true;
}
