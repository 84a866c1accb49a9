// A running, joined node over TLS on 127.0.0.1 that handles its messages,
// with the file-sharing service on it (no start delays), for tests that move
// files between real nodes.
#pragma once

#include <cstdint>
#include <memory>

#include "FileShare/fileshare.h"
#include "objid.h"
#include "sourcebuilder.h"
#include "support/nodes.h"

namespace tbxtest {

struct SharingNode {
  static constexpr uint64_t kCache = 209715200;  // 200 MiB

  // variant: which 4096-bit key fixture (distinct node ids), as NodeSetup.
  explicit SharingNode(unsigned variant);
  ~SharingNode();

  TBXOBJID id() const;
  uint16_t port() const;

  NodeSetup setup;
  TBXStandardSourceBuilder builder;
  std::unique_ptr<TamberixNode> node;
  std::unique_ptr<TBXFileShareService> service;
};

// Makes each node a live hop of the other; false when either refuses.
bool linkNodes(SharingNode& a, SharingNode& b);

}  // namespace tbxtest
