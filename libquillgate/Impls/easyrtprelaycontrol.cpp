#include "easyrtprelaycontrol.h"

#include <ace/Log_Msg.h>
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "Impls/easyrtprelay.h"
#include "tbxrtprelay.h"
#include "wtext.h"

EasyRTPRelayControl::EasyRTPRelayControl(TamberixNode& node, PortableServer::POA_ptr poa)
    : node_(node), poa_(PortableServer::POA::_duplicate(poa)) {
  resurrect();
}

EasyRTPRelayControl::~EasyRTPRelayControl() {
  std::lock_guard<std::mutex> hold(relaysLock_);
  for (auto& ref : relays_) {
    try {
      PortableServer::ObjectId_var id = poa_->reference_to_id(ref.in());
      poa_->deactivate_object(id.in());
    } catch (const CORBA::Exception&) {
      // The POA is already going away and lets its servants go itself.
    }
  }
  relays_.clear();
}

KorvantelEasy::EasyRTPRelay_ptr EasyRTPRelayControl::keep(EasyRTPRelay* servant) {
  PortableServer::ServantBase_var owned(servant);  // the POA's reference becomes the only one
  KorvantelEasy::EasyRTPRelay_var ref = servant->_this();
  std::lock_guard<std::mutex> hold(relaysLock_);
  relays_.push_back(KorvantelEasy::EasyRTPRelay::_duplicate(ref.in()));
  return ref._retn();
}

void EasyRTPRelayControl::resurrect() {
  const std::wstring dirPath = TBXRTPRelay::getPersistDir(node_);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tbxNarrow(dirPath).c_str()), &::closedir);
  if (!dir) return;
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::wstring path = dirPath + L"/" + cast_xstring(name);
    const std::string narrow = tbxNarrow(path);
    // Only regular files are relays; anything else is reported and left.
    struct stat st;
    if (::lstat(narrow.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ACE_DEBUG((LM_WARNING, "EasyRTPRelayControl::resurect(): skipped %W (not a file)\n", path.c_str()));
      continue;
    }
    std::ifstream in(narrow, std::ios::binary);
    if (!in) {
      ACE_DEBUG((LM_WARNING, "EasyRTPRelayControl::resurect(): skipped %W (cannot be opened)\n", path.c_str()));
      continue;
    }
    try {
      auto servant = std::make_unique<EasyRTPRelay>(node_, std::make_unique<TBXRTPRelay>(node_, in));
      ACE_DEBUG((LM_DEBUG, "EasyRTPRelayControl::resurect(): Resurected %W\n", path.c_str()));
      CORBA::release(keep(servant.release()));
    } catch (const std::exception& e) {
      ACE_DEBUG((LM_DEBUG, "EasyRTPRelayControl::createRelay(): Exception %C\n", e.what()));
    }
  }
}

KorvantelEasy::EasyRTPRelayControl::Relays* EasyRTPRelayControl::getCurrentRelays() {
  std::lock_guard<std::mutex> hold(relaysLock_);
  const auto n = static_cast<CORBA::ULong>(relays_.size());
  auto* out = new KorvantelEasy::EasyRTPRelayControl::Relays(n);
  out->length(n);
  for (CORBA::ULong i = 0; i < n; ++i) (*out)[i] = KorvantelEasy::EasyRTPRelay::_duplicate(relays_[i].in());
  return out;
}

KorvantelEasy::EasyRTPRelay_ptr EasyRTPRelayControl::createRelay(CORBA::UShort portA, CORBA::UShort portB,
                                                                 CORBA::Boolean flag) {
  std::unique_ptr<EasyRTPRelay> servant;
  try {
    servant = std::make_unique<EasyRTPRelay>(node_, std::make_unique<TBXRTPRelay>(node_, portB, portA, flag));
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_DEBUG, "EasyRTPRelayControl::createRelay(): Exception %C\n", e.what()));
    return KorvantelEasy::EasyRTPRelay::_nil();
  }
  return keep(servant.release());
}

CORBA::Boolean EasyRTPRelayControl::deleteRelay(KorvantelEasy::EasyRTPRelay_ptr relay) {
  if (CORBA::is_nil(relay)) return false;
  KorvantelEasy::EasyRTPRelay_var mine;
  {
    std::lock_guard<std::mutex> hold(relaysLock_);
    for (auto it = relays_.begin(); it != relays_.end(); ++it) {
      if (!(*it)->_is_equivalent(relay)) continue;
      mine = *it;  // takes the entry's reference
      relays_.erase(it);
      break;
    }
  }
  if (CORBA::is_nil(mine)) return false;
  // Stopped through our own servant, never through the reference handed in.
  PortableServer::ObjectId_var id = poa_->reference_to_id(mine.in());
  PortableServer::ServantBase_var servant = poa_->id_to_servant(id.in());
  if (auto* own = dynamic_cast<EasyRTPRelay*>(servant.in())) own->stop(true);
  poa_->deactivate_object(id.in());
  return true;
}

CORBA::ULong EasyRTPRelayControl::getMaxBWUpload() {
  return static_cast<CORBA::ULong>(TBXRTPRelay::maxBWUp.value());
}

void EasyRTPRelayControl::setMaxBWUpload(CORBA::ULong maxBW) {
  TBXRTPRelay::maxBWUp = static_cast<long>(static_cast<int32_t>(maxBW));
}
