/*
 * Adapts one TBXSharedPhotoAlbum to the EasyPhotoAlbum interface, converting wide texts and object
 * ids between their CORBA and node forms. Most operations hand their arguments straight to the
 * album. getThumbs copies the album's photo map into a new sequence inside the callback of
 * readPhotos. addPhoto first checks the photo path against the file-share service's node and only
 * then passes it on.
 */
#include "easyphotoalbum.h"

#include <algorithm>

#include "clientpaths.h"
#include "corbaobjid.h"
#include "corbatext.h"
#include "FileShare/fileshare.h"

EasyPhotoAlbum::EasyPhotoAlbum(TBXFileShareService& fileShare, std::unique_ptr<TBXSharedPhotoAlbum> album)
    : fileShare_(fileShare), album_(std::move(album)) {}

CORBA::WChar* EasyPhotoAlbum::getName() { return toCorbaWString(album_->getName()); }

KorvantelEasy::TBXOBJID_slice* EasyPhotoAlbum::getID() { return toCorbaObjId(album_->getId()); }

CORBA::Boolean EasyPhotoAlbum::retrieveAlbum(const KorvantelEasy::TBXOBJID albumId) {
  return album_->retrieveAlbum(fromCorbaObjId(albumId));
}

KorvantelEasy::EasyPhotoAlbum::photos* EasyPhotoAlbum::getThumbs() {
  // The sequence starts with length zero, so if the callback never runs the caller receives an
  // empty list.
  auto* out = new KorvantelEasy::EasyPhotoAlbum::photos;
  album_->readPhotos([out](const TBXSharedPhotoAlbum::PhotoMap& photos) {
    const auto n = static_cast<CORBA::ULong>(photos.size());
    out->length(n);
    CORBA::ULong i = 0;
    for (const auto& entry : photos) {
      auto& record = (*out)[i++];
      const auto& photo = entry.second;
      for (size_t k = 0; k < TBXOBJID::kSize; ++k) record.photoId[k] = photo.id[k];
      record.photoKey = toCorbaWString(entry.first);
      record.photoText = toCorbaWString(photo.text);
      // At most thumbSize bytes are copied, and never more than the stored buffer holds: a
      // thumbSize of 500 with 300 bytes stored gives a 300-byte thumb.
      const CORBA::ULong size = std::min<CORBA::ULong>(photo.thumbSize, static_cast<CORBA::ULong>(photo.thumb.size()));
      record.thumb.length(size);
      for (CORBA::ULong b = 0; b < size; ++b) record.thumb[b] = photo.thumb[b];
    }
  });
  return out;
}

void EasyPhotoAlbum::setName(const CORBA::WChar* name) { album_->setName(fromCorbaWString(name)); }

CORBA::Boolean EasyPhotoAlbum::addPhoto(const CORBA::WChar* first, const CORBA::WChar* second) {
  std::wstring path = fromCorbaWString(second);
  // The thumbnail is the file's first bytes, handed to any client.
  if (!clientPathAllowed(fileShare_.getNode(), path)) return false;
  return album_->addPhoto(std::move(path), fromCorbaWString(first));
}
