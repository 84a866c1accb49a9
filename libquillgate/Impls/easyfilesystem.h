// Root object "EasyFileSystem": browses the machine's directory tree one
// directory at a time. Paths and names map byte for character (the low 8
// bits of each character of a path; each byte of a name), so a name handed
// back and put into a path reaches the same entry whatever its encoding.
#pragma once

#include <string>

#include "KorvantelEasy.h"
#include "upcallgate.h"

class EasyFileSystem : public virtual Gated<POA_KorvantelEasy::EasyFileSystem> {
 public:
  // `privateDir`: the node's private data directory, never listed (empty:
  // none).
  explicit EasyFileSystem(std::wstring privateDir = {}) : privateDir_(std::move(privateDir)) {}

  // Always the one root "/".
  KorvantelEasy::EasyFileSystem::data* getRoots() override;
  // The names of path's sub-directories (links to directories included), in
  // the order the system lists them; empty when path cannot be listed or is
  // one a client may not name (clientPathAllowed).
  KorvantelEasy::EasyFileSystem::data* getDirs(const CORBA::WChar* path) override;

 private:
  std::wstring privateDir_;
};
