// A shared photo album of the node: a name, a remote flag and photos, each a
// file on disk kept under its path with a caption, a thumbnail and, once the
// album is published, the id under which the file-sharing service shares it.
// Every change is persisted at once, one file per album in getPersistDir; a
// destroyed album removes its file and is never written again.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "objid.h"

class TamberixNode;
class TBXFileShareService;

class TBXSharedPhotoAlbum final {
 public:
  struct photoRecord {
    std::wstring text;                   // the caption
    TBXOBJID id = TBXOBJID::Null;        // the shared file's id; Null until published
    uint32_t thumbSize = 0;
    std::vector<uint8_t> thumb;          // holds thumbSize bytes
  };
  // Keyed by the photo file's path.
  using PhotoMap = std::map<std::wstring, photoRecord>;

  // The thumbnail is the photo file's first bytes, at most this many: the
  // album does not decode pictures.
  static constexpr uint32_t kThumbBytes = 4096;

  // A new, empty album with a fresh random id, persisted at once. Throws
  // std::runtime_error when its file cannot be written.
  TBXSharedPhotoAlbum(TBXFileShareService& fileShare, bool remote);
  // An album brought back from one persisted file. Throws std::runtime_error
  // when the stream is unreadable or does not hold an album file.
  TBXSharedPhotoAlbum(TBXFileShareService& fileShare, std::istream& in);
  TBXSharedPhotoAlbum(const TBXSharedPhotoAlbum&) = delete;
  TBXSharedPhotoAlbum& operator=(const TBXSharedPhotoAlbum&) = delete;

  // privateDataDir + "/albums".
  static std::wstring getPersistDir(TamberixNode& node);
  // The file the album with this id is persisted in.
  static std::wstring persistPath(TamberixNode& node, const TBXOBJID& id);

  TBXOBJID getId() const { return id_; }
  std::wstring getName() const;
  void setName(std::wstring name);
  bool isRemote() const { return remote_; }

  // Fetching an album that another node published is not supported by this
  // library: always false, and the album is left as it is.
  bool retrieveAlbum(const TBXOBJID& albumId);
  // Adds (or replaces) the photo at `path`, a readable regular file, with
  // `text` as its caption. False when the file cannot be read, the album was
  // destroyed or the change cannot be persisted.
  bool addPhoto(std::wstring path, std::wstring text);
  // Removes every photo; the photo files stay where they are.
  bool clear();
  // Shares every photo file through the file-sharing service, waiting for
  // each to be hashed and its summary published, and records its file id.
  // False when any photo could not be shared (an empty or vanished file):
  // the others keep their ids.
  bool publish();
  // Removes the album's own file, and nothing else; the album is not
  // persisted again.
  bool destroyAsh();

  // Runs `reader` on the photos under the album's lock, so the map holds
  // still while it is read.
  void readPhotos(const std::function<void(const PhotoMap&)>& reader) const;

 private:
  bool persistLocked();

  TBXFileShareService& fileShare_;
  TamberixNode& node_;
  mutable std::mutex lock_;
  TBXOBJID id_;
  bool remote_ = false;
  bool destroyed_ = false;
  std::wstring name_;
  PhotoMap photos_;
  std::string path_;  // the persisted file
};
