// Certified objects: directory objects published under a name by the holder
// of a certificate the nodes trust, so that any node can fetch them by name
// and check who signed them. The node blacklist, the object blacklist and the
// "teleconf" certificate group are such objects; the tools below publish
// them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "dirobjects.h"
#include "objid.h"

class TamberixNode;
class TBXFileShareService;
class TBXFSDescent;
class TBXX509Cert;
class TBXRSASecretKey;

// The names of the certified objects in use.
inline constexpr char TBX_CERTIFIED_NODE_BLACKLIST[] = "NodeBlackList";
inline constexpr char TBX_CERTIFIED_OBJECT_BLACKLIST[] = "ObjIDBlackList";
inline constexpr char TBX_CERTIFIED_TELECONF[] = "teleconf";

// Kinds of certified-group entries: the entry's bytes are the file itself, or
// the file is fetched through file sharing by the id that follows the prefix.
inline constexpr wchar_t TBX_ENTRY_KIND_BINARY[] = L"binary";
inline constexpr wchar_t TBX_ENTRY_KIND_FILESHARE[] = L"tbx:FileShare:1.0:";

// "/tamberix/1/certified/objectstore/" + the certificate's common name + "/"
// + name: the bytes whose SHA-1 is the certified object's id.
std::string tbxCertifiedObjectPath(const TBXX509Cert& certificate, const std::string& name);
TBXOBJID tbxCertifiedObjectId(const TBXX509Cert& certificate, const std::string& name);

// Largest encoded certified object: a PUBLISH carrying it, with its routing
// and authentication chunks, must still fit one frame, or no node could ever
// receive it.
inline constexpr uint32_t kTBXMaxCertifiedObjectSize = 0x80000 - 0x4000;

// A certified group of files collected, then published as one signed
// container. Used once, by one caller.
class TBXUtilPublishCertifiedFilesGroup {
 public:
  explicit TBXUtilPublishCertifiedFilesGroup(TamberixNode& node);

  // The file at path becomes a "binary" entry under its base name. A path
  // already collected is kept as it was. Always true.
  bool addDirectFile(const std::wstring& path);

  // The file at path becomes an entry fetched through file sharing, under
  // the key prefix + "/" + its base name, and is handed to the file-sharing
  // service so that its blocks are served. False when the file cannot be
  // read or the service refuses to share it (a file in the node's private
  // data directory, for one).
  bool addShare(const std::wstring& path, TBXFileShareService& fileShare, const std::wstring& prefix);
  // Every non-empty file below root + "/" + relative (root itself when
  // relative is empty), links followed, through addShare, keyed by its path
  // relative to root: a/b/f.txt gets the key /a/b/f.txt. A link leading back
  // to a directory of the walk is not entered again. Always true.
  bool addShareDir(const std::wstring& root, TBXFileShareService& fileShare, const std::wstring& relative);

  // Builds the container (entries in key order; a "binary" file that cannot
  // be opened is left out, a second file with the same base name too) and
  // publishes it as the certified object `name`, signed with key under
  // certificate, with the given version. False, with nothing published, when
  // a file cannot be read whole, when the group would be more than any node
  // can read (a file above 0x80000 bytes, more than 5000 entries, a container
  // too large for one frame), or when publishing refuses.
  bool publish(const std::string& name, const TBXX509Cert& certificate,
               const TBXRSASecretKey& key, uint32_t version);
  bool isPublished() const { return published; }

 private:
  bool addShareDirIn(const std::wstring& root, TBXFileShareService& fileShare, const std::wstring& relative,
                     TBXFSDescent& descent);

  // Entry key -> kind: for "binary", the key is the local path of the file.
  std::map<std::wstring, std::wstring> entries;
  TamberixNode& node;
  bool published = false;
};

// Entry points for a publishing tool. Each loads the certificate and the
// secret key from their files (a file that cannot be loaded throws
// std::invalid_argument) and publishes through the node, which sends the
// object out from its next store scan on.
//
// The blacklists: the ids in the list file (whitespace-separated words, each
// word's first 40 characters taken as hexadecimal digits; other words and the
// all-0xFF id are skipped), versioned with the current time. False when the
// list file cannot be read, when it names more than 5000 distinct ids (no
// node could read the list), or when publishing refuses.
bool tbxUtilPublishNodesBlackList(TamberixNode& node, const std::wstring& certificateFile,
                                  const std::wstring& keyFile, const std::wstring& listFile);
bool tbxUtilPublishObjsBlackList(TamberixNode& node, const std::wstring& certificateFile,
                                 const std::wstring& keyFile, const std::wstring& listFile);
// The "teleconf" group: every entry of dir as a "binary" file (a directory
// that cannot be opened publishes an empty group).
bool tbxUtilPublishTeleconfDir(TamberixNode& node, const std::wstring& certificateFile,
                               const std::wstring& keyFile, const std::wstring& dir,
                               uint32_t version);

// Where a certified entry goes: dir + "/" + key, refused (logged, false) as
// tbxWriteCertifiedEntry refuses it, and every directory between dir and
// the file a real directory (made with mode 0755 when makeParents is set).
// Nothing is written.
bool tbxPrepareCertifiedEntry(const std::wstring& dir, const std::wstring& key, bool makeParents,
                              std::wstring& path);
// Writes bytes from a certified entry to dir + "/" + key (a key starting with
// "/" is relative to dir), crash-safe and without following a symbolic link
// at the file. A key that could name something outside dir once narrowed to
// 8 bits (see tbxJoinUnder) is refused and nothing is written. With
// makeParents, the directories the key names are created (mode 0755) below
// dir. `path` gets the target path whenever the key is acceptable. False
// (logged) when the key is refused or the file cannot be written.
bool tbxWriteCertifiedEntry(const std::wstring& dir, const std::wstring& key,
                            const std::string& data, bool makeParents, std::wstring& path);
