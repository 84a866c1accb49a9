// The directory object that announces one shared folder: its files (summary
// id and name), its name, total size and a metadata text summing up its
// files' metadata. Its id is the XOR of its member ids over 20 bytes of 0xFF,
// so the same files give the same folder id whatever their names, their
// order or the node sharing them, and a receiver can check the file set
// against the id. Only the base part and the owner are signed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "dirobjects.h"

class TBXObjectStore;

class TBXFileFolderDirectoryObject : public TBXOwnedDirectoryObject {
  POM_DECLARE(TBXFileFolderDirectoryObject)

  using FileSet = std::unordered_map<TBXOBJID, std::wstring>;

  static constexpr uint32_t kAging = 3600;
  // Fewest files a folder object announces.
  static constexpr size_t kMinFiles = 2;

  // An empty folder (Null id) for a record to be read into.
  TBXFileFolderDirectoryObject();
  // A folder of these files. name = the part of the path after its last "/"
  // or "\" (the whole path when it has neither); the metadata is summed up
  // from the members' summaries found in the store. Fewer than kMinFiles
  // members throw std::runtime_error. Owner and republish mark are the
  // creator's to set.
  TBXFileFolderDirectoryObject(const FileSet& files, uint64_t totalSize, const std::wstring& path,
                               TBXObjectStore& store);
  ~TBXFileFolderDirectoryObject() override;

  const FileSet& getFileSet() const { return fileSet; }
  std::wstring getName() const { return name; }
  std::wstring getMetaData() const { return metaData; }
  uint64_t getSize() const { return size; }

  // The folder id of a set of file ids.
  static TBXOBJID idOf(const FileSet& files);

  // Appends to the metadata, in this order and each at most once: the
  // artist, album id, audio and video bit rate that at least 3/5 of the
  // members share (a value met on k summaries counts k - 1), then the sum of
  // the members' running times when it is not 0. Members whose summary is
  // not in the store count in the 3/5 all the same.
  void createMetadata(TBXObjectStore& store);

  // The owned record, then name, metadata, size (u64), u32 member count and
  // each member's id (20 bytes) and name, written in ascending id order. Reading more than 5000 members
  // throws std::runtime_error; a repeated id keeps its first name.
  TBXStream& serial(TBXStream& s) override;
  using TBXOwnedDirectoryObject::serial;
  // The base checks, then the id must be the one of the file set.
  void validate() override;
  uint32_t getSizeOnWire() const override;

 private:
  void defaultSetup();

  FileSet fileSet;
  std::wstring name;
  std::wstring metaData;
  uint64_t size = 0;
};
