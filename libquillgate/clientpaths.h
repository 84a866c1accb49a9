// Paths that local clients hand the node. The client interface has no
// authentication, so whatever can reach it must not make the node read,
// publish, write or delete files of its private data directory (keys, state
// files, block caches): such paths are refused, whatever links lead there.
#pragma once

#include <string>

class TamberixNode;

// False for a path the file system cannot be given as it is (a NUL or a
// character above U+00FF, which narrowing would turn into another path), and
// for one that is the node's private data directory or lies below it once
// its existing part is resolved (links followed) and the rest is normalised.
bool clientPathAllowed(const TamberixNode& node, const std::wstring& path);
// The same against a given private directory (empty: none).
bool clientPathAllowed(const std::wstring& privateDir, const std::wstring& path);
