#include "tbxsharedphotoalbum.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <istream>
#include <random>
#include <stdexcept>

#include "FileShare/cruncher.h"
#include "FileShare/fileshare.h"
#include "FileShare/fshelper.h"
#include "options.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

const char kMagic[] = "TBXSharedPhotoAlbum";
const int kFormat = 1;
// Limits past which a persisted file is taken as corrupt.
const size_t kMaxChars = 1 << 16;
const size_t kMaxPhotos = 1 << 20;

TBXOBJID randomId() {
  std::random_device rd;
  TBXOBJID id;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = static_cast<uint8_t>(rd());
  return id;
}

// Texts travel as code-point lists, so any character survives the file.
void writeText(std::ostream& out, const std::wstring& text) {
  out << text.size();
  for (wchar_t c : text) out << ' ' << static_cast<uint32_t>(c);
  out << '\n';
}

void readText(std::istream& in, std::wstring& text) {
  size_t n = 0;
  if (!(in >> n) || n > kMaxChars) throw std::runtime_error("corrupt album file");
  text.clear();
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = 0;
    if (!(in >> c) || c > 0x10FFFF) throw std::runtime_error("corrupt album file");
    text.push_back(static_cast<wchar_t>(c));
  }
}

TBXOBJID readId(std::istream& in) {
  std::string hex;
  TBXOBJID id;
  if (!(in >> hex) || !id.fromString(hex)) throw std::runtime_error("corrupt album file");
  return id;
}

}  // namespace

TBXSharedPhotoAlbum::TBXSharedPhotoAlbum(TBXFileShareService& fileShare, bool remote)
    : fileShare_(fileShare), node_(fileShare.getNode()), id_(randomId()), remote_(remote),
      path_(tbxNarrow(persistPath(node_, id_))) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!persistLocked()) throw std::runtime_error("album file cannot be written");
}

TBXSharedPhotoAlbum::TBXSharedPhotoAlbum(TBXFileShareService& fileShare, std::istream& in)
    : fileShare_(fileShare), node_(fileShare.getNode()) {
  if (!in) throw std::runtime_error("album file unreadable");
  std::string magic;
  int format = 0;
  unsigned remote = 2;
  size_t count = 0;
  if (!(in >> magic >> format) || magic != kMagic || format != kFormat) throw std::runtime_error("not an album file");
  id_ = readId(in);
  if (id_.isNull() || !(in >> remote) || remote > 1) throw std::runtime_error("corrupt album file");
  remote_ = remote == 1;
  readText(in, name_);
  if (!(in >> count) || count > kMaxPhotos) throw std::runtime_error("corrupt album file");
  for (size_t i = 0; i < count; ++i) {
    std::wstring key;
    photoRecord photo;
    readText(in, key);
    readText(in, photo.text);
    photo.id = readId(in);
    if (!(in >> photo.thumbSize) || photo.thumbSize > kThumbBytes) throw std::runtime_error("corrupt album file");
    photo.thumb.resize(photo.thumbSize);
    for (auto& b : photo.thumb) {
      unsigned v = 256;
      if (!(in >> v) || v > 255) throw std::runtime_error("corrupt album file");
      b = static_cast<uint8_t>(v);
    }
    photos_[std::move(key)] = std::move(photo);
  }
  path_ = tbxNarrow(persistPath(node_, id_));
}

std::wstring TBXSharedPhotoAlbum::getPersistDir(TamberixNode& node) {
  return node.getOptions().privateDataDir + L"/albums";
}

std::wstring TBXSharedPhotoAlbum::persistPath(TamberixNode& node, const TBXOBJID& id) {
  return getPersistDir(node) + L"/" + cast_xstring(id.toString());
}

std::wstring TBXSharedPhotoAlbum::getName() const {
  std::lock_guard<std::mutex> hold(lock_);
  return name_;
}

