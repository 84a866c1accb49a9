// Metadata-extracter plug-ins: objects that read a shared file and return
// searchable text for its summary ("<tag>value</tag>" elements, by custom).
//
// A plug-in library derives from TBXMetadataExtracter, declares its class
// under kDirectory (POM_IMPLEMENT(Class, "/tamberix/plugins/metaextracters",
// new)) and registers each instance it offers with pomSetShortName; it
// unregisters them (an empty short name) before it is unloaded. The hashing
// task asks every registered plug-in, in registration order, about each
// file it shares.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "pom.h"

class TBXMetadataExtracter : public pomCoreObject {
 public:
  static constexpr const char* kDirectory = "/tamberix/plugins/metaextracters";

  // path: the file as it was shared; content: a fresh stream on it, or null
  // when none could be opened; extension: the text after the path's last
  // ".", in lower case (A-Z only). The answer is appended to the file's
  // metadata unchanged. May throw: the caller logs the failure and goes on
  // with the next plug-in.
  virtual std::wstring extractMetadata(const std::wstring& path, std::istream* content,
                                       const std::wstring& extension) = 0;
};

// Every registered plug-in's text about one file, concatenated in
// registration order. `openContent` gives each plug-in its own stream (null
// allowed). A registered object that is no TBXMetadataExtracter is passed
// over; a plug-in that throws is logged and contributes nothing.
std::wstring tbxExtractMetadata(const std::wstring& path, const std::wstring& extension,
                                const std::function<std::unique_ptr<std::istream>()>& openContent);
