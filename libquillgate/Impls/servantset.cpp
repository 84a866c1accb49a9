/*
 * Brings back persisted objects at start-up. It walks one directory and hands each regular file,
 * opened in binary mode, to the caller's maker, as the relay control's constructor does.
 */
#include "servantset.h"

#include <ace/Log_Msg.h>
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "wtext.h"

void resurrectEach(const std::wstring& dirPath, const char* who, const char* making,
                   const std::function<void(std::istream&)>& make) {
  // The unique_ptr's deleter runs closedir on every exit path.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tbxNarrow(dirPath).c_str()), &::closedir);
  if (!dir) return;
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::wstring path = dirPath + L"/" + cast_xstring(name);
    const std::string narrow = tbxNarrow(path);
    // A subfolder, a link or a FIFO (whose open would block the start) is
    // no persisted object.
    struct stat st;
    // Unlike stat, lstat does not follow a link, so a link to a regular file is skipped too.
    if (::lstat(narrow.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ACE_DEBUG((LM_WARNING, "%C::resurect(): skipped %W (not a file)\n", who, path.c_str()));
      continue;
    }
    std::ifstream in(narrow, std::ios::binary);
    if (!in) {
      ACE_DEBUG((LM_WARNING, "%C::resurect(): skipped %W (cannot be opened)\n", who, path.c_str()));
      continue;
    }
    try {
      make(in);
      ACE_DEBUG((LM_DEBUG, "%C::resurect(): Resurected %W\n", who, path.c_str()));
    } catch (const std::exception& e) {
      // A std::exception from the maker skips only that file; any other exception leaves the loop.
      ACE_DEBUG((LM_DEBUG, "%C::%C(): Exception %C\n", who, making, e.what()));
    }
  }
}
