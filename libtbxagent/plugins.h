// Plug-in libraries. A plug-in announces itself through its own static
// initialisers (classes registered with the object model, say); nothing is
// looked up in it. Since loading a library runs its code, only files that
// nobody but their owner (this user or root) can change are loaded, from
// directories nobody else can write to either.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

class TBXPluginSet {
 public:
  TBXPluginSet() = default;
  // Unloads every plug-in, the last loaded first.
  ~TBXPluginSet();
  TBXPluginSet(const TBXPluginSet&) = delete;
  TBXPluginSet& operator=(const TBXPluginSet&) = delete;

  // Loads each regular file of the directory (sub-directories are not
  // entered), in the order the listing gives. `dir` must be absolute. A
  // directory that cannot be opened is skipped silently; one that others may
  // write to is refused and logged. Each file that is refused or fails to load
  // is logged and the others still load. Returns the number loaded.
  size_t loadDirectory(const std::string& dir);
  void unloadAll();
  size_t size() const { return handles_.size(); }

 private:
  std::deque<void*> handles_;
};
