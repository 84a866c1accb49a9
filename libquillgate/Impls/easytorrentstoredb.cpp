/*
 * Connects the client's torrent calls to the node's object store. Storing parses the bytes into a
 * TBXTorrentDirectoryObject and adds it as this node's own object, marked for republishing.
 * Reading fetches the object by id, waiting up to kFetchSeconds, and copies its metainfo out.
 */
#include "Impls/easytorrentstoredb.h"

#include <ace/Log_Msg.h>

#include <exception>

#include "corbaobjid.h"
#include "corbatext.h"
#include "objectstore.h"
#include "tamberixnode.h"
#include "utilobjects.h"

#include <algorithm>

using Torrent = KorvantelEasy::EasyTorrentStoreDB::Torrent;
using Torrent_var = KorvantelEasy::EasyTorrentStoreDB::Torrent_var;

CORBA::Boolean EasyTorrentStoreDB::storeTorrent(const CORBA::WChar* name, const Torrent& torrent) {
  if (torrent.length() == 0) return false;
  TBXObjectStore* store = node_.getObjectStore();
  if (!store) return false;

  TBXTorrentDirectoryObject* made = nullptr;
  try {
    made = new TBXTorrentDirectoryObject(fromCorbaWString(name), torrent.get_buffer(), torrent.length());
  } catch (const std::exception& e) {
    // A client's bad metainfo is its own error, not the node's: refuse it
    // and keep serving.
    ACE_DEBUG((LM_WARNING, "EasyTorrentStoreDB: torrent refused (%C)\n", e.what()));
    return false;
  }
  // From here the handle owns the object, so every early return below lets it go.
  auto object = TBXDirectoryObjectPtr::adopt(made);
  object->setClock(store->getClock());

  // A stored copy stays as it is, whatever its version or owner.
  if (store->isPresent(object->getObjId(0))) return false;
  // The owner is set through `made`, the typed pointer, only once the id is known to be new.
  made->setOwner(node_.getNodeId());
  object->setRepublish(true);
  return store->add(object.get());
}

Torrent* EasyTorrentStoreDB::getTorrent(const KorvantelEasy::TBXOBJID torrentId) {
  Torrent_var result = new Torrent();
  TBXDirectoryObjectPtr handle;
  // A failed or empty fetch gives an empty sequence, not an exception; so does a non-torrent
  // object below.
  if (!node_.synchGetObject(fromCorbaObjId(torrentId), handle, kFetchSeconds, 0) || !handle)
    return result._retn();
  handle.lock();
  const auto* torrent = dynamic_cast<const TBXTorrentDirectoryObject*>(handle.get());
  if (!torrent || !torrent->torrentData()) return result._retn();
  const uint32_t size = torrent->torrentSize();
  // length() sizes the buffer to the stored byte count before the copy fills it.
  result->length(size);
  std::copy(torrent->torrentData(), torrent->torrentData() + size, result->get_buffer());
  return result._retn();
}
