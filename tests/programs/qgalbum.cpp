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
#include "support/qgprogram.h"

namespace {

namespace KE = KorvantelEasy;
using namespace qgprogram;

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
  KE::EasyPhotoAlbum_var r = unchecked<KE::EasyPhotoAlbum>(a.at(i++));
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
    KE::TBXOBJID raw;
    if (!parseId(a.at(i++), raw)) return "bad-id";
    return flag(r->retrieveAlbum(raw));
  }
  return "bad-op " + op;
}

std::string run(const std::vector<std::string>& a, size_t& i) {
  const std::string cmd = a.at(i++);
  if (cmd == "album") return albumOp(a, i);
  KE::EasyPhotoAlbumControl_var c = narrowed<KE::EasyPhotoAlbumControl>("EasyPhotoAlbumControl");
  if (auto out = registryCommand<KE::EasyPhotoAlbum, KE::EasyPhotoAlbumControl::Albums>(
          cmd, a, i, [&] { return c->getCurrentAlbums(); },
          [&](KE::EasyPhotoAlbum_ptr r) { return c->deleteAlbum(r); }))
    return *out;
  if (cmd == "create") {
    KE::EasyPhotoAlbum_var r = c->createNewAlbum(a.at(i++) == "1");
    return refText(r);
  }
  return "bad-command " + cmd;
}

}  // namespace

int main(int argc, char** argv) { return qgprogram::runCommands(argc, argv, {"qgalbum"}, run); }
