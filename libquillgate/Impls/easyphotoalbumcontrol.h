// Root object "EasyPhotoAlbumControl": makes, lists and deletes the node's
// shared photo albums. At construction it brings back every album persisted
// by an earlier run.
#pragma once

#include "Impls/easyphotoalbum.h"
#include "Impls/servantset.h"
#include "KorvantelEasy.h"
#include "upcallgate.h"

class TBXFileShareService;

class EasyPhotoAlbumControl : public virtual Gated<POA_KorvantelEasy::EasyPhotoAlbumControl> {
 public:
  // Album servants are activated in, and deactivated from, `poa`; when the
  // control goes, each deletes its album as the POA lets it go (the album's
  // file stays).
  EasyPhotoAlbumControl(TBXFileShareService& fileShare, PortableServer::POA_ptr poa);

  KorvantelEasy::EasyPhotoAlbumControl::Albums* getCurrentAlbums() override;
  // Nil when the album cannot be made (logged).
  KorvantelEasy::EasyPhotoAlbum_ptr createNewAlbum(CORBA::Boolean flag) override;
  // Only an album of this control is destroyed and forgotten; any other
  // reference gives false and nothing is called on it.
  CORBA::Boolean deleteAlbum(KorvantelEasy::EasyPhotoAlbum_ptr album) override;

 private:
  TBXFileShareService& fileShare_;
  ServantSet<KorvantelEasy::EasyPhotoAlbum, EasyPhotoAlbum> albums_;
};
