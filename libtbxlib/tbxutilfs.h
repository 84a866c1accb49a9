// Certified file groups whose files travel through file sharing: fetching a
// group into a directory and following its downloads (the node's software
// updates come this way).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objid.h"

class TamberixNode;
class TBXFileShareService;
class TBXFSFileSink;
class TBXX509Cert;

class TBXUtilGetCertifiedFilesGroup {
 public:
  // What a download is given: a block time-out and a retry delay in
  // seconds, no automatic retry.
  static constexpr uint32_t kBlockTimeout = 180;
  static constexpr uint32_t kRetryDelay = 600;

  TBXUtilGetCertifiedFilesGroup(TamberixNode& node, TBXFileShareService& fileShare);
  // reset, then the sinks go (a sink the service may still write into is
  // left to it).
  ~TBXUtilGetCertifiedFilesGroup();
  TBXUtilGetCertifiedFilesGroup(const TBXUtilGetCertifiedFilesGroup&) = delete;
  TBXUtilGetCertifiedFilesGroup& operator=(const TBXUtilGetCertifiedFilesGroup&) = delete;

  // Fetches the certified group `name` of the certificate (waiting up to
  // waitSeconds), then writes its "binary" entries under dir and starts a
  // download for each file-sharing entry; the paths go to *files when given.
  // True at once, doing nothing, while the group is active. False when the
  // group cannot be fetched or is no container, when an entry key could
  // name something outside dir (then nothing at all is written), when a file
  // cannot be written or a download is refused; the downloads this call
  // started are cancelled then, so a later call can start them again.
  bool get(const std::string& name, const TBXX509Cert& certificate, const std::wstring& dir, uint32_t waitSeconds,
           std::vector<std::wstring>* files);
  // Restarts the downloads that left the service's queue unfinished; the
  // number restarted (0 while inactive).
  uint32_t retry();
  // Every download has ended (also when there is none).
  bool allDone() const;
  // Active, every download ended and finished, and every downloaded file
  // hashes to the id the certificate signed.
  bool success() const;
  // Cancels every download and returns to inactive; false, changing
  // nothing, while a file is being reconstructed.
  bool reset();
  bool isActive() const { return active; }

  // Deletes everything in dir, then dir. Symbolic links are removed, never
  // followed.
  static void clearDir(const std::wstring& dir);

 private:
  struct Download;

  void cancelFrom(size_t first);

  TamberixNode& node;
  TBXFileShareService& fileShare;
  std::vector<std::unique_ptr<Download>> downloads;
  bool active = false;
};
