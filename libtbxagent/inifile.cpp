/*
 * Parses ini text into a map of section to name to value, with a parallel map holding each value's
 * file and line. merge collects a whole text into local containers first and writes into sections_
 * and origins_ only after its last line was accepted, so a refused text changes nothing. mergeFile
 * checks the path, reads it bounded by kMaxFileBytes and prefixes any parse error with the path.
 * Lookups return pointers into the maps, null when the section or name is absent.
 */
#include "inifile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fileutil.h"

namespace {

// Every ASCII whitespace except '\n', which only ends lines; tab, CR, VT and FF also pass the
// control-byte check.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view squish(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

[[noreturn]] void refuse(size_t line, const std::string& why) {
  throw std::runtime_error("line " + std::to_string(line) + ": " + why);
}

}  // namespace

void TBXIniFile::merge(std::string_view text, const std::string& source) {
  if (text.size() > kMaxFileBytes)
    throw std::runtime_error("larger than " + std::to_string(kMaxFileBytes) + " bytes");

  // Parsed apart first, so that a refused text adds nothing.
  struct Value {
    std::string section, name, text;
    size_t line;
  };
  std::vector<Value> values;
  // Records each section header met, so a section without values still exists after the merge;
  // section points at a key, whose address a std::map keeps fixed.
  std::map<std::string, Section> seen;
  const std::string* section = nullptr;
  size_t lineNo = 0;
  // Editors that save UTF-8 may put a byte-order mark in front.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    ++lineNo;
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without '\n' is taken whole; a '\r' before '\n' stays in the line and is trimmed
    // by squish.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

    if (line.size() > kMaxLineBytes)
      refuse(lineNo, "longer than " + std::to_string(kMaxLineBytes) + " bytes");
    for (char c : line) {
      const auto b = static_cast<unsigned char>(c);
      // Any other byte below 0x20, or DEL, refuses the whole text.
      if ((b < 0x20 && !isBlank(c)) || b == 0x7F) refuse(lineNo, "holds a control byte");
    }

    line = squish(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;

    if (line.front() == '[') {
      // The last ']' closes the name: "[a]b]" names section "a]b", and text after the last ']' is
      // ignored.
      const size_t close = line.rfind(']');
      if (close == std::string_view::npos) refuse(lineNo, "section name without ']'");
      const std::string_view name = squish(line.substr(1, close - 1));
      if (name.empty()) refuse(lineNo, "empty section name");
      section = &seen.try_emplace(std::string(name)).first->first;
      continue;
    }

    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) refuse(lineNo, "no '=' in the line");
    if (!section) refuse(lineNo, "value outside any section");
    const std::string_view name = squish(line.substr(0, eq));
    if (name.empty()) refuse(lineNo, "empty name");
    std::string_view value = squish(line.substr(eq + 1));
    // Only a leading quote starts removal, the closing one is dropped when present: "\"abc" gives
    // abc, while a"b" keeps its quotes.
    if (!value.empty() && value.front() == '"') {
      value.remove_prefix(1);
      if (!value.empty() && value.back() == '"') value.remove_suffix(1);
    }
    values.push_back({*section, std::string(name), std::string(value), lineNo});
  }

  // Empty sections are created too, so hasSection sees them.
  for (auto& [name, unused] : seen) sections_.try_emplace(name);
  for (Value& v : values) {
    // Later duplicates overwrite earlier ones, text and origin alike.
    origins_[v.section][v.name] = Origin{source, v.line};
    sections_[v.section][v.name] = std::move(v.text);
  }
}

bool TBXIniFile::mergeFile(const std::string& path) {
  struct stat st;
  // False with errno from stat, such as ENOENT for a missing file.
  if (::stat(path.c_str(), &st) != 0) return false;
  // A FIFO or a device would block or never end.
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + ": not a regular file");
  std::vector<uint8_t> bytes;
  if (!tbxReadFile(path, bytes, kMaxFileBytes)) {
    // An EFBIG left by tbxReadFile becomes an exception; other read failures return false.
    if (errno == EFBIG)
      throw std::runtime_error(path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes");
    return false;
  }
  try {
    merge(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
  return true;
}

bool TBXIniFile::hasSection(const std::string& section) const {
  return sections_.count(section) != 0;
}

const std::string* TBXIniFile::value(const std::string& section, const std::string& name) const {
  const auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  const auto v = s->second.find(name);
  return v == s->second.end() ? nullptr : &v->second;
}

const TBXIniFile::Origin* TBXIniFile::origin(const std::string& section, const std::string& name) const {
  const auto s = origins_.find(section);
  if (s == origins_.end()) return nullptr;
  const auto o = s->second.find(name);
  return o == s->second.end() ? nullptr : &o->second;
}
