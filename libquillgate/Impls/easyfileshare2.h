// Root object "EasyFileShare2": local clients start, pause, resume, cancel
// and list the node's downloads, list the files of a published folder, share
// single files and keep the table of shared directories.
//
// The download queue lives in the file-sharing service and also holds
// downloads that other parts of the node started (restored downloads, the
// certified update): this servant cancels and deletes only the sinks it made
// itself, and reads and deletes them under one lock, so that a client's
// cancel never frees a sink another thread is reading.
//
// The interface has no authentication: paths inside the node's private data
// directory are refused.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "FileShare/fssink.h"
#include "KorvantelEasy.h"
#include "upcallgate.h"

class TamberixNode;
class TBXFileShareService;

class EasyFileShare2 : public virtual Gated<POA_KorvantelEasy::EasyFileShare2> {
 public:
  EasyFileShare2(TamberixNode& node, TBXFileShareService& service) : node_(node), service_(service) {}
  // Cancels every download this servant started and deletes its sink; one
  // being reconstructed is left to finish, its sink kept.
  ~EasyFileShare2() override;
  EasyFileShare2(const EasyFileShare2&) = delete;
  EasyFileShare2& operator=(const EasyFileShare2&) = delete;

  // One record per queued download, whoever started it.
  KorvantelEasy::EasyFileShare2::Downloads* getCurrentDownloads() override;
  // True when the service queued the download (also when the file's summary
  // cannot be found: the download is then listed as not found). False for
  // the null id, a file already queued, a download that cannot start, and
  // a path inside the private data directory.
  CORBA::Boolean getFile(const KorvantelEasy::TBXOBJID fileId, CORBA::UShort blockTimeout,
                         const CORBA::WChar* finalName, const CORBA::WChar* blockStoreDir) override;
  // False only while the download is still queued afterwards: one being
  // reconstructed, or one this servant did not start (left alone). With
  // purgeTemp the temporary file and the received blocks go, and the final
  // file too when this download put it there.
  CORBA::Boolean cancel(const KorvantelEasy::TBXOBJID fileId, CORBA::Boolean purgeTemp) override;
  CORBA::Boolean pause(const KorvantelEasy::TBXOBJID fileId) override;
  CORBA::Boolean unpause(const KorvantelEasy::TBXOBJID fileId) override;
  // The files of the folder object, fetched for up to 15 s; empty when it
  // cannot be fetched or is not a folder.
  KorvantelEasy::EasyFileShare2::FilesFolder* getFilesFromFolder(const KorvantelEasy::TBXOBJID folderId) override;
  CORBA::Boolean shareFile(const CORBA::WChar* path) override;
  CORBA::Boolean shareDir(const CORBA::WChar* path, CORBA::Boolean recursive) override;
  void removeSharedDir(const CORBA::WChar* path) override;
  KorvantelEasy::EasyFileShare2::SharedDirs* getSharedDirs() override;
  void clearSharedDirs() override;

  static constexpr unsigned kFetchSeconds = 15;

 private:
  TamberixNode& node_;
  TBXFileShareService& service_;
  // The sinks of the downloads this servant started, by address.
  std::mutex sinksLock_;
  std::unordered_map<TBXFSSink*, std::unique_ptr<TBXFSSink>> sinks_;
};

// A view of one download sink, which it owns. Nothing in the plug-in makes
// one; whoever does hands it exactly one sink.
class EasyFileSink : public virtual Gated<POA_KorvantelEasy::EasyFileSink> {
 public:
  explicit EasyFileSink(std::unique_ptr<TBXFSSink> sink);
  ~EasyFileSink() override;

  KorvantelEasy::EasyFileSink::StatusType getStatus() override;
  CORBA::Float getPercentComplete() override;
  CORBA::Boolean ended() override;
  CORBA::ULongLong getSize() override;
  CORBA::WChar* getName() override;
  CORBA::WChar* getMetaData() override;

 private:
  std::unique_ptr<TBXFSSink> sink_;
};
