// One shared photo album as a CORBA object: each operation is one call of
// the album it owns.
#pragma once

#include <memory>

#include "KorvantelEasy.h"
#include "upcallgate.h"
#include "tbxsharedphotoalbum.h"

class TBXFileShareService;

class EasyPhotoAlbum : public virtual Gated<POA_KorvantelEasy::EasyPhotoAlbum> {
 public:
  // Calls nothing of the album.
  EasyPhotoAlbum(TBXFileShareService& fileShare, std::unique_ptr<TBXSharedPhotoAlbum> album);

  CORBA::WChar* getName() override;
  KorvantelEasy::TBXOBJID_slice* getID() override;
  CORBA::Boolean isRemote() override { return album_->isRemote(); }
  CORBA::Boolean retrieveAlbum(const KorvantelEasy::TBXOBJID albumId) override;
  // The photos in the album's key order, read in one pass under the album's
  // lock (the map may grow meanwhile on other ORB threads).
  KorvantelEasy::EasyPhotoAlbum::photos* getThumbs() override;
  void setName(const CORBA::WChar* name) override;
  CORBA::Boolean clear() override { return album_->clear(); }
  // The second text is the album's first argument, the first its second.
  // False for a photo path a client may not name (clientPathAllowed).
  CORBA::Boolean addPhoto(const CORBA::WChar* first, const CORBA::WChar* second) override;
  CORBA::Boolean commit() override { return album_->publish(); }
  CORBA::Boolean destroy() override { return album_->destroyAsh(); }

 private:
  TBXFileShareService& fileShare_;
  std::unique_ptr<TBXSharedPhotoAlbum> album_;
};
