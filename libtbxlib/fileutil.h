// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Replaces the file at `path` with the n bytes at `data` so that a crash at any
// moment leaves either the old file or the new one, never a mix: the bytes go
// to path + ".tmp" in the same directory (created with `mode`, less the umask),
// are flushed to disk, renamed over `path`, and the directory is flushed.
// On failure the temporary file is removed, the old file stays whole, the
// reason is logged and errno tells it; the result is then false.
bool tbxWriteFileAtomic(const std::string& path, const void* data, size_t n, mode_t mode);

inline bool tbxWriteFileAtomic(const std::string& path, const std::string& bytes, mode_t mode) {
  return tbxWriteFileAtomic(path, bytes.data(), bytes.size(), mode);
}

// Reads the whole file into `out`. False (with errno set, `out` emptied) when
// it cannot be opened or read, or when it holds more than maxBytes (EFBIG).
bool tbxReadFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes);
