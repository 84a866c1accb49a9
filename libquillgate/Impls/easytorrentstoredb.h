// Root object "EasyTorrentStoreDB": a local client puts torrent metainfo into
// the node's directory as a torrent object of this node, and reads the
// metainfo of any torrent object back by its id.
#pragma once

#include <cstdint>

#include "KorvantelEasy.h"
#include "upcallgate.h"

class TamberixNode;

class EasyTorrentStoreDB : public virtual Gated<POA_KorvantelEasy::EasyTorrentStoreDB> {
 public:
  explicit EasyTorrentStoreDB(TamberixNode& node) : node_(node) {}

  // True when a new torrent object entered the local store; false for no
  // bytes, metainfo that does not load, a torrent already stored, or one
  // the store refuses.
  CORBA::Boolean storeTorrent(const CORBA::WChar* name,
                              const KorvantelEasy::EasyTorrentStoreDB::Torrent& torrent) override;
  // The stored metainfo bytes, asking the network for up to 15 s when there
  // is no local copy; empty when none is found or the object is no torrent.
  KorvantelEasy::EasyTorrentStoreDB::Torrent* getTorrent(const KorvantelEasy::TBXOBJID torrentId) override;

  static constexpr uint32_t kFetchSeconds = 15;

 private:
  TamberixNode& node_;
};
