// Where the file-sharing pipeline and the certified-files publisher get the
// bytes of a file from, so that they can be fed from something other than the
// local disk.
#pragma once

#include <istream>
#include <memory>
#include <string>

class TBXSourceBuilder {
 public:
  // A new stream on the file at path, or null when it cannot be opened.
  virtual std::unique_ptr<std::istream> getInputStream(const std::wstring& path) = 0;

 protected:
  // Builders are used by reference and never deleted through this base.
  ~TBXSourceBuilder() = default;
};

// Reads the local file system; the path is narrowed to the low 8 bits of each
// character, as every file path of the node is.
class TBXStandardSourceBuilder final : public TBXSourceBuilder {
 public:
  std::unique_ptr<std::istream> getInputStream(const std::wstring& path) override;
};
