/*
 * Builds certified objects and publishes them through the node, and places received entries on
 * disk. The blacklist tools read ids from a list file into an id-list object. The files group
 * works in two steps: add calls first fill its entries map, then publish packs those entries, in
 * key order, into a binary container. Both kinds of object are stamped by markCertified and handed
 * to publishCertifiedObject with the loaded certificate and key. The writing helpers work the
 * other way round: they check the joined path and each parent directory before any bytes are
 * written.
 */
#include "tbxutil.h"

#include <ace/Log_Msg.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <istream>
#include <memory>
#include <set>

#include "FileShare/fileshare.h"
#include "FileShare/fsdirscan.h"
#include "cert.h"
#include "cryptokeys.h"
#include "fileutil.h"
#include "safepath.h"
#include "sourcebuilder.h"
#include "tamberixnode.h"
#include "wtext.h"

std::string tbxCertifiedObjectPath(const TBXX509Cert& certificate, const std::string& name) {
  return "/tamberix/1/certified/objectstore/" + certificate.getSubjectCN() + "/" + name;
}

TBXOBJID tbxCertifiedObjectId(const TBXX509Cert& certificate, const std::string& name) {
  return TamberixNode::getIdFromRaw(tbxCertifiedObjectPath(certificate, name));
}

namespace {

// Only '/' separates: "a/b/f.txt" gives "f.txt", a path without one comes back whole, and a
// trailing slash gives an empty name.
std::wstring baseName(const std::wstring& path) {
  size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// What every publisher gives its certified object: only the publishing node
// republishes it, and it is not written to the datastore.
void markCertified(TBXBaseDirectoryObject& object, uint64_t version) {
  object.setVersion(version);
  object.setRepublish(true);
  object.setFlags(DOFLAG_ORIGIN_REPUBLISH);
  object.setLocal(true);
}

// The whole file, or false when it cannot be read to its end. Files larger
// than `limit` are not read at all: `tooLarge` tells the caller.
bool readWhole(std::istream& in, uint64_t limit, std::string& out, bool& tooLarge) {
  tooLarge = false;
  // The length comes from seeking to the end, so an oversized file is refused before any buffer is
  // allocated.
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (!in || length < 0) return false;
  // A length equal to limit is still read; only a longer one is refused.
  if (static_cast<uint64_t>(length) > limit) {
    tooLarge = true;
    return false;
  }
  in.seekg(0, std::ios::beg);
  out.assign(static_cast<size_t>(length), '\0');
  in.read(out.data(), length);
  // A short read leaves the stream failed, so a file that shrank between the seek and the read
  // gives false.
  return static_cast<bool>(in);
}

bool publishBlacklist(TamberixNode& node, const std::wstring& certificateFile,
                      const std::wstring& keyFile, const std::wstring& listFile,
                      const char* name) {
  const TBXX509Cert certificate(certificateFile);
  const TBXRSASecretKey key(keyFile);
  std::ifstream in(tbxNarrow(listFile));
  if (!in) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("%C: cannot read the list file %W.\n"), name, listFile.c_str()));
    return false;
  }
  // The set drops duplicates and keeps ids sorted, so a repeated id counts once toward the limit
  // and the list is added in id order.
  std::set<TBXOBJID> ids;
  std::string word;
  while (in >> word) {
    TBXOBJID id;
    // A word shorter than 2 * kSize characters is skipped; a longer one is cut to its first 2 *
    // kSize characters; an id that fails to parse or is null is skipped.
    if (word.size() < 2 * TBXOBJID::kSize || !id.fromString(word.substr(0, 2 * TBXOBJID::kSize)) ||
        id.isNull()) {
      continue;
    }
    ids.insert(id);
    // One too many is enough to refuse the list.
    if (ids.size() > TBXOBJIDListDirectoryObject::kMaxIds) break;
  }
  // Running out of words only sets eof and fail, which is the normal end; bad means the read
  // itself failed.
  if (in.bad()) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("%C: cannot read the list file %W.\n"), name, listFile.c_str()));
    return false;
  }
  if (ids.size() > TBXOBJIDListDirectoryObject::kMaxIds) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("%C: %u ids, more than the %u a node can read; not published.\n"),
               name, static_cast<unsigned>(ids.size()),
               static_cast<unsigned>(TBXOBJIDListDirectoryObject::kMaxIds)));
    return false;
  }
  // The adopted pointer holds the object's reference until the end of the function; content is
  // only a typed view of it.
  auto list = TBXDirectoryObjectPtr::adopt(new TBXOBJIDListDirectoryObject());
  auto* content = static_cast<TBXOBJIDListDirectoryObject*>(list.get());
  content->setClock(node.getClock());
  for (const auto& id : ids) content->add(id);
  // The version is the clock's current time, so a later publish carries a higher version as the
  // clock advances.
  markCertified(*content, static_cast<uint64_t>(node.getClock().now()));
  return node.publishCertifiedObject(name, content, certificate, key);
}

}  // namespace

