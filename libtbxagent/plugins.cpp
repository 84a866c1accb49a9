/*
 * Loads shared libraries from a plugin directory with dlopen and keeps their handles until
 * unloadAll or destruction closes them in reverse order. loadDirectory takes only an absolute
 * directory owned by the effective user or root and writable by neither group nor others, resolves
 * each entry with realpath and loads only regular files meeting the same ownership rule. For a
 * link whose target lies outside the plugin directory, the target's own directory must meet that
 * rule too. Refused or failing entries are logged and skipped, and the count of libraries opened
 * is returned.
 */
#include "plugins.h"

#include <ace/Log_Msg.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "logger.h"

namespace {

// Empty when code at `path` can be trusted: owned by this user or root and
// writable by nobody else.
std::string untrusted(const struct stat& st) {
  // A non-empty result names the reason for refusal and is logged as is.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  return "";
}

// The path with every link and "." or ".." resolved; empty when it does not
// exist.
std::string resolved(const std::string& path) {
  // realpath with a null buffer allocates the result, released here with free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

void refuse(const std::string& path, const std::string& why) {
  ACE_ERROR((LM_ERROR, ACE_TEXT("TBXAgent: Refused plugin %C (%C).\n"), tbxLogPrintable(path.c_str()).c_str(),
             why.c_str()));
}

}  // namespace

TBXPluginSet::~TBXPluginSet() { unloadAll(); }

size_t TBXPluginSet::loadDirectory(const std::string& dir) {
  // A relative or empty directory gives 0 without a log line.
  if (dir.empty() || dir[0] != '/') return 0;
  const std::string real = resolved(dir);
  struct stat st;
  if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  const std::string why = untrusted(st);
  if (!why.empty()) {
    refuse(dir, "directory " + why);
    return 0;
  }
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> listing(::opendir(real.c_str()));
  if (!listing) return 0;

  size_t loaded = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    // A link is judged by what it leads to, and by the directory that holds it.
    const std::string target = resolved(path);
    struct stat file;
    if (target.empty() || ::stat(target.c_str(), &file) != 0) {
      refuse(path, "cannot be read");
      continue;
    }
    if (!S_ISREG(file.st_mode)) {
      // Subdirectories are skipped without a log line; FIFOs, devices and sockets are logged.
      if (!S_ISDIR(file.st_mode)) refuse(path, "not a regular file");
      continue;
    }
    std::string fileWhy = untrusted(file);
    // Inside means starting with real plus '/': with real "/opt/p", target "/opt/px/a.so" fails
    // the test, so "/opt/px" is checked as well.
    if (fileWhy.empty() && target.compare(0, real.size() + 1, real + "/") != 0) {
      struct stat holder;
      // A target right under '/' leaves holderDir empty, so '/' itself is checked.
      const std::string holderDir = target.substr(0, target.rfind('/'));
      if (::stat(holderDir.empty() ? "/" : holderDir.c_str(), &holder) != 0) {
        fileWhy = "its directory cannot be read";
      } else if (const std::string holderWhy = untrusted(holder); !holderWhy.empty()) {
        fileWhy = "its directory is " + holderWhy;
      }
    }
    if (!fileWhy.empty()) {
      refuse(path, fileWhy);
      continue;
    }
    // RTLD_GLOBAL makes each plugin's symbols visible to libraries loaded after it.
    void* handle = ::dlopen(target.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (!handle) {
      const char* error = ::dlerror();
      ACE_ERROR((LM_ERROR, ACE_TEXT("TBXAgent: Unable to load plugin %C (error: %C).\n"),
                 tbxLogPrintable(path.c_str()).c_str(), tbxLogPrintable(error ? error : "unknown").c_str()));
      continue;
    }
    handles_.push_back(handle);
    ++loaded;
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXAgent : Loaded plugin %C.\n"), tbxLogPrintable(path.c_str()).c_str()));
  }
  return loaded;
}

void TBXPluginSet::unloadAll() {
  while (!handles_.empty()) {
    ::dlclose(handles_.back());
    handles_.pop_back();
  }
}
