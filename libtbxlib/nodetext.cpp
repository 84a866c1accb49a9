/*
 * Splits a node text into lines and keeps the ones that parseLine accepts as an id, an address and
 * a port.
 */
#include "nodetext.h"

namespace {

constexpr size_t kIdDigits = 2 * TBXOBJID::kSize;

bool parseLine(std::string_view line, TBXNodeTextEntry& out) {
  if (line.find_first_of("</") != std::string_view::npos) return false;
  // The first ':' must sit right after the 40 hex digits, at index 40.
  if (line.find(':') != kIdDigits) return false;
  TBXOBJID id;
  // An all-F id reads as "no id" and is refused with the malformed ones.
  if (!id.fromString(line.substr(0, kIdDigits)) || id.isNull()) return false;

  std::string_view rest = line.substr(kIdDigits + 1);
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view address = rest.substr(0, colon);
  std::string_view digits = rest.substr(colon + 1);

  uint32_t port = 0;
  size_t i = 0;
  for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
    port = port * 10 + uint32_t(digits[i] - '0');
    // The limit is checked after each digit, so "65536" fails while "65535" passes.
    if (port > 65535) return false;
  }
  // For example, "4321\r" stops at the carriage return and gives port 4321; an empty or
  // non-numeric port leaves i at 0.
  if (i == 0 || port == 0) return false;

  out.id = id;
  out.address = std::string(address);
  out.port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace

std::vector<TBXNodeTextEntry> parseNodeText(std::string_view text) {
  std::vector<TBXNodeTextEntry> entries;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a newline is still parsed, and the loop ends once the text is used up.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    TBXNodeTextEntry entry;
    if (!line.empty() && parseLine(line, entry)) entries.push_back(std::move(entry));
  }
  return entries;
}
