/*
 * Keeps one photo album: a map from each photo's local path to its caption, file id and thumbnail
 * bytes. The map is guarded by lock_ and rewritten whole into the node's private albums directory
 * after every change. publish hashes each photo through the file-share cruncher outside the lock,
 * pushes each file towards its replicas, then stores under the album id a signed binary container
 * whose entry holds the text description. retrieveAlbum does the reverse: it fetches that object
 * and downloads every listed file. Only when all downloads succeed does it take over the remote
 * album's id, name and photos. After destroyAsh, nothing is written again and adding, clearing,
 * publishing and retrieving refuse.
 */
#include "tbxsharedphotoalbum.h"

#include <ace/Log_Msg.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "FileShare/cruncher.h"
#include "FileShare/fileshare.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "dirobjects.h"
#include "objectstore.h"
#include "options.h"
#include "persistedtext.h"
#include "safepath.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

// The same magic and format begin both the persisted album file and the published description.
// After that line the file continues with the id and remote flag, while the description goes
// straight to the name.
const char kMagic[] = "TBXSharedPhotoAlbum";
const int kFormat = 1;
// What the album's directory object holds: one entry, under this key and
// kind, whose (signed) data describes the album.
const wchar_t kEntryKey[] = L"album";
const wchar_t kEntryKind[] = L"TBXSharedPhotoAlbum";
// Limits past which a persisted file or a published album is taken as
// corrupt.
const size_t kMaxChars = 1 << 16;
const size_t kMaxPhotos = 1 << 20;
// A download's lost block asks are renewed after this many seconds.
const uint32_t kBlockTimeout = 10;

// Used where a Null id cannot stand: the album's own id and every published photo's file id.
bool readId(std::istream& in, TBXOBJID& id) {
  std::string hex;
  return (in >> hex) && id.fromString(hex) && !id.isNull();
}

void readTextOrThrow(std::istream& in, std::wstring& text) {
  if (!tbxplatform::readText(in, text, kMaxChars)) throw std::runtime_error("corrupt album file");
}

