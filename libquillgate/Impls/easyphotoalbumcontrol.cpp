/*
 * Keeps the control's album servants in a ServantSet bound to the given POA. The constructor walks
 * the album persist directory and rebuilds one album from each stream it is given. createNewAlbum
 * builds a fresh album from the flag, and deleteAlbum withdraws a servant of this set and destroys
 * its album.
 */
#include "easyphotoalbumcontrol.h"

#include <ace/Log_Msg.h>

#include <memory>
#include <stdexcept>

#include "FileShare/fileshare.h"
#include "tbxsharedphotoalbum.h"

EasyPhotoAlbumControl::EasyPhotoAlbumControl(TBXFileShareService& fileShare, PortableServer::POA_ptr poa)
    : fileShare_(fileShare), albums_(poa) {
  resurrectEach(TBXSharedPhotoAlbum::getPersistDir(fileShare_.getNode()), "EasyPhotoAlbumControl", "createAlbum",
                [this](std::istream& in) {
                  auto servant = std::make_unique<EasyPhotoAlbum>(
                      fileShare_, std::make_unique<TBXSharedPhotoAlbum>(fileShare_, in));
                  // The servant is handed to the set, and the returned reference is released at
                  // once because nothing here needs it.
                  CORBA::release(albums_.keep(servant.release()));
                });
}

KorvantelEasy::EasyPhotoAlbumControl::Albums* EasyPhotoAlbumControl::getCurrentAlbums() {
  return albums_.list<KorvantelEasy::EasyPhotoAlbumControl::Albums>();
}

KorvantelEasy::EasyPhotoAlbum_ptr EasyPhotoAlbumControl::createNewAlbum(CORBA::Boolean flag) {
  std::unique_ptr<EasyPhotoAlbum> servant;
  try {
    // Only std::exception is caught and logged, giving nil; the unique_ptr frees a half-built
    // servant, and other exceptions pass on to the caller.
    servant = std::make_unique<EasyPhotoAlbum>(fileShare_, std::make_unique<TBXSharedPhotoAlbum>(fileShare_, flag));
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_DEBUG, "EasyPhotoAlbumControl::createAlbum(): Exception %C\n", e.what()));
    return KorvantelEasy::EasyPhotoAlbum::_nil();
  }
  return albums_.keep(servant.release());
}

CORBA::Boolean EasyPhotoAlbumControl::deleteAlbum(KorvantelEasy::EasyPhotoAlbum_ptr album) {
  // Beyond withdrawing the servant, the callback destroys the album itself.
  return albums_.withdraw(album, [](EasyPhotoAlbum& own) { own.destroy(); });
}
