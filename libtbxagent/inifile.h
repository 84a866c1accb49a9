// The reader of the agent's ini files: sections in square brackets, one
// NAME=value per line, every value kept as text.
//
// The rules are those of the ini importer the configuration has always been
// written for: blanks around names and values are dropped, a value's
// surrounding double quotes are dropped, lines starting with ';' or '#' are
// comments, names are case-sensitive and a name given twice keeps its last
// value. Unlike that importer it refuses a file as a whole: a file that is
// too large, holds control bytes or has a line it cannot read leaves nothing
// behind, so a damaged file never half-applies.
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

class TBXIniFile {
 public:
  // Larger files are refused: a configuration is a few kilobytes.
  static constexpr size_t kMaxFileBytes = 1 << 20;
  // Longest line, line end excluded.
  static constexpr size_t kMaxLineBytes = 4094;

  // Where a value was read: the file (empty for text merged directly) and
  // its line, counted from 1.
  struct Origin {
    std::string file;
    size_t line = 0;
  };

  // Adds the sections and values of `text`; values already held under the
  // same section and name are replaced. Throws std::runtime_error naming the
  // line ("line 3: ...") when the text is not an ini file; then nothing of
  // it is added. `source` names the text in each value's origin.
  void merge(std::string_view text, const std::string& source = "");

  // Reads the file and merges it as above. False, with errno set, when it
  // cannot be opened (missing or unreadable); std::runtime_error naming the
  // path when it is not a regular file, is too large or cannot be parsed.
  bool mergeFile(const std::string& path);

  bool hasSection(const std::string& section) const;
  // The value of a key, null when the section or the key is absent.
  const std::string* value(const std::string& section, const std::string& name) const;
  // Where the value held under the key came from, null when it is absent.
  const Origin* origin(const std::string& section, const std::string& name) const;

  using Section = std::map<std::string, std::string>;
  const std::map<std::string, Section>& sections() const { return sections_; }

 private:
  std::map<std::string, Section> sections_;
  std::map<std::string, std::map<std::string, Origin>> origins_;
};
