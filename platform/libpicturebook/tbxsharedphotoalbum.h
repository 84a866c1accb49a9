// A shared photo album of the node: a name, a remote flag and photos, each a
// file on disk kept under its path with a caption, a thumbnail and, once the
// album is published, the id under which the file-sharing service shares it.
// Every change is persisted at once, one file per album in getPersistDir; a
// destroyed album removes its file and is never written again.
//
// Publishing shares the photo files and puts a signed directory object under
// the album's id: its name and, per photo, the file id, the file's name and
// the caption. Another node retrieves the album by that id: it fetches the
// object, downloads every photo through its file-sharing service into a
// folder of its own (getPhotoDir) and becomes a copy of the album.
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
  static constexpr uint32_t kFetchSeconds = 15;
  static constexpr uint32_t kStallSeconds = 120;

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

  // Where a retrieved album's photos are downloaded:
  // privateDataDir + "/album_photos/" + the album id's hex digits.
  static std::wstring getPhotoDir(TamberixNode& node, const TBXOBJID& albumId);

  // Makes this album a copy of the album published under `albumId`: fetches
  // its object (waiting up to kFetchSeconds), downloads each photo (giving up
  // on one that makes no progress for kStallSeconds), then takes the
  // album's id, name and photos, keyed by their downloaded paths, and counts
  // as remote. False, with the album as it was, when the album cannot be
  // fetched or read, this node published it itself, a photo cannot be
  // downloaded, this album was destroyed, or another album of this node
  // holds that id already.
  bool retrieveAlbum(const TBXOBJID& albumId);
  // Adds (or replaces) the photo at `path`, a readable regular file, with
  // `text` as its caption. False when the file cannot be read, the album was
  // destroyed or the change cannot be persisted.
  bool addPhoto(std::wstring path, std::wstring text);
  // Removes every photo; the photo files stay where they are.
  bool clear();
  // Shares every photo file through the file-sharing service, waiting for
  // each to be hashed and its summary published, and records its file id;
  // then publishes the album's object. False when any photo could not be
  // shared (an empty or vanished file: the others keep their ids, and the
  // album's object is not published), or when the object cannot be
  // published (too large, or the id holds an album another node signed).
  bool publish();
  // Removes the album's own file, and nothing else; the album is not
  // persisted again.
  bool destroyAsh();

  // Runs `reader` on the photos under the album's lock, so the map holds
  // still while it is read.
  void readPhotos(const std::function<void(const PhotoMap&)>& reader) const;

 private:
  struct Published;
  bool persistLocked();
  // The album's object as published now: its name and its photos.
  std::string describeLocked() const;
  bool publishObject(const std::string& description);
  bool fetchPublished(const TBXOBJID& albumId, Published& out);
  // Downloads one shared file to `path`; true once it is complete there.
  bool download(const TBXOBJID& fileId, const std::wstring& path);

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
