// Download sinks: where one download's data goes.
//
// TBXFSSink is the interface the file-sharing service, the client interface
// and the certified-files downloader share; TBXFSFileSink receives the file
// into a temporary file beside its final name, keeps the received redundancy
// blocks and the decoder's progress record in a block store of its own, and
// renames the temporary file to the final name when the download finishes.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>

#include "FileShare/fsbstore.h"
#include "objid.h"

class TBXFSSink {
 public:
  // Carried as 32-bit values; the client interface returns these numbers.
  enum StatusType : int32_t {
    SINK_FINISHED = 0,        // complete under the final name
    SINK_FAILED = 1,          // no block left to try
    SINK_RECONSTRUCTING = 2,  // decoded; the decoder task finishes the file
    SINK_DOWNLOADING = 3,
    SINK_NOT_FOUND = 4,       // the file summary object could not be fetched
    SINK_CANCELLED = 5,
    SINK_START_ERROR = 6,
    SINK_DECODE_ERROR = 7,
    SINK_ERROR = 8,           // the final file could not be put in place
    SINK_QUEUED = 9,
    SINK_PAUSED = 10,
  };

  virtual ~TBXFSSink() = default;

  TBXOBJID getID() const { return fileId; }
  StatusType getStatus() const { return StatusType(status.load()); }

  virtual void setStatus(StatusType s) { status.store(s); }
  // Prepares the sink for a file of `size` bytes; false when it cannot.
  virtual bool start(uint64_t size, const std::wstring& name, const std::wstring& metaData,
                     const TBXOBJID& fileId) = 0;
  virtual void end() {}
  virtual void reset() {}
  virtual void purgeTmp() {}
  virtual bool ended() { return true; }
  virtual bool good() { return false; }
  virtual float getPercentComplete() { return 0; }
  // Bytes of data blocks already in the file, as the service counts them.
  virtual void setSizeOffset(int64_t amount) = 0;
  virtual int64_t getSizeOffset() const = 0;
  // The path of the file that receives the data.
  virtual std::wstring getName() const = 0;
  virtual TBXFSGenericBlockStore* getBlockStore() = 0;
  virtual std::ostream* getOutputStream() { return nullptr; }
  virtual uint64_t getSize() const = 0;
  // What the file summary publishes: the file's name and metadata.
  virtual std::wstring getTbxName() const = 0;
  virtual std::wstring getTbxMetaData() const = 0;

 protected:
  // Written by the service, the decoder task and the timer, read by clients.
  std::atomic<int32_t> status{SINK_CANCELLED};
  TBXOBJID fileId;
};

class TBXFSFileSink : public TBXFSSink {
 public:
  static constexpr const wchar_t* kTmpSuffix = L".TamberixTmpDl";

  // The block store lives in blockStoreDir (created by start). The sink
  // starts cancelled; nothing is touched on disk until start.
  TBXFSFileSink(const std::wstring& finalName, const std::wstring& blockStoreDir);
  // Closes the temporary file; every file stays on disk.
  ~TBXFSFileSink() override;
  TBXFSFileSink(const TBXFSFileSink&) = delete;
  TBXFSFileSink& operator=(const TBXFSFileSink&) = delete;

  std::wstring getFinalName() const { return finalName; }

  // Finishing (the first change to SINK_FINISHED) closes the temporary file
  // and renames it over the final name in one step; when the rename fails
  // the status becomes SINK_ERROR and the data stay under the temporary name.
  void setStatus(StatusType s) override;
  // A final file that already has `size` bytes finishes the sink at once
  // (nothing stored, no file touched). Otherwise the block store and the
  // temporary file (opened for appending) are made ready; false when either
  // is not.
  bool start(uint64_t size, const std::wstring& name, const std::wstring& metaData,
             const TBXOBJID& fileId) override;
  void end() override;
  // Ends the sink and deletes the temporary file, and the final file only
  // when this download put it there: a file the user had under that name is
  // never lost to a failed download.
  void reset() override;
  // Deletes the block store's files.
  void purgeTmp() override;
  bool ended() override { return endedFlag; }
  // The temporary file's stream has no error and the block store is usable.
  bool good() override;
  // 100 when finished; otherwise the bytes held over 1.3 times the size (the
  // redundancy blocks count too); 0 before a size is known.
  float getPercentComplete() override;
  void setSizeOffset(int64_t amount) override { sizeOffset.store(amount); }
  int64_t getSizeOffset() const override { return sizeOffset.load(); }
  std::wstring getName() const override { return tmpName; }
  TBXFSGenericBlockStore* getBlockStore() override { return &blockStore; }
  std::ostream* getOutputStream() override { return &out; }
  uint64_t getSize() const override { return size; }
  std::wstring getTbxName() const override { return tbxName; }
  std::wstring getTbxMetaData() const override { return tbxMetaData; }

 private:
  void closeStream();

  std::ofstream out;
  TBXFSBlockStore blockStore;
  uint64_t size = 0;
  std::wstring tbxName;
  std::wstring tbxMetaData;
  std::wstring finalName;
  std::wstring tmpName;
  // Read by pollers on other threads while a worker ends the sink.
  std::atomic<bool> endedFlag{false};
  std::atomic<int64_t> sizeOffset{0};
  // The final file is the one this download renamed into place.
  bool madeFinal = false;
};
