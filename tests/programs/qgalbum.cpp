// A client of the photo album objects in a process of its own.
//
//   qgalbum ENDPOINT COMMAND...     ENDPOINT: corbaloc:iiop:1.2@HOST:PORT
//
// Albums are named by their references (IOR:...), as printed by create and
// list. Commands, each printing one line (a failed call prints "EXC <name>"):
//   create FLAG               the new album's reference, or "nil"
//   list                      the count, then each reference, space-separated
//   delete REF | deletekey KEY   deleteAlbum with an album or a root object
//   deletenil                 deleteAlbum with a nil reference
//   album REF OP [ARGS]       name id remote clear commit destroy
//                             setname TEXT | add FIRST SECOND (UTF-8)
//                             retrieve HEXID
//                             thumbs: the count, then per photo
//                               " key|text|thumb as hex|id"
#include <iostream>
#include <string>
#include <vector>

#include "KorvantelEasy.h"
#include "corbatext.h"
#include "objid.h"

namespace {

namespace KE = KorvantelEasy;
CORBA::ORB_var orb;
std::string endpoint;

std::string utf8(const CORBA::WChar* text) { return corbaWStringToUtf8(text); }
CORBA::WChar* wide(const std::string& text) { return utf8ToCorbaWString(text); }

KE::EasyPhotoAlbumControl_ptr control() {
  CORBA::Object_var obj = orb->string_to_object((endpoint + "/EasyPhotoAlbumControl").c_str());
  KE::EasyPhotoAlbumControl_ptr ref = KE::EasyPhotoAlbumControl::_narrow(obj);
  if (CORBA::is_nil(ref)) throw CORBA::INV_OBJREF();
  return ref;
}

std::string refText(CORBA::Object_ptr ref) {
  if (CORBA::is_nil(ref)) return "nil";
  return CORBA::String_var(orb->object_to_string(ref)).in();
}

KE::EasyPhotoAlbum_ptr albumRef(const std::string& ior) {
  CORBA::Object_var obj = orb->string_to_object(ior.c_str());
  // Unchecked, as the interface takes any reference in this place.
  return KE::EasyPhotoAlbum::_unchecked_narrow(obj);
}

std::string flag(bool b) { return b ? "true" : "false"; }

std::string idText(const CORBA::Octet* raw) { return TBXOBJID(raw).toString(); }

std::string thumbs(KE::EasyPhotoAlbum_ptr a) {
  static const char hex[] = "0123456789ABCDEF";
  KE::EasyPhotoAlbum::photos_var list = a->getThumbs();
  std::string out = std::to_string(list->length());
  for (CORBA::ULong i = 0; i < list->length(); ++i) {
    const auto& p = list[i];
    std::string thumb;
    for (CORBA::ULong b = 0; b < p.thumb.length(); ++b) {
      thumb += hex[p.thumb[b] >> 4];
      thumb += hex[p.thumb[b] & 15];
    }
    out += " " + utf8(p.photoKey) + "|" + utf8(p.photoText) + "|" + thumb + "|" + idText(&p.photoId[0]);
  }
  return out;
}

std::string albumOp(const std::vector<std::string>& a, size_t& i) {
  KE::EasyPhotoAlbum_var r = albumRef(a.at(i++));
  const std::string op = a.at(i++);
  if (op == "name") return utf8(CORBA::WString_var(r->getName()));
  if (op == "id") {
    KE::TBXOBJID_var id = r->getID();
    return idText(&id[0]);
  }
  if (op == "remote") return flag(r->isRemote());
  if (op == "clear") return flag(r->clear());
  if (op == "commit") return flag(r->commit());
  if (op == "destroy") return flag(r->destroy());
  if (op == "thumbs") return thumbs(r);
  if (op == "setname") {
    CORBA::WString_var name = wide(a.at(i++));
    r->setName(name);
    return "ok";
  }
  if (op == "add") {
    CORBA::WString_var first = wide(a.at(i++));
    CORBA::WString_var second = wide(a.at(i++));
    return flag(r->addPhoto(first, second));
  }
  if (op == "retrieve") {
    TBXOBJID id;
    if (!id.fromString(a.at(i++))) return "bad-id";
    KE::TBXOBJID raw;
    for (size_t k = 0; k < TBXOBJID::kSize; ++k) raw[k] = id[k];
    return flag(r->retrieveAlbum(raw));
  }
  return "bad-op " + op;
}

std::string run(const std::vector<std::string>& a, size_t& i) {
  const std::string cmd = a.at(i++);
  try {
    if (cmd == "album") return albumOp(a, i);
    KE::EasyPhotoAlbumControl_var c = control();
    if (cmd == "create") {
      KE::EasyPhotoAlbum_var r = c->createNewAlbum(a.at(i++) == "1");
      return refText(r);
    }
    if (cmd == "list") {
      KE::EasyPhotoAlbumControl::Albums_var list = c->getCurrentAlbums();
      std::string out = std::to_string(list->length());
      for (CORBA::ULong k = 0; k < list->length(); ++k) out += " " + refText(list[k]);
      return out;
    }
    if (cmd == "delete") {
      KE::EasyPhotoAlbum_var r = albumRef(a.at(i++));
      return flag(c->deleteAlbum(r));
    }
    if (cmd == "deletekey") {
      CORBA::Object_var obj = orb->string_to_object((endpoint + "/" + a.at(i++)).c_str());
      KE::EasyPhotoAlbum_var r = KE::EasyPhotoAlbum::_unchecked_narrow(obj);
      return flag(c->deleteAlbum(r));
    }
    if (cmd == "deletenil") return flag(c->deleteAlbum(KE::EasyPhotoAlbum::_nil()));
    return "bad-command " + cmd;
  } catch (const CORBA::Exception& e) {
    return std::string("EXC ") + e._name();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: qgalbum ENDPOINT COMMAND...\n";
    return 2;
  }
  std::vector<std::string> orbArgs = {"qgalbum"};
  std::vector<char*> orbArgv;
  for (auto& s : orbArgs) orbArgv.push_back(s.data());
  int orbArgc = static_cast<int>(orbArgv.size());
  orb = CORBA::ORB_init(orbArgc, orbArgv.data());
  endpoint = argv[1];
  const std::vector<std::string> a(argv + 2, argv + argc);
  size_t i = 0;
  while (i < a.size()) std::cout << run(a, i) << std::endl;
  orb->destroy();
  return 0;
}
