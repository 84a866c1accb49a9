/*
 * Builds the two listings of the EasyFileSystem root object, the single root and the
 * sub-directories of one path a client names, each returned as a new CORBA sequence of wide texts.
 * getDirs first refuses a path that clientPathAllowed rejects for the private directory, then
 * reads the directory's entries, skips "." and "..", and stats each entry's full path so that only
 * directories are kept.
 */
#include "Impls/easyfilesystem.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientpaths.h"
#include "corbatext.h"
#include "wtext.h"

using Data = KorvantelEasy::EasyFileSystem::data;

namespace {

// While the sequence is being filled, the unique_ptr frees it if a conversion throws; once
// released, the caller owns it.
Data* toData(const std::vector<std::wstring>& names) {
  auto out = std::make_unique<Data>();
  out->length(static_cast<CORBA::ULong>(names.size()));
  for (CORBA::ULong i = 0; i < names.size(); ++i) (*out)[i] = toCorbaWString(names[i]);
  return out.release();
}

}  // namespace

Data* EasyFileSystem::getRoots() { return toData({L"/"}); }

Data* EasyFileSystem::getDirs(const CORBA::WChar* path) {
  const std::wstring base = fromCorbaWString(path);
  std::vector<std::wstring> names;
  // A refused path answers the same empty sequence as one that cannot be opened.
  if (!clientPathAllowed(privateDir_, base)) return toData(names);
  // closedir runs on every way out once the directory is open; a failed opendir leaves a null
  // pointer, on which the deleter is not called.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tbxNarrow(base).c_str()), &closedir);
  if (!dir) return toData(names);
  while (const dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::wstring name = tbxWidenName(entry->d_name);
    struct stat st;
    // stat follows links: a link to a directory is listed. Only real
    // directories count, not sockets or devices.
    if (stat(tbxNarrow(base + L"/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
  }
  return toData(names);
}