void TBXSharedPhotoAlbum::setName(std::wstring name) {
  std::lock_guard<std::mutex> hold(lock_);
  if (name.size() > kMaxChars) return;
  name_ = std::move(name);
  persistLocked();
}

bool TBXSharedPhotoAlbum::retrieveAlbum(const TBXOBJID&) { return false; }

bool TBXSharedPhotoAlbum::addPhoto(std::wstring path, std::wstring text) {
  if (path.empty() || path.size() > kMaxChars || text.size() > kMaxChars) return false;
  const std::string narrow = tbxNarrow(path);
  struct stat st;
  if (::stat(narrow.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(narrow, std::ios::binary);
  if (!in) return false;
  photoRecord photo;
  photo.text = std::move(text);
  photo.thumb.resize(kThumbBytes);
  in.read(reinterpret_cast<char*>(photo.thumb.data()), kThumbBytes);
  if (in.bad()) return false;
  photo.thumbSize = static_cast<uint32_t>(in.gcount());
  photo.thumb.resize(photo.thumbSize);

  std::lock_guard<std::mutex> hold(lock_);
  if (destroyed_) return false;
  photos_[std::move(path)] = std::move(photo);
  return persistLocked();
}

bool TBXSharedPhotoAlbum::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  if (destroyed_) return false;
  photos_.clear();
  return persistLocked();
}

bool TBXSharedPhotoAlbum::publish() {
  std::vector<std::wstring> paths;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (destroyed_) return false;
    for (const auto& entry : photos_) paths.push_back(entry.first);
  }
  // Hashing can take long: the album stays usable meanwhile.
  bool all = true;
  std::map<std::wstring, TBXOBJID> shared;
  for (const auto& path : paths) {
    ACEFileCruncher::Result result(ACEFileCruncher::kDefaultFactory, true, false);
    TBXOBJID fileId;
    if (fileShare_.getHelper().getCruncher()->queueRequest(path, &result)) {
      // The record must outlive the hashing: it is completed in any case,
      // at the latest when the service closes its queue.
      while (!result.waitDone(std::chrono::seconds(60))) {
      }
      std::lock_guard<std::mutex> done(result.mutex);
      fileId = result.fileId;
    }
    if (fileId.isNull())
      all = false;
    else
      shared[path] = fileId;
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (destroyed_) return false;
  for (const auto& s : shared) {
    auto it = photos_.find(s.first);
    if (it != photos_.end()) it->second.id = s.second;
  }
  return persistLocked() && all;
}

bool TBXSharedPhotoAlbum::destroyAsh() {
  std::lock_guard<std::mutex> hold(lock_);
  destroyed_ = true;
  return std::remove(path_.c_str()) == 0 || errno == ENOENT;
}

void TBXSharedPhotoAlbum::readPhotos(const std::function<void(const PhotoMap&)>& reader) const {
  std::lock_guard<std::mutex> hold(lock_);
  reader(photos_);
}

bool TBXSharedPhotoAlbum::persistLocked() {
  if (destroyed_) return false;
  ::mkdir(tbxNarrow(node_.getOptions().privateDataDir).c_str(), 0700);
  ::mkdir(tbxNarrow(getPersistDir(node_)).c_str(), 0700);
  const std::string temp = path_ + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << kMagic << ' ' << kFormat << '\n' << id_.toString() << ' ' << (remote_ ? 1 : 0) << '\n';
    writeText(out, name_);
    out << photos_.size() << '\n';
    for (const auto& entry : photos_) {
      writeText(out, entry.first);
      writeText(out, entry.second.text);
      out << entry.second.id.toString() << ' ' << entry.second.thumbSize;
      for (uint8_t b : entry.second.thumb) out << ' ' << unsigned(b);
      out << '\n';
    }
    out.flush();
    if (!out) {
      std::remove(temp.c_str());
      return false;
    }
  }
  // Replaced whole, so a crash leaves the old file or the new one.
  return std::rename(temp.c_str(), path_.c_str()) == 0;
}
