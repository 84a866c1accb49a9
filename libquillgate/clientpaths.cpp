#include "clientpaths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "FileShare/filehash.h"
#include "options.h"
#include "tamberixnode.h"

namespace {

// Where a path really lies: each existing component resolved as the system
// resolves it (links followed, also links whose target does not exist yet,
// which opening for writing would create), ".." taken after resolving, and
// the part that does not exist kept as written. Empty when it cannot be
// told (a loop of links, an unreadable link).
std::string resolved(const std::string& path) {
  std::string pending = path;
  if (pending.empty() || pending[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return {};
    pending = std::string(cwd) + "/" + pending;
  }
  for (int links = 0; links <= 40; ++links) {
    std::vector<std::string> parts;
    std::istringstream in(pending);
    for (std::string part; std::getline(in, part, '/');)
      if (!part.empty() && part != ".") parts.push_back(part);
    std::string current;  // resolved so far, "" standing for "/"
    bool existing = true;
    bool restarted = false;
    for (size_t i = 0; i < parts.size() && !restarted; ++i) {
      if (parts[i] == "..") {
        current.erase(current.empty() ? 0 : current.rfind('/'));
        continue;
      }
      const std::string candidate = current + "/" + parts[i];
      struct stat st;
      if (!existing || ::lstat(candidate.c_str(), &st) != 0) {
        existing = false;
        current = candidate;
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        current = candidate;
        continue;
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlink(candidate.c_str(), target, sizeof target - 1);
      if (n <= 0) return {};
      std::string rest;
      for (size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
      const std::string link(target, size_t(n));
      pending = (link[0] == '/' ? link : current + "/" + link) + rest;
      restarted = true;
    }
    if (!restarted) return current.empty() ? "/" : current;
  }
  return {};
}

}  // namespace

bool clientPathAllowed(const std::wstring& privateDir, const std::wstring& path) {
  // An empty path stands for the working directory, as opening it would.
  std::string narrow;
  if (!path.empty() && !tbxNarrowPath(path, narrow)) return false;
  std::string dir;
  if (!tbxNarrowPath(privateDir, dir)) return true;
  const std::string where = resolved(narrow.empty() ? "." : narrow);
  const std::string privateWhere = resolved(dir);
  if (where.empty()) return false;
  if (privateWhere.empty()) return true;
  return !tbxPathIsInside(where, privateWhere);
}

bool clientPathAllowed(const TamberixNode& node, const std::wstring& path) {
  return clientPathAllowed(node.getOptions().privateDataDir, path);
}
