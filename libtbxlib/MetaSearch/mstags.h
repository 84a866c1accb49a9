// Reading one element's value out of a metadata or info text, a run of
// "<tag>value</tag>" elements.
#pragma once

#include <string>

// The text between the first "<tag>" and the first "</tag>" of the text;
// empty when either is missing or the closing tag comes first. Tags match
// exactly (no case folding).
std::wstring tbxGetTagFromMetadataString(const std::wstring& tag, const std::wstring& metadata);
