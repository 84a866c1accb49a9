// Reading a file to be shared, once: one checksum word per 256 KiB piece
// (its Adler-32, most significant byte first in memory) and the SHA-1 of the
// whole content, which is the file id.
//
// Paths reach the file system narrowed to the low 8 bits of each character,
// so a path holding a character above U+00FF or a NUL is refused rather than
// opened as some other file. A file whose real location (symbolic links
// resolved) lies inside the node's private data directory is refused too:
// keys and state files are never published, whatever link leads to them.
// A file to be shared that holds a private key in the clear (keyscan.h) is
// refused once it has been read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "objid.h"

struct TBXFileHash {
  static constexpr uint32_t kPieceSize = 0x40000;

  enum class Status {
    ok,
    badPath,      // a character the file system cannot be given
    privateFile,  // inside the private data directory
    cannotOpen,
    notRegular,   // a directory, device, pipe, ...
    readError,    // failed part-way: nothing of it may be published
    cancelled,
    empty,
    privateKey,   // holds a private key in the clear
  };

  Status status = Status::cannotOpen;
  // Null unless the file was read to its end.
  TBXOBJID id = TBXOBJID::Null;
  uint64_t size = 0;
  std::vector<uint32_t> crcs;
  // Where the file really lies (links resolved): later readers open this, so
  // that they read the file that was checked and hashed.
  std::string canonicalPath;

  bool ok() const { return status == Status::ok; }
  static const char* statusText(Status status);
};

// Whether a file holding a private key in the clear is hashed (a file to be
// checked) or refused (a file to be shared).
enum class TBXKeyFiles { hashed, refused };

// Hashes the file at `path`. `privateDir` (empty: no such directory) is the
// directory whose files are refused; `cancelled` is asked between pieces and
// ends the work with Status::cancelled when it answers true.
TBXFileHash tbxHashFile(const std::wstring& path, const std::wstring& privateDir,
                        const std::function<bool()>& cancelled = {}, TBXKeyFiles keys = TBXKeyFiles::hashed);

// Reads the file at `path` once, in pieces, for a private key in the clear
// only, without hashing it: Status::privateKey when it holds one, ok when it
// does not, otherwise why it could not be read (as tbxHashFile says it;
// cancelled when `cancelled` answers true between pieces).
TBXFileHash::Status tbxScanForKey(const std::wstring& path, const std::wstring& privateDir,
                                  const std::function<bool()>& cancelled = {});

// Fills a buffer of n bytes unless the content ends first; answers how many
// bytes it gave (fewer than n only at the end), or -1 on a read error.
using TBXPieceReader = std::function<long(uint8_t* buffer, size_t n)>;
// The checksums and id of what `read` gives, piece by piece: the work of
// tbxHashFile once the file is open. A read error or a cancellation leaves
// the id Null, whatever was read before; so does a private key when `keys`
// refuses them (Status::privateKey).
TBXFileHash tbxHashPieces(const TBXPieceReader& read, const std::function<bool()>& cancelled = {},
                          TBXKeyFiles keys = TBXKeyFiles::hashed);

// True when `path` is `dir` itself or lies below it. Both must be canonical
// (absolute, links resolved, no "." or ".." components); the comparison is
// by whole components, so "/data2/x" is not inside "/data".
bool tbxPathIsInside(const std::string& path, const std::string& dir);

// The narrow name the file system is given for `path`: the low 8 bits of
// each character. False for an empty path and for one holding a NUL or a
// character above U+00FF, which would name some other file.
bool tbxNarrowPath(const std::wstring& path, std::string& out);

// Whether what `path` names (links resolved) lies in `privateDir` or below.
// False when either cannot be resolved: a directory that does not exist
// holds nothing to protect.
bool tbxIsInPrivateDir(const std::wstring& path, const std::wstring& privateDir);
