/*
 * Writes and reads the album description that TBXSharedPhotoAlbum::describeLocked also produces.
 * It holds the magic and format, the name, the photo count, then for each photo its id in TBXOBJID
 * text form followed by its name and caption in the persistedtext form.
 */
#include "publishedalbum.h"

#include <sstream>

#include "persistedtext.h"

namespace {

const char kMagic[] = "TBXSharedPhotoAlbum";
const int kFormat = 1;

}  // namespace

std::string TBXPublishedAlbum::write() const {
  std::ostringstream out;
  out << kMagic << ' ' << kFormat << '\n';
  tbxplatform::writeText(out, name);
  out << photos.size() << '\n';
  for (const auto& p : photos) {
    out << p.fileId.toString() << '\n';
    tbxplatform::writeText(out, p.name);
    tbxplatform::writeText(out, p.text);
  }
  return out.str();
}

bool TBXPublishedAlbum::read(const std::string& text) {
  std::istringstream in(text);
  std::string magic;
  int format = 0;
  size_t count = 0;
  // Both the magic and the format must match exactly, so a description in any other format number
  // is refused.
  if (!(in >> magic >> format) || magic != kMagic || format != kFormat) return false;
  if (!tbxplatform::readText(in, name, kMaxChars) || !(in >> count)) return false;
  photos.clear();
  // Grown as photos are read: the count alone is no reason to allocate.
  for (size_t i = 0; i < count; ++i) {
    Photo p;
    std::string hex;
    if (!(in >> hex) || !p.fileId.fromString(hex) || p.fileId.isNull() ||
        !tbxplatform::readText(in, p.name, kMaxChars) || !tbxplatform::readText(in, p.text, kMaxChars))
      return false;
    photos.push_back(std::move(p));
  }
  return true;
}