// The photo's first bytes, as many as a thumbnail holds; false when the file
// is not a readable regular file.
bool loadThumb(const std::wstring& path, TBXSharedPhotoAlbum::photoRecord& photo) {
  // stat follows symbolic links, so a link to a regular file is accepted, while directories and
  // devices are refused.
  const std::string narrow = tbxNarrow(path);
  struct stat st;
  if (::stat(narrow.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(narrow, std::ios::binary);
  if (!in) return false;
  photo.thumb.resize(TBXSharedPhotoAlbum::kThumbBytes);
  // A file shorter than kThumbBytes sets eof and fail but not bad, so it still succeeds. gcount
  // gives the bytes actually read, and the buffer is cut to that size, so a short file's thumbnail
  // is the whole file.
  in.read(reinterpret_cast<char*>(photo.thumb.data()), TBXSharedPhotoAlbum::kThumbBytes);
  if (in.bad()) return false;
  photo.thumbSize = static_cast<uint32_t>(in.gcount());
  photo.thumb.resize(photo.thumbSize);
  return true;
}

// Everything after the last '/', or the whole path when there is none. This keeps the publisher's
// local directories out of the description.
std::wstring baseName(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// lstat, so a symbolic link counts as present even when its target is missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A file sink that wakes its waiter whenever the download's status changes.
class WatchedSink : public TBXFSFileSink {
 public:
  using TBXFSFileSink::TBXFSFileSink;

  // Taking and dropping mutex_ between the status change and the notify closes a gap in
  // waitSettled. A waiter either checks settled() after the new status is set, or is already
  // waiting and gets woken.
  void setStatus(StatusType s) override {
    TBXFSFileSink::setStatus(s);
    { std::lock_guard<std::mutex> hold(mutex_); }
    changed_.notify_all();
  }

  // Every status other than queued, downloading, reconstructing or paused counts as settled,
  // whether or not it finished.
  bool settled() const {
    switch (getStatus()) {
      case SINK_QUEUED:
      case SINK_DOWNLOADING:
      case SINK_RECONSTRUCTING:
      case SINK_PAUSED:
        return false;
      default:
        return true;
    }
  }

  // Waits until the download has settled, or has made no progress for
  // `stall`; true when it finished.
  bool waitSettled(std::chrono::seconds stall) {
    std::unique_lock<std::mutex> hold(mutex_);
    float progress = getPercentComplete();
    auto moved = std::chrono::steady_clock::now();
    while (!settled()) {
      // The one-second bound makes this a poll as well, so progress is sampled at least once a
      // second even when the status never changes. The stall clock restarts whenever the
      // percentage moves. For example, with a 30 s stall, a download stuck at 42 % gives up
      // roughly 31 s after its last change.
      changed_.wait_for(hold, std::chrono::seconds(1));
      const float now = getPercentComplete();
      if (now != progress) {
        progress = now;
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved > stall) {
        break;
      }
    }
    // The status is checked at exit, so a stalled download answers false unless its status is
    // finished.
    return getStatus() == SINK_FINISHED;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace

// Reads the published description with the same checks as TBXPublishedAlbum::read, plus the
// kMaxPhotos bound on the count. File ids go through readId, so a Null id ends the read.
struct TBXSharedPhotoAlbum::Published {
  struct Photo {
    TBXOBJID fileId;
    std::wstring name;  // the file's name on the publishing node
    std::wstring text;
  };
  std::wstring name;
  std::vector<Photo> photos;

  // False when `in` holds no album description.
  bool read(std::istream& in) {
    std::string magic;
    int format = 0;
    size_t count = 0;
    if (!(in >> magic >> format) || magic != kMagic || format != kFormat) return false;
    if (!tbxplatform::readText(in, name, kMaxChars) || !(in >> count) || count > kMaxPhotos) return false;
    // The count is bounded by kMaxPhotos before the vector is sized to it.
    photos.resize(count);
    for (auto& p : photos)
      if (!readId(in, p.fileId) || !tbxplatform::readText(in, p.name, kMaxChars) ||
          !tbxplatform::readText(in, p.text, kMaxChars))
        return false;
    return true;
  }
};

// A new album gets a random id and is written to disk at once, so every album constructed this way
// has its file. When the file cannot be written, the constructor throws.
TBXSharedPhotoAlbum::TBXSharedPhotoAlbum(TBXFileShareService& fileShare, bool remote)
    : fileShare_(fileShare), node_(fileShare.getNode()), id_(tbxplatform::randomId()), remote_(remote),
      path_(tbxNarrow(persistPath(node_, id_))) {
  // persistLocked expects lock_ to be held by its caller.
  std::lock_guard<std::mutex> hold(lock_);
  if (!persistLocked()) throw std::runtime_error("album file cannot be written");
}

// Reads the format persistLocked writes. That is the magic line, the id and remote flag (0 or 1),
// the name and the count. Then, for each photo, come its key path, caption, file id, thumbnail
// length and each thumbnail byte as a decimal number. Any deviation throws, so no half-read album
// is ever constructed.
TBXSharedPhotoAlbum::TBXSharedPhotoAlbum(TBXFileShareService& fileShare, std::istream& in)
    : fileShare_(fileShare), node_(fileShare.getNode()) {
  if (!in) throw std::runtime_error("album file unreadable");
  std::string magic;
  int format = 0;
  unsigned remote = 2;
  size_t count = 0;
  if (!(in >> magic >> format) || magic != kMagic || format != kFormat) throw std::runtime_error("not an album file");
  if (!readId(in, id_) || !(in >> remote) || remote > 1) throw std::runtime_error("corrupt album file");
  remote_ = remote == 1;
  readTextOrThrow(in, name_);
  if (!(in >> count) || count > kMaxPhotos) throw std::runtime_error("corrupt album file");
  for (size_t i = 0; i < count; ++i) {
    std::wstring key;
    photoRecord photo;
    readTextOrThrow(in, key);
    readTextOrThrow(in, photo.text);
    std::string hex;
    // A photo id may be Null here, because a photo that was added but never published has none;
    // that is why readId is not used.
    if (!(in >> hex) || !photo.id.fromString(hex)) throw std::runtime_error("corrupt album file");
    // The length is checked against kThumbBytes before the thumbnail buffer is sized to it.
    if (!(in >> photo.thumbSize) || photo.thumbSize > kThumbBytes) throw std::runtime_error("corrupt album file");
    photo.thumb.resize(photo.thumbSize);
    for (auto& b : photo.thumb) {
      unsigned v = 256;
      if (!(in >> v) || v > 255) throw std::runtime_error("corrupt album file");
      b = static_cast<uint8_t>(v);
    }
    photos_[std::move(key)] = std::move(photo);
  }
  // Derived last, once id_ has been read.
  path_ = tbxNarrow(persistPath(node_, id_));
}

std::wstring TBXSharedPhotoAlbum::getPersistDir(TamberixNode& node) {
  return node.getOptions().privateDataDir + L"/albums";
}

// The file is named by the album id's text form, so the file moves whenever retrieveAlbum gives
// the album another id.
std::wstring TBXSharedPhotoAlbum::persistPath(TamberixNode& node, const TBXOBJID& id) {
  return getPersistDir(node) + L"/" + cast_xstring(id.toString());
}

std::wstring TBXSharedPhotoAlbum::getPhotoDir(TamberixNode& node, const TBXOBJID& albumId) {
  return node.getOptions().privateDataDir + L"/album_photos/" + cast_xstring(albumId.toString());
}

std::wstring TBXSharedPhotoAlbum::getName() const {
  std::lock_guard<std::mutex> hold(lock_);
  return name_;
}

void TBXSharedPhotoAlbum::setName(std::wstring name) {
  std::lock_guard<std::mutex> hold(lock_);
  // A name over kMaxChars is dropped silently, so every saved text stays within what readText
  // accepts when the file is loaded.
  if (name.size() > kMaxChars) return;
  name_ = std::move(name);
  persistLocked();
}

bool TBXSharedPhotoAlbum::addPhoto(std::wstring path, std::wstring text) {
  // The same limits as the readers, so that whatever is saved can be loaded back.
  if (path.empty() || path.size() > kMaxChars || text.size() > kMaxChars) return false;
  photoRecord photo;
  photo.text = std::move(text);
  // The thumbnail is read before the lock is taken, which keeps file I/O out of the critical
  // section. Since the path is the map key, adding a path again replaces its record and resets its
  // id to Null.
  if (!loadThumb(path, photo)) return false;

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
    // A snapshot of the paths. Hashing runs unlocked, so other calls may change photos_ meanwhile.
    for (const auto& entry : photos_) paths.push_back(entry.first);
  }
  // Hashing can take long: the album stays usable meanwhile.
  bool all = true;
  std::map<std::wstring, TBXOBJID> shared;
  for (const auto& path : paths) {
    ACEFileCruncher::Result result(ACEFileCruncher::kDefaultFactory, true, false);
    TBXOBJID fileId;
    // When the cruncher refuses the request, fileId stays Null and the photo counts as failed.
    if (fileShare_.getHelper().getCruncher()->queueRequest(path, &result)) {
      // The record must outlive the hashing: it is completed in any case,
      // at the latest when the service closes its queue.
      while (!result.waitDone(std::chrono::seconds(60))) {
      }
      std::lock_guard<std::mutex> done(result.mutex);
      fileId = result.fileId;
    }
    // A failed photo makes publish answer false but does not stop the others. Their ids are still
    // recorded and saved below.
    if (fileId.isNull()) {
      all = false;
      continue;
    }
    shared[path] = fileId;
    // Sent towards its replicas now, so that other nodes can fetch it as
    // soon as the album is announced.
    TBXDirectoryObjectPtr summary = node_.getObjectStore()->get(fileId);
    if (summary) {
      // The summary is locked around republishIfNeeded and released right after.
      summary.lock();
      summary->republishIfNeeded(node_, true, false);
      summary.unlock();
    }
  }
  std::string description;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (destroyed_) return false;
    // Ids are matched back by path, so a photo removed during the hashing is simply skipped.
    for (const auto& s : shared) {
      auto it = photos_.find(s.first);
      if (it != photos_.end()) it->second.id = s.second;
    }
    // The ids found are saved first, and the album is announced only when every photo got one.
    if (!persistLocked() || !all) return false;
    // Built under the same lock that recorded the ids, then published with the lock released.
    description = describeLocked();
  }
  return publishObject(description);
}

// Produces the layout that TBXPublishedAlbum::write produces. The photo name is reduced by
// baseName, and the key path itself is never sent.
std::string TBXSharedPhotoAlbum::describeLocked() const {
  std::ostringstream out;
  out << kMagic << ' ' << kFormat << '\n';
  tbxplatform::writeText(out, name_);
  out << photos_.size() << '\n';
  for (const auto& entry : photos_) {
    out << entry.second.id.toString() << '\n';
    tbxplatform::writeText(out, baseName(entry.first));
    tbxplatform::writeText(out, entry.second.text);
  }
  return out.str();
}

bool TBXSharedPhotoAlbum::publishObject(const std::string& description) {
  TBXObjectStore* store = node_.getObjectStore();
  const TBXRSAPair* keys = node_.getCryptoInfo();
  if (!store || !keys) return false;
  auto held = TBXDirectoryObjectPtr::adopt(new TBXBinaryContainerDirectoryObject());
  auto* object = static_cast<TBXBinaryContainerDirectoryObject*>(held.get());
  if (!object->add(kEntryKey, reinterpret_cast<const uint8_t*>(description.data()),
                   static_cast<uint32_t>(description.size()), kEntryKind))
    return false;  // too large to travel
  object->setClock(store->getClock());
  // The object takes the album's own id rather than one derived from its content, so every
  // publication of this album replaces the same directory entry.
  object->setObjId(id_);

  TBXDirectoryObjectPtr stored = store->get(id_);
  // Versions only grow. The new version is the store clock's current value, or one more than the
  // stored copy's version when that is not lower. For example, clock 1000 with stored version 1500
  // gives 1501, while clock 2000 gives 2000.
  uint64_t version = static_cast<uint64_t>(store->getClock().now());
  if (stored) {
    stored.lock();
    // Only the album's own publisher may replace what is under its id.
    const bool ours = stored->getPubHash() == node_.getNodeId();
    const uint64_t before = stored->getVersion();
    stored.unlock();
    if (!ours) return false;
    version = std::max(version, before + 1);
  }
  object->setVersion(version);
  object->setRepublish(true);
  if (!object->sign(*keys)) return false;
  // The old copy is removed before the new one is added under the same id, and is put back when
  // the add fails.
  store->remove(id_);
  if (!store->add(object)) {
    if (stored) store->add(stored.get());  // the old copy stays published
    return false;
  }
  held.lock();
  // The answer is whether the new object was sent towards its replicas.
  const bool sent = object->republishIfNeeded(node_, true, false);
  held.unlock();
  return sent;
}

bool TBXSharedPhotoAlbum::fetchPublished(const TBXOBJID& albumId, Published& out) {
  TBXDirectoryObjectPtr found;
  // Waits up to kFetchSeconds; a timeout or an empty result answers false.
  if (!node_.synchGetObject(albumId, found, kFetchSeconds, 0) || !found) return false;
  std::string description;
  found.lock();
  auto* object = dynamic_cast<TBXBinaryContainerDirectoryObject*>(found.get());
  bool held = false;
  // An album this node published is its own already: nothing to fetch.
  if (object && found->getPubHash() != node_.getNodeId()) {
    for (const auto& entry : *object) {
      // The first entry of the album kind is taken, whatever its key.
      if (entry.second.kind != kEntryKind) continue;
      description = entry.second.data;
      held = true;
      break;
    }
  }
  // The description is copied out before the object is unlocked, so parsing runs without holding
  // it.
  found.unlock();
  std::istringstream in(description);
  // An object of another class, one this node published, or one without an album entry answers
  // false without parsing.
  return held && out.read(in);
}

bool TBXSharedPhotoAlbum::download(const TBXOBJID& fileId, const std::wstring& path) {
  WatchedSink sink(path, path + L".blocks");
  if (!fileShare_.getFile(fileId, sink, kBlockTimeout, false, 0)) return false;
  // Gives up after kStallSeconds without progress.
  const bool finished = sink.waitSettled(std::chrono::seconds(kStallSeconds));
  // The service refers to the sink until the download leaves its queue;
  // only one that is being reconstructed refuses to leave, for a moment.
  while (fileShare_.isInQueue(fileId) && !fileShare_.cancel(fileId))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The sink lives in this stack frame. It is reset and purged only after the loop above has taken
  // it out of the service's queue.
  if (!finished) sink.reset();
  sink.purgeTmp();
  return finished;
}

bool TBXSharedPhotoAlbum::retrieveAlbum(const TBXOBJID& albumId) {
  if (albumId.isNull()) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Checked early so a destroyed album fetches nothing. It is checked again after the downloads,
    // because destroyAsh may run meanwhile.
    if (destroyed_) return false;
  }
  const std::string idText = albumId.toString();
  Published published;
  if (!fetchPublished(albumId, published)) {
    ACE_DEBUG((LM_WARNING, "TBXSharedPhotoAlbum: album %C cannot be fetched or read\n", idText.c_str()));
    return false;
  }

  // mkdir is not recursive, so each level is created in turn, and errors such as an existing
  // directory are ignored.
  const std::wstring dir = getPhotoDir(node_, albumId);
  ::mkdir(tbxNarrow(node_.getOptions().privateDataDir).c_str(), 0700);
  ::mkdir(tbxNarrow(node_.getOptions().privateDataDir + L"/album_photos").c_str(), 0700);
  ::mkdir(tbxNarrow(dir).c_str(), 0700);
  PhotoMap photos;
  for (const auto& p : published.photos) {
    // Named by content and by the publisher's name for it, when that name is
    // a plain file name: the same name always holds the same bytes.
    std::wstring name = cast_xstring(p.fileId.toString());
    std::wstring ignored;
    // The publisher's name is used only when it is non-empty, at most 200 characters, free of '/'
    // and accepted by tbxJoinUnder for dir. The file is then named, for example, "<hex
    // id>-beach.jpg"; otherwise it is the hex id alone.
    if (!p.name.empty() && p.name.size() <= 200 && p.name.find(L'/') == std::wstring::npos &&
        tbxJoinUnder(dir, p.name, ignored))
      name += L"-" + p.name;
    const std::wstring path = dir + L"/" + name;
    photoRecord photo;
    photo.text = p.text;
    photo.id = p.fileId;
    // Any photo that cannot be downloaded or read back ends the retrieval with the album
    // unchanged. Files downloaded so far stay in the photo directory.
    if (!download(p.fileId, path) || !loadThumb(path, photo)) {
      ACE_DEBUG((LM_WARNING, "TBXSharedPhotoAlbum: photo %C of album %C cannot be downloaded\n",
                 p.fileId.toString().c_str(), idText.c_str()));
      return false;
    }
    photos[path] = std::move(photo);
  }

  std::lock_guard<std::mutex> hold(lock_);
  if (destroyed_) return false;
  const std::string newPath = tbxNarrow(persistPath(node_, albumId));
  // Another album object of this node already persists under that id. Taking the id would let two
  // albums write one file.
  if (albumId != id_ && exists(newPath)) {
    ACE_DEBUG((LM_WARNING, "TBXSharedPhotoAlbum: album %C is held by another album of this node\n", idText.c_str()));
    return false;
  }
  const std::string oldPath = path_;
  TBXOBJID oldId = albumId;
  // After the swap, oldId holds the previous id and id_ holds the retrieved one.
  std::swap(oldId, id_);
  path_ = newPath;
  // published.name now holds the old name, kept for the rollback below.
  std::swap(name_, published.name);
  std::swap(photos_, photos);
  const bool wasRemote = remote_;
  remote_ = true;
  // If the new file cannot be written, every field is swapped back, so memory again matches the
  // file still on disk.
  if (!persistLocked()) {
    id_ = oldId;
    path_ = oldPath;
    std::swap(name_, published.name);
    std::swap(photos_, photos);
    remote_ = wasRemote;
    return false;
  }
  // The old file is removed only after the new one is written. When the album retrieved its own
  // id, the two paths are equal and nothing is removed.
  if (oldPath != path_) std::remove(oldPath.c_str());
  return true;
}

bool TBXSharedPhotoAlbum::destroyAsh() {
  std::lock_guard<std::mutex> hold(lock_);
  // Set even when removal fails, so the album stops writing either way. The errno check runs only
  // after a failed remove, and a file already gone counts as success.
  destroyed_ = true;
  return std::remove(path_.c_str()) == 0 || errno == ENOENT;
}

void TBXSharedPhotoAlbum::readPhotos(const std::function<void(const PhotoMap&)>& reader) const {
  std::lock_guard<std::mutex> hold(lock_);
  // reader sees the map while lock_ is held. It must not call the album's locking methods, because
  // lock_ is a std::mutex this thread already holds.
  reader(photos_);
}

bool TBXSharedPhotoAlbum::persistLocked() {
  // Caller holds lock_. This writes the format the stream constructor reads, with each thumbnail
  // byte as a decimal number on its photo's line.
  if (destroyed_) return false;
  std::ostringstream out;
  out << kMagic << ' ' << kFormat << '\n' << id_.toString() << ' ' << (remote_ ? 1 : 0) << '\n';
  tbxplatform::writeText(out, name_);
  out << photos_.size() << '\n';
  for (const auto& entry : photos_) {
    tbxplatform::writeText(out, entry.first);
    tbxplatform::writeText(out, entry.second.text);
    out << entry.second.id.toString() << ' ' << entry.second.thumbSize;
    for (uint8_t b : entry.second.thumb) out << ' ' << unsigned(b);
    out << '\n';
  }
  // Creates privateDataDir and the albums directory when missing, then replaces the file at path_
  // whole.
  return tbxplatform::saveWhole(node_.getOptions().privateDataDir, getPersistDir(node_),
                                cast_xstring(path_), out.str());
}