// -- certified groups ----------------------------------------------------------

TBXUtilPublishCertifiedFilesGroup::TBXUtilPublishCertifiedFilesGroup(TamberixNode& n) : node(n) {}

bool TBXUtilPublishCertifiedFilesGroup::addDirectFile(const std::wstring& path) {
  // emplace leaves an existing key untouched, so a path collected twice keeps its first kind.
  entries.emplace(path, TBX_ENTRY_KIND_BINARY);
  return true;
}

bool TBXUtilPublishCertifiedFilesGroup::addShare(const std::wstring& path, TBXFileShareService& fileShare,
                                                 const std::wstring& prefix) {
  // A null id means the file could not be read; nothing is collected for it.
  const TBXOBJID id = TBXFileShareService::getFileUID(path);
  if (id.isNull()) return false;
  // An entry nobody could fetch is not published.
  if (!fileShare.shareFile(path, nullptr, false, false)) return false;
  std::wstring hexId;
  // The id's hex digits are ASCII, so widening them one character at a time loses nothing.
  for (char c : id.toString()) hexId.push_back(wchar_t(c));
  // With prefix "/a/b" and path ".../f.txt", the key is "/a/b/f.txt" and the kind is the
  // file-sharing prefix followed by the hex id.
  entries.emplace(prefix + L"/" + baseName(path), TBX_ENTRY_KIND_FILESHARE + hexId);
  return true;
}

bool TBXUtilPublishCertifiedFilesGroup::addShareDir(const std::wstring& root, TBXFileShareService& fileShare,
                                                    const std::wstring& relative) {
  TBXFSDescent descent;
  return addShareDirIn(root, fileShare, relative, descent);
}

bool TBXUtilPublishCertifiedFilesGroup::addShareDirIn(const std::wstring& root, TBXFileShareService& fileShare,
                                                      const std::wstring& relative, TBXFSDescent& descent) {
  // The walk's own prefixes start with "/": no doubled slash in the paths
  // handed to file sharing, whose index takes paths as they are given.
  const std::wstring dir =
      relative.empty() ? root : root + (relative.front() == L'/' ? L"" : L"/") + relative;
  std::vector<TBXFSDirEntry> listed;
  // An unlistable directory is logged and skipped and the walk still reports true, so one
  // unreadable subdirectory does not end the walk.
  if (!tbxFSListDir(dir, listed)) {
    ACE_DEBUG((LM_WARNING,
               ACE_TEXT("TBXUtilPublishCertifiedFilesGroup::addShareDir(): Error opening %W, check your permissions.\n"),
               root.c_str()));
    return true;
  }
  TBXFSStat self;
  std::unique_ptr<TBXFSDescent::Scope> scope;
  // Without its stat, the directory is still walked, but it is not recorded in the descent.
  if (!tbxFSStat(dir, self)) {
    ACE_DEBUG((LM_WARNING,
               ACE_TEXT("TBXUtilPublishCertifiedFilesGroup::addShareDir(): Error opening %W, check your permissions.\n"),
               dir.c_str()));
  } else {
    // The scope records this directory for as long as its children are walked; loop() reports a
    // directory already on the walk, such as a link back to an ancestor.
    scope = std::make_unique<TBXFSDescent::Scope>(descent, self);
    if (scope->loop()) return true;
  }
  for (const TBXFSDirEntry& entry : listed) {
    if (!entry.statOk) continue;
    // Relative grows by one "/name" per level: f.txt in a/b reaches addShare with prefix "/a/b".
    // Empty files are skipped, and addShare's result is ignored.
    if (entry.stat.isDir)
      addShareDirIn(root, fileShare, relative + L"/" + entry.name, descent);
    else if (entry.stat.size != 0)
      addShare(entry.path, fileShare, relative);
  }
  return true;
}

