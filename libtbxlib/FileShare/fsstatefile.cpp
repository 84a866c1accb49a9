/*
 * Turns the three state files' records into raw bytes and back. The encoders append fields to a
 * string with putU32, putText and putId. The decoders walk the bytes with a bounds-checked Reader,
 * check the leading version word where the file has one, and collect records until one cannot be
 * read whole.
 */
#include "FileShare/fsstatefile.h"

#include <cstring>

namespace {

// Least significant byte first, whatever the host's order: 2 becomes the bytes 02 00 00 00.
void putU32(std::string& out, uint32_t v) {
  const char bytes[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
  out.append(bytes, 4);
}

void putText(std::string& out, const std::wstring& text) {
  // The length counts bytes, four per character, so a 3-character path writes 12 and then three
  // units.
  putU32(out, uint32_t(text.size() * 4));
  for (wchar_t c : text) putU32(out, uint32_t(c));
}

// Exactly 20 bytes, the same count Reader::id consumes.
void putId(std::string& out, const TBXOBJID& id) { out.append(reinterpret_cast<const char*>(id.data()), 20); }

// A cursor over one file's bytes; every read fails once the bytes run out,
// and then consumes nothing.
class Reader {
 public:
  Reader(const uint8_t* bytes, size_t n) : p_(bytes), end_(bytes + n) {}
  bool atEnd() const { return p_ == end_; }
  size_t left() const { return size_t(end_ - p_); }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
    p_ += 4;
    return true;
  }
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = *p_++;
    return true;
  }
  bool id(TBXOBJID& v) {
    if (left() < 20) return false;
    v = TBXOBJID(p_);
    p_ += 20;
    return true;
  }
  // A length and that many bytes; the characters are the whole 4-byte units
  // (1 to 3 trailing bytes of a length that is not a multiple of 4 are
  // skipped). A length beyond the rest of the file is refused.
  bool text(std::wstring& v) {
    uint32_t length = 0;
    if (left() < 4) return false;
    // The mark lets a refused length put the cursor back, so a failed read consumes nothing.
    const uint8_t* mark = p_;
    u32(length);
    // Compared with what is left after the length word: a length of 100 with 40 bytes left is
    // refused.
    if (length > left()) {
      p_ = mark;
      return false;
    }
    // This reads 4 * (length / 4) bytes, and the skip below adds length % 4, so the total is
    // length, which the check above keeps in bounds. A length of 10 gives two characters and two
    // skipped bytes.
    v.assign(length / 4, L'\0');
    for (size_t i = 0; i < v.size(); ++i) {
      uint32_t c = 0;
      u32(c);
      v[i] = wchar_t(c);
    }
    p_ += length % 4;
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

namespace tbxfsstate {

std::string encodeSharedDirs(const std::vector<TBXSharedDirRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    putText(out, r.path);
    out.push_back(r.recursive ? 1 : 0);
  }
  return out;
}

std::string encodeSharedFiles(const std::vector<TBXSharedFileRecord>& records) {
  std::string out;
  putU32(out, kSharedFilesVersion);
  for (const auto& r : records) {
    putText(out, r.path);
    putId(out, r.fileId);
    putU32(out, r.fileTime);
  }
  return out;
}

std::string encodeDownloads(const std::vector<TBXPersistedDownloadRecord>& records) {
  std::string out;
  putU32(out, kDownloadsVersion);
  for (const auto& r : records) {
    putId(out, r.fileId);
    putU32(out, r.blockTimeout);
    putU32(out, r.retryDelay);
    putText(out, r.finalName);
  }
  return out;
}

std::vector<TBXSharedDirRecord> decodeSharedDirs(const uint8_t* bytes, size_t n) {
  std::vector<TBXSharedDirRecord> out;
  Reader in(bytes, n);
  while (!in.atEnd()) {
    TBXSharedDirRecord r;
    uint8_t flag;
    // A record cut short ends the loop, and the records before it are kept.
    if (!in.text(r.path) || !in.u8(flag)) break;
    r.recursive = flag != 0;
    if (!r.path.empty()) out.push_back(std::move(r));
  }
  return out;
}

bool decodeSharedFiles(const uint8_t* bytes, size_t n, std::vector<TBXSharedFileRecord>& out) {
  out.clear();
  Reader in(bytes, n);
  uint32_t version = 0;
  // An empty or missing file (n is 0) fails the u32 read and returns false, like a wrong version.
  if (!in.u32(version) || version != kSharedFilesVersion) return false;
  while (!in.atEnd()) {
    TBXSharedFileRecord r;
    if (!in.text(r.path) || !in.id(r.fileId) || !in.u32(r.fileTime)) break;
    if (!r.path.empty()) out.push_back(std::move(r));
  }
  return true;
}

bool decodeDownloads(const uint8_t* bytes, size_t n, std::vector<TBXPersistedDownloadRecord>& out) {
  out.clear();
  Reader in(bytes, n);
  uint32_t version = 1;
  if (!in.u32(version) || version != kDownloadsVersion) return false;
  while (!in.atEnd()) {
    TBXPersistedDownloadRecord r;
    if (!in.id(r.fileId) || !in.u32(r.blockTimeout) || !in.u32(r.retryDelay) || !in.text(r.finalName)) break;
    // Characters from the first NUL on are dropped, so a name that starts with NUL becomes empty
    // and is skipped.
    const size_t nul = r.finalName.find(L'\0');
    if (nul != std::wstring::npos) r.finalName.resize(nul);
    if (!r.finalName.empty()) out.push_back(std::move(r));
  }
  return true;
}

}  // namespace tbxfsstate
