#include "easyphotoalbumcontrol.h"

#include <ace/Log_Msg.h>
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "FileShare/fileshare.h"
#include "Impls/easyphotoalbum.h"
#include "tbxsharedphotoalbum.h"
#include "wtext.h"

EasyPhotoAlbumControl::EasyPhotoAlbumControl(TBXFileShareService& fileShare, PortableServer::POA_ptr poa)
    : fileShare_(fileShare), poa_(PortableServer::POA::_duplicate(poa)) {
  resurrect();
}

EasyPhotoAlbumControl::~EasyPhotoAlbumControl() {
  std::lock_guard<std::mutex> hold(albumsLock_);
  for (auto& ref : albums_) {
    try {
      PortableServer::ObjectId_var id = poa_->reference_to_id(ref.in());
      poa_->deactivate_object(id.in());
    } catch (const CORBA::Exception&) {
      // The POA is already going away and lets its servants go itself.
    }
  }
  albums_.clear();
}

KorvantelEasy::EasyPhotoAlbum_ptr EasyPhotoAlbumControl::keep(EasyPhotoAlbum* servant) {
  PortableServer::ServantBase_var owned(servant);  // the POA's reference becomes the only one
  KorvantelEasy::EasyPhotoAlbum_var ref = servant->_this();
  std::lock_guard<std::mutex> hold(albumsLock_);
  albums_.push_back(KorvantelEasy::EasyPhotoAlbum::_duplicate(ref.in()));
  return ref._retn();
}

void EasyPhotoAlbumControl::resurrect() {
  const std::wstring dirPath = TBXSharedPhotoAlbum::getPersistDir(fileShare_.getNode());
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tbxNarrow(dirPath).c_str()), &::closedir);
  if (!dir) return;
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::wstring path = dirPath + L"/" + cast_xstring(name);
    const std::string narrow = tbxNarrow(path);
    // Only regular files are albums; anything else is reported and left.
    struct stat st;
    if (::lstat(narrow.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ACE_DEBUG((LM_WARNING, "EasyPhotoAlbumControl::resurect(): skipped %W (not a file)\n", path.c_str()));
      continue;
    }
    std::ifstream in(narrow, std::ios::binary);
    if (!in) {
      ACE_DEBUG((LM_WARNING, "EasyPhotoAlbumControl::resurect(): skipped %W (cannot be opened)\n", path.c_str()));
      continue;
    }
    try {
      auto servant =
          std::make_unique<EasyPhotoAlbum>(fileShare_, std::make_unique<TBXSharedPhotoAlbum>(fileShare_, in));
      ACE_DEBUG((LM_DEBUG, "EasyPhotoAlbumControl::resurect(): Resurected %W\n", path.c_str()));
      CORBA::release(keep(servant.release()));
    } catch (const std::exception& e) {
      ACE_DEBUG((LM_DEBUG, "EasyPhotoAlbumControl::createAlbum(): Exception %C\n", e.what()));
    }
  }
}

KorvantelEasy::EasyPhotoAlbumControl::Albums* EasyPhotoAlbumControl::getCurrentAlbums() {
  std::lock_guard<std::mutex> hold(albumsLock_);
  const auto n = static_cast<CORBA::ULong>(albums_.size());
  auto* out = new KorvantelEasy::EasyPhotoAlbumControl::Albums(n);
  out->length(n);
  for (CORBA::ULong i = 0; i < n; ++i) (*out)[i] = KorvantelEasy::EasyPhotoAlbum::_duplicate(albums_[i].in());
  return out;
}

KorvantelEasy::EasyPhotoAlbum_ptr EasyPhotoAlbumControl::createNewAlbum(CORBA::Boolean flag) {
  std::unique_ptr<EasyPhotoAlbum> servant;
  try {
    servant = std::make_unique<EasyPhotoAlbum>(fileShare_, std::make_unique<TBXSharedPhotoAlbum>(fileShare_, flag));
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_DEBUG, "EasyPhotoAlbumControl::createAlbum(): Exception %C\n", e.what()));
    return KorvantelEasy::EasyPhotoAlbum::_nil();
  }
  return keep(servant.release());
}

CORBA::Boolean EasyPhotoAlbumControl::deleteAlbum(KorvantelEasy::EasyPhotoAlbum_ptr album) {
  if (CORBA::is_nil(album)) return false;
  KorvantelEasy::EasyPhotoAlbum_var mine;
  {
    std::lock_guard<std::mutex> hold(albumsLock_);
    for (auto it = albums_.begin(); it != albums_.end(); ++it) {
      if (!(*it)->_is_equivalent(album)) continue;
      mine = *it;  // takes the entry's reference
      albums_.erase(it);
      break;
    }
  }
  if (CORBA::is_nil(mine)) return false;
  // Destroyed through our own servant, never through the reference handed in.
  PortableServer::ObjectId_var id = poa_->reference_to_id(mine.in());
  PortableServer::ServantBase_var servant = poa_->id_to_servant(id.in());
  if (auto* own = dynamic_cast<EasyPhotoAlbum*>(servant.in())) own->destroy();
  poa_->deactivate_object(id.in());
  return true;
}