bool TBXUtilPublishCertifiedFilesGroup::publish(const std::string& name,
                                                const TBXX509Cert& certificate,
                                                const TBXRSASecretKey& key, uint32_t version) {
  // Cleared first, so any failure below leaves isPublished false.
  published = false;
  auto held = TBXDirectoryObjectPtr::adopt(new TBXBinaryContainerDirectoryObject());
  auto* container = static_cast<TBXBinaryContainerDirectoryObject*>(held.get());
  container->setClock(node.getClock());
  TBXStandardSourceBuilder files;
  std::set<std::wstring> names;
  for (const auto& [entryKey, kind] : entries) {
    std::wstring entryName = entryKey;
    std::string data;
    if (kind == TBX_ENTRY_KIND_BINARY) {
      std::unique_ptr<std::istream> in = files.getInputStream(entryKey);
      // A binary file that cannot be opened is left out silently, while one that opens but cannot
      // be read whole stops the publish.
      if (!in) continue;
      bool tooLarge = false;
      if (!readWhole(*in, TBXBinaryContainerDirectoryObject::kMaxDataLength, data, tooLarge)) {
        ACE_DEBUG((LM_ERROR,
                   tooLarge ? ACE_TEXT("TBXUtilPublishCertifiedFilesGroup: %W is larger than a node "
                                       "can read; %C not published.\n")
                            : ACE_TEXT("TBXUtilPublishCertifiedFilesGroup: cannot read %W; %C not "
                                       "published.\n"),
                   entryKey.c_str(), name.c_str()));
        return false;
      }
      // Binary entries take only their base name, so "/x/f.txt" and "/y/f.txt" collide and the
      // first in key order wins; file-sharing entries keep their whole key.
      entryName = baseName(entryKey);
    }
    // A name already held keeps its first entry.
    if (!names.insert(entryName).second) continue;
    // The count is checked after the insertion, so exactly kMaxEntries names pass and the next one
    // stops the publish.
    if (names.size() > TBXBinaryContainerDirectoryObject::kMaxEntries) {
      ACE_DEBUG((LM_ERROR,
                 ACE_TEXT("TBXUtilPublishCertifiedFilesGroup: more than %u entries; %C not "
                          "published.\n"),
                 static_cast<unsigned>(TBXBinaryContainerDirectoryObject::kMaxEntries),
                 name.c_str()));
      return false;
    }
    // For a file-sharing entry data stays empty; its kind carries the id.
    container->add(entryName, reinterpret_cast<const uint8_t*>(data.data()),
                   static_cast<uint32_t>(data.size()), kind);
  }
  // Unlike the blacklists, the version comes from the caller.
  markCertified(*container, version);
  published = node.publishCertifiedObject(name, container, certificate, key);
  return published;
}

// -- tool entries --------------------------------------------------------------

bool tbxUtilPublishNodesBlackList(TamberixNode& node, const std::wstring& certificateFile,
                                  const std::wstring& keyFile, const std::wstring& listFile) {
  return publishBlacklist(node, certificateFile, keyFile, listFile, TBX_CERTIFIED_NODE_BLACKLIST);
}

bool tbxUtilPublishObjsBlackList(TamberixNode& node, const std::wstring& certificateFile,
                                 const std::wstring& keyFile, const std::wstring& listFile) {
  return publishBlacklist(node, certificateFile, keyFile, listFile, TBX_CERTIFIED_OBJECT_BLACKLIST);
}

bool tbxUtilPublishTeleconfDir(TamberixNode& node, const std::wstring& certificateFile,
                               const std::wstring& keyFile, const std::wstring& dir,
                               uint32_t version) {
  const TBXX509Cert certificate(certificateFile);
  const TBXRSASecretKey key(keyFile);
  TBXUtilPublishCertifiedFilesGroup group(node);
  // Every entry except "." and ".." is added as a binary file; the order readdir returns does not
  // matter, because entries is a sorted map.
  if (DIR* d = ::opendir(tbxNarrow(dir).c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      const std::string fileName = entry->d_name;
      if (fileName == "." || fileName == "..") continue;
      group.addDirectFile(dir + L"/" + cast_xstring(fileName));
    }
    ::closedir(d);
  }
  return group.publish(TBX_CERTIFIED_TELECONF, certificate, key, version);
}

// -- writing entries -----------------------------------------------------------

namespace {

// Each directory between dir and the file must be a real directory, not a
// link that could lead elsewhere; with makeParents, missing ones are made.
bool checkParents(const std::string& dir, const std::string& relative, bool makeParents) {
  // Each '/' in relative marks one parent: for "a/b/f", dir/a and dir/a/b are checked, never the
  // file itself.
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string parent = dir + "/" + relative.substr(0, slash);
    // An existing directory (EEXIST) is accepted; lstat then refuses a symbolic link even if it
    // points at a directory, since lstat does not follow it.
    if (makeParents && ::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

bool tbxPrepareCertifiedEntry(const std::wstring& dir, const std::wstring& key, bool makeParents,
                              std::wstring& path) {
  std::wstring target;
  if (!tbxJoinUnder(dir, key, target)) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Certified entry refused: its name %W leaves %W.\n"),
               key.c_str(), dir.c_str()));
    return false;
  }
  path = target;
  const std::string narrowDir = tbxNarrow(dir);
  const std::string narrowTarget = tbxNarrow(target);
  // The target is cut after dir and the following slash, leaving the part whose parents are
  // checked.
  if (!checkParents(narrowDir, narrowTarget.substr(narrowDir.size() + 1), makeParents)) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Certified entry %W: no directory to write it in.\n"),
               target.c_str()));
    return false;
  }
  return true;
}

bool tbxWriteCertifiedEntry(const std::wstring& dir, const std::wstring& key,
                            const std::string& data, bool makeParents, std::wstring& path) {
  // The write runs only after preparation succeeds; path may be set even when the write fails.
  return tbxPrepareCertifiedEntry(dir, key, makeParents, path) &&
         tbxWriteFileAtomic(tbxNarrow(path), data, 0644);
}
