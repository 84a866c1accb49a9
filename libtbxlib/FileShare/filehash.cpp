#include "FileShare/filehash.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include <cryptopp/sha.h>

#include "FileShare/filemap.h"
#include "FileShare/fscodec.h"
#include "FileShare/keyscan.h"

bool tbxNarrowPath(const std::wstring& path, std::string& out) {
  out.clear();
  out.reserve(path.size());
  for (wchar_t c : path) {
    const auto code = static_cast<uint32_t>(c);
    if (code == 0 || code > 0xFF) return false;
    out.push_back(static_cast<char>(code));
  }
  return !out.empty();
}

namespace {

std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The path of what the descriptor has open. Asking the kernel about the
// descriptor, rather than resolving the name again, leaves no moment in
// which a link could be swapped between the check and the read.
std::string canonicalOf(int fd, const std::string& openedAs) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n > 0 && link[0] == '/') return std::string(link, size_t(n));
  return canonical(openedAs);
}

// Fills the buffer unless the file ends first: pieces must be whole for the
// checksums to match those a downloader computes. -1 on a read error.
ssize_t readPiece(int fd, uint8_t* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

}  // namespace

const char* TBXFileHash::statusText(Status status) {
  switch (status) {
    case Status::ok: return "hashed";
    case Status::badPath: return "path not representable on the file system";
    case Status::privateFile: return "inside the private data directory";
    case Status::cannotOpen: return "cannot be opened";
    case Status::notRegular: return "not a regular file";
    case Status::readError: return "read error";
    case Status::cancelled: return "cancelled";
    case Status::empty: return "empty";
    case Status::privateKey: return "holds a private key in the clear";
  }
  return "unknown";
}

bool tbxPathIsInside(const std::string& path, const std::string& dir) {
  if (dir.empty() || path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  if (path.size() == dir.size()) return true;
  return dir.back() == '/' || path[dir.size()] == '/';
}

namespace {

// Opens a regular file outside the private data directory for reading;
// otherwise a closed descriptor and the reason in result's status. Sets
// result's canonicalPath.
TBXUniqueFd openToRead(const std::wstring& path, const std::wstring& privateDir, TBXFileHash& result) {
  std::string narrow;
  if (!tbxNarrowPath(path, narrow)) {
    result.status = TBXFileHash::Status::badPath;
    return TBXUniqueFd();
  }
  // Not blocking on open: a named pipe among shared files would otherwise
  // hold the task until someone writes to it.
  TBXUniqueFd file(::open(narrow.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return file;
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    result.status = TBXFileHash::Status::notRegular;
    return TBXUniqueFd();
  }
  result.canonicalPath = canonicalOf(file.get(), narrow);
  std::string privateNarrow;
  if (!privateDir.empty() && tbxNarrowPath(privateDir, privateNarrow)) {
    // A directory that does not exist holds nothing to protect.
    const std::string secret = canonical(privateNarrow);
    if (result.canonicalPath.empty() || tbxPathIsInside(result.canonicalPath, secret)) {
      result.status = TBXFileHash::Status::privateFile;
      return TBXUniqueFd();
    }
  }
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return file;
}

TBXPieceReader readerOf(int fd) {
  return [fd](uint8_t* buffer, size_t n) { return long(readPiece(fd, buffer, n)); };
}

// Hands `piece` each piece that `read` gives, in order, until the content
// ends: ok, readError or cancelled, with the bytes read in `size`.
TBXFileHash::Status readPieces(const TBXPieceReader& read, const std::function<bool()>& cancelled,
                               const std::function<void(const uint8_t*, size_t)>& piece, uint64_t& size) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[TBXFileHash::kPieceSize]);
  for (;;) {
    if (cancelled && cancelled()) return TBXFileHash::Status::cancelled;
    const long n = read(buffer.get(), TBXFileHash::kPieceSize);
    if (n < 0 || size_t(n) > TBXFileHash::kPieceSize) return TBXFileHash::Status::readError;
    if (n == 0) break;
    piece(buffer.get(), size_t(n));
    size += uint64_t(n);
    if (size_t(n) < TBXFileHash::kPieceSize) break;
  }
  return TBXFileHash::Status::ok;
}

}  // namespace

TBXFileHash tbxHashFile(const std::wstring& path, const std::wstring& privateDir,
                        const std::function<bool()>& cancelled, TBXKeyFiles keys) {
  TBXFileHash result;
  const TBXUniqueFd file = openToRead(path, privateDir, result);
  if (!file) return result;
  TBXFileHash hashed = tbxHashPieces(readerOf(file.get()), cancelled, keys);
  hashed.canonicalPath = std::move(result.canonicalPath);
  return hashed;
}

TBXFileHash::Status tbxScanForKey(const std::wstring& path, const std::wstring& privateDir,
                                  const std::function<bool()>& cancelled) {
  TBXFileHash result;
  const TBXUniqueFd file = openToRead(path, privateDir, result);
  if (!file) return result.status;
  TBXPrivateKeyScan keyScan;
  const TBXFileHash::Status read = readPieces(
      readerOf(file.get()), cancelled, [&keyScan](const uint8_t* data, size_t n) { keyScan.feed(data, n); },
      result.size);
  if (read != TBXFileHash::Status::ok) return read;
  return keyScan.found() ? TBXFileHash::Status::privateKey : TBXFileHash::Status::ok;
}

TBXFileHash tbxHashPieces(const TBXPieceReader& read, const std::function<bool()>& cancelled,
                          TBXKeyFiles keys) {
  TBXFileHash result;
  CryptoPP::SHA1 sha;
  std::optional<TBXPrivateKeyScan> keyScan;
  if (keys == TBXKeyFiles::refused) keyScan.emplace();
  result.status = readPieces(
      read, cancelled,
      [&](const uint8_t* data, size_t n) {
        result.crcs.push_back(TBXLDPCFileShareCodec::crcWord(data, n));
        sha.Update(data, n);
        if (keyScan) keyScan->feed(data, n);
      },
      result.size);
  if (result.status != TBXFileHash::Status::ok) return result;
  if (result.size == 0) {
    result.status = TBXFileHash::Status::empty;
    return result;
  }
  if (keyScan && keyScan->found()) {
    result.status = TBXFileHash::Status::privateKey;
    return result;
  }
  sha.Final(result.id.data());
  return result;
}

bool tbxIsInPrivateDir(const std::wstring& path, const std::wstring& privateDir) {
  std::string narrow, privateNarrow;
  if (privateDir.empty() || !tbxNarrowPath(privateDir, privateNarrow)) return false;
  const std::string secret = canonical(privateNarrow);
  if (secret.empty() || !tbxNarrowPath(path, narrow)) return false;
  const std::string real = canonical(narrow);
  return !real.empty() && tbxPathIsInside(real, secret);
}
