/*
 * Collects searchable text for one shared file by asking each object the name server lists under
 * the extracter directory, in iteration order, and concatenating the answers. Each plug-in gets
 * its own stream from openContent, so none inherits another's read position. An entry that is no
 * extracter is logged and skipped, and an exception from a plug-in is logged and leaves its text
 * out.
 */
#include "FileShare/metaextracter.h"

#include <ace/Log_Msg.h>

#include <exception>

namespace {

const char* classOf(const pomCoreObject& object) {
  const pomClassInfo* info = object.pomGetRuntimeClass();
  // Falls back to "?" so the log line never formats a null class name.
  return info && info->className ? info->className : "?";
}

}  // namespace

std::wstring tbxExtractMetadata(const std::wstring& path, const std::wstring& extension,
                                const std::function<std::unique_ptr<std::istream>()>& openContent) {
  std::wstring metadata;
  pomNameServer* names = nullptr;
  // Without a name server the answer is an empty string, not an error.
  if (pomGetNameServer(&names) != 0 || !names) return metadata;
  pomCoreObject* object = nullptr;
  for (unsigned i = 0; names->IterateObjectsDirectory(i, TBXMetadataExtracter::kDirectory, object) == 0; ++i) {
    auto* plugin = dynamic_cast<TBXMetadataExtracter*>(object);
    if (!plugin) {
      ACE_DEBUG((LM_WARNING, ACE_TEXT("TBXMetadataExtracter: %C registered as a plug-in is no extracter; skipped.\n"),
                 classOf(*object)));
      continue;
    }
    // Called once per plug-in so each reads from a fresh stream; a null function or a null return
    // hands the plug-in null content.
    std::unique_ptr<std::istream> content = openContent ? openContent() : nullptr;
    try {
      metadata += plugin->extractMetadata(path, content.get(), extension);
    } catch (const std::exception& e) {
      ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXMetadataExtracter: plug-in %C failed on %W (%C); skipped.\n"),
                 classOf(*plugin), path.c_str(), e.what()));
    } catch (...) {
      ACE_DEBUG((LM_ERROR, ACE_TEXT("TBXMetadataExtracter: plug-in %C failed on %W; skipped.\n"),
                 classOf(*plugin), path.c_str()));
    }
  }
  return metadata;
}
