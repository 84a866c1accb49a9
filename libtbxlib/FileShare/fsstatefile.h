// The records of the file-sharing state files, as bytes. All three files are
// raw records, not CDR: integers little-endian, no padding, and each path a
// 32-bit byte length followed by its characters as 4-byte little-endian
// units, no terminator.
//
//   "fs_shared_dirs2.state": records {length, path, 1 byte recursive}.
//   "fs_shared_files.state": the word 2, then {length, path, 20-byte id,
//                            u32 modification time}.
//   "fs.state":              the word 0, then {20-byte id, u32 block time-out,
//                            u32 retry delay, length, final name}.
//
// Readers keep every whole record before the first that is cut short or
// whose length runs past the end of the file, and stop there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "objid.h"

struct TBXSharedDirRecord {
  std::wstring path;
  bool recursive = false;
};

struct TBXSharedFileRecord {
  std::wstring path;
  TBXOBJID fileId;
  uint32_t fileTime = 0;
};

struct TBXPersistedDownloadRecord {
  TBXOBJID fileId;
  uint32_t blockTimeout = 0;
  uint32_t retryDelay = 0;
  std::wstring finalName;
};

namespace tbxfsstate {

inline constexpr char kSharedDirsFile[] = "fs_shared_dirs2.state";
inline constexpr char kSharedFilesFile[] = "fs_shared_files.state";
inline constexpr char kDownloadsFile[] = "fs.state";
inline constexpr uint32_t kSharedFilesVersion = 2;
inline constexpr uint32_t kDownloadsVersion = 0;

std::string encodeSharedDirs(const std::vector<TBXSharedDirRecord>& records);
// Writes every record given: leaving out incomplete entries is the caller's.
std::string encodeSharedFiles(const std::vector<TBXSharedFileRecord>& records);
std::string encodeDownloads(const std::vector<TBXPersistedDownloadRecord>& records);

// Records with an empty path are dropped; reading goes on after them.
std::vector<TBXSharedDirRecord> decodeSharedDirs(const uint8_t* bytes, size_t n);
// False, with nothing read, when the file does not start with version 2 (a
// missing or empty file included).
bool decodeSharedFiles(const uint8_t* bytes, size_t n, std::vector<TBXSharedFileRecord>& out);
// False, with nothing read, unless the file starts with version 0. A name
// ends at its first NUL character; a record left without a name is dropped.
bool decodeDownloads(const uint8_t* bytes, size_t n, std::vector<TBXPersistedDownloadRecord>& out);

}  // namespace tbxfsstate
