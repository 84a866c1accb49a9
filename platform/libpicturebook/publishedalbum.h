// An album as its publisher describes it in the directory: the text that the
// album's directory object carries (signed with the object), read back by
// the nodes that retrieve the album. It comes from the network: reading it
// bounds every count and length.
#pragma once

#include <string>
#include <vector>

#include "objid.h"

struct TBXPublishedAlbum {
  struct Photo {
    TBXOBJID fileId;    // the shared file's id, never Null
    std::wstring name;  // the file's name on the publishing node
    std::wstring text;  // the caption
  };

  // Longest name or caption, in code points.
  static constexpr size_t kMaxChars = 1 << 16;

  std::wstring name;
  std::vector<Photo> photos;

  std::string write() const;
  // False when `text` is no album description (another magic or format, a
  // text too long or holding a code point above U+10FFFF, a bad or Null file
  // id, fewer photos than announced); the album is then left partly read.
  bool read(const std::string& text);
};
