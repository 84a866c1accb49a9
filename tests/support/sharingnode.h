// A running, joined node that handles its messages, with the file-sharing
// service on it (no reconstruct or hashing start delay), for tests that move
// files between nodes over TLS on 127.0.0.1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FileShare/fileshare.h"
#include "objid.h"
#include "sourcebuilder.h"
#include "support/nodes.h"
#include "tamberixnode.h"

namespace tbxtest {

struct SharingNode {
  static constexpr uint64_t kCache = 209715200;  // 200 MiB

  // variant: the 4096-bit key fixture (NodeSetup); rootCAFile, when not
  // empty, replaces the setup's root certificate.
  explicit SharingNode(unsigned variant, const std::wstring& rootCAFile = L"");
  ~SharingNode();

  TBXOBJID id() const { return node->getNodeId(); }
  uint16_t port() const { return listeningPort(*node); }

  NodeSetup setup;
  TBXStandardSourceBuilder builder;
  std::unique_ptr<TamberixNode> node;
  std::unique_ptr<TBXFileShareService> service;
};

// Makes each node a live hop of the other.
void linkNodes(SharingNode& a, SharingNode& b);

}  // namespace tbxtest
