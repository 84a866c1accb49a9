// The directory object that announces one shared file: name, metadata,
// size, the codec protecting it with the codec's state, and one Adler-32 per
// data block. Its id is the file id, so every node sharing the same content
// publishes under the same id; copies signed by other sharers merge in as
// alternate sources.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "dirobjects.h"

class TBXFileSummaryDirectoryObject : public TBXShortCutDirectoryObject {
  POM_DECLARE(TBXFileSummaryDirectoryObject)

  // Longest codec state a record may carry.
  static constexpr uint32_t kMaxCodecState = 0x4000;
  static constexpr uint32_t kAging = 3600;

  // Signature required, publishable, aging kAging, flags origin-republish |
  // expire-at-target | persistent | mergeable.
  TBXFileSummaryDirectoryObject();
  ~TBXFileSummaryDirectoryObject() override;

  // name = the part of the path after its last "/" or "\" (the whole path
  // when it has neither); fullPath is left alone.
  void setupFile(const std::wstring& path, const std::wstring& metaData, uint64_t size);

  std::wstring getName() const { return name; }
  std::wstring getMetaData() const { return metaData; }
  // Where the file lies on the sharing node; never leaves this node.
  std::wstring getFullPath() const { return fullPath; }
  void setFullPath(const std::wstring& path) { fullPath = path; }
  uint64_t getSize() const { return size; }
  std::string getCodecID() const { return codecId; }
  void setCodecID(const std::string& id) { codecId = id; }

  // The codec's state record, rewound (both positions at the start, error
  // state cleared). A write after the rewind overwrites from the start
  // without shortening the content.
  std::stringstream& getCodecParms();
  // The whole codec state as bytes, and its replacement.
  std::string getCodecState() const { return codecParms.str(); }
  void setCodecState(const std::string& bytes);

  std::vector<uint32_t> getCRCs() const { return crcs; }
  void setCRCs(std::vector<uint32_t> values) { crcs = std::move(values); }

  // The next node to ask for a data block: the server, then each alternate
  // in turn, then the server again. Alternates not refreshed within the
  // object's aging are dropped first. restart starts the round again at the
  // server. Callers hold the object's transaction lock.
  TBXOBJID getForwardee(bool restart);

  // The value of one metadata element ("<tag>value</tag>").
  std::wstring getTagFromMetadataString(const std::wstring& tag) const;

  // The short-cut record, then name, metadata, size (u64), codec id, u32
  // codec-state length and bytes, u32 checksum count and the checksums. A
  // codec state above kMaxCodecState or more than 5000 checksums throw
  // std::runtime_error on reading.
  TBXStream& serial(TBXStream& s) override;
  using TBXShortCutDirectoryObject::serial;
  // The short-cut bytes, the codec id, the codec state, the name in UTF-8,
  // each checksum (4 bytes big-endian) and the size (8 bytes big-endian).
  // Metadata, alternates and the local fields are not signed.
  void buildSignature(std::string& out) const override;
  // The base checks, then the server id must be the SHA-1 of the carried
  // key: only the serving node itself can publish a summary naming it.
  void validate() override;
  // Eight spaces, the name in UTF-8, " (", the size, " bytes)" and a line end.
  void dump(std::ostream& os) const override;
  uint32_t getSizeOnWire() const override;

 private:
  std::wstring name;
  std::wstring metaData;
  std::wstring fullPath;
  uint64_t size = 0;
  std::string codecId;
  std::stringstream codecParms;
  std::vector<uint32_t> crcs;
  TBXOBJID forwardee;
};
