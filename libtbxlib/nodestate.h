// The node state file "core.state": the two speed limits, the node and
// object blacklists and the BIDIR flag, kept across restarts. A little-endian
// CDR record from offset 0: version (u32), upload and download limits (f32,
// kbit/s, 0 = unlimited), the node blacklist and the object blacklist (u32
// count, then 20 raw bytes per id in ascending byte order), and, from version
// 1, the BIDIR flag as one byte.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "objid.h"

struct TBXNodeState {
  // The version written; 0 and 1 are read.
  static constexpr uint32_t kVersion = 1;
  // The reader reads at most this many bytes.
  static constexpr size_t kMaxBytes = 0x80000;
  // Ids a blacklist may hold: a reader refuses more.
  static constexpr size_t kMaxIds = 5000;

  uint32_t version = kVersion;
  float uploadLimit = 0;
  float downloadLimit = 0;
  std::set<TBXOBJID> nodeBlacklist;
  std::set<TBXOBJID> objectBlacklist;
  bool bidirMode = false;

  // The record at kVersion. A blacklist longer than kMaxIds keeps its first
  // kMaxIds ids, so that what is written can always be read back.
  std::string encode() const;
  // Reads a record of any version (the caller decides what to do with one it
  // does not know). A blacklist of more than kMaxIds ids throws
  // std::runtime_error "TBXStream::serialSTLiterator() Map too big !"; bytes
  // that end before the record does throw std::runtime_error.
  static TBXNodeState decode(const std::string& bytes);
};
