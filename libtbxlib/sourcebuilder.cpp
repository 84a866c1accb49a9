/*
 * Opens a local file for binary reading, with the wide path narrowed by tbxNarrow, and returns
 * null instead of a stream that failed to open.
 */
#include "sourcebuilder.h"

#include <fstream>

#include "wtext.h"

std::unique_ptr<std::istream> TBXStandardSourceBuilder::getInputStream(const std::wstring& path) {
  auto stream = std::make_unique<std::ifstream>(tbxNarrow(path), std::ios::in | std::ios::binary);
  if (!stream->is_open()) return nullptr;
  return stream;
}
