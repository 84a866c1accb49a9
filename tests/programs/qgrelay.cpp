// A client of the media relay objects in a process of its own.
//
//   qgrelay ENDPOINT COMMAND...     ENDPOINT: corbaloc:iiop:1.2@HOST:PORT
//
// Relays are named by their references (IOR:...), as printed by create and
// list. Commands, each printing one line (a failed call prints "EXC <name>"):
//   create PORTA PORTB FLAG   the new relay's reference, or "nil"
//   list                      the count, then each reference, space-separated
//   delete REF | deletekey KEY   deleteRelay with a relay or a root object
//   deletenil                 deleteRelay with a nil reference
//   getmax | setmax VALUE     the shared upload cap
//   relay REF OP [ARGS]       ports peers master up down uptime id played
//                             receiving bwok hasmaster badauth getmeta
//                             addlocal PORT | stop 0|1 | publish NAME PORT
//                             connect HEXID PORT | setmeta M1 M2 M3 M4 (UTF-8)
#include <iostream>
#include <string>
#include <vector>

#include "KorvantelEasy.h"
#include "corbatext.h"
#include "objid.h"
#include "wtext.h"

namespace {

namespace KE = KorvantelEasy;
CORBA::ORB_var orb;
std::string endpoint;

std::string utf8(const CORBA::WChar* text) { return corbaWStringToUtf8(text); }
CORBA::WChar* wide(const std::string& text) { return utf8ToCorbaWString(text); }

KE::EasyRTPRelayControl_ptr control() {
  CORBA::Object_var obj = orb->string_to_object((endpoint + "/EasyRTPRelayControl").c_str());
  KE::EasyRTPRelayControl_ptr ref = KE::EasyRTPRelayControl::_narrow(obj);
  if (CORBA::is_nil(ref)) throw CORBA::INV_OBJREF();
  return ref;
}

std::string refText(CORBA::Object_ptr ref) {
  if (CORBA::is_nil(ref)) return "nil";
  return CORBA::String_var(orb->object_to_string(ref)).in();
}

KE::EasyRTPRelay_ptr relayRef(const std::string& ior) {
  CORBA::Object_var obj = orb->string_to_object(ior.c_str());
  // Unchecked, as the interface takes any reference in this place.
  return KE::EasyRTPRelay::_unchecked_narrow(obj);
}

std::string flag(bool b) { return b ? "true" : "false"; }

std::string relayOp(const std::vector<std::string>& a, size_t& i) {
  KE::EasyRTPRelay_var r = relayRef(a.at(i++));
  const std::string op = a.at(i++);
  if (op == "ports") return std::to_string(r->getStreamPort()) + " " + std::to_string(r->getControlPort());
  if (op == "peers") return std::to_string(r->nbrPeers());
  if (op == "master") return flag(r->isMaster());
  if (op == "up") return std::to_string(r->getUploadBW());
  if (op == "down") return std::to_string(r->getDownloadBW());
  if (op == "uptime") return std::to_string(r->getUpTime());
  if (op == "played") return std::to_string(r->isLocallyPlayed());
  if (op == "receiving") return flag(r->isReceivingData());
  if (op == "bwok") return flag(r->isUPBandwidthOK());
  if (op == "hasmaster") return flag(r->hasMaster());
  if (op == "badauth") return flag(r->badAuthenticate());
  if (op == "id") {
    KE::TBXOBJID_var id = r->getID();
    return TBXOBJID(reinterpret_cast<const uint8_t*>(&id[0])).toString();
  }
  if (op == "addlocal") return flag(r->addLocalStream(static_cast<CORBA::UShort>(std::stoul(a.at(i++)))));
  if (op == "stop") return flag(r->stop(a.at(i++) == "1"));
  if (op == "publish") {
    const std::string name = a.at(i++);
    return flag(r->publishStream(name.c_str(), static_cast<CORBA::UShort>(std::stoul(a.at(i++)))));
  }
  if (op == "connect") {
    TBXOBJID id;
    if (!id.fromString(a.at(i++))) return "bad-id";
    KE::TBXOBJID raw;
    for (size_t k = 0; k < TBXOBJID::kSize; ++k) raw[k] = id[k];
    return flag(r->connect(raw, static_cast<CORBA::UShort>(std::stoul(a.at(i++)))));
  }
  if (op == "setmeta") {
    CORBA::WString_var m[4];
    for (auto& x : m) x = wide(a.at(i++));
    return flag(r->updateMetadata(m[0], m[1], m[2], m[3]));
  }
  if (op == "getmeta") {
    CORBA::WString_var m1, m2, m3, m4;
    const bool ok = r->getMetadata(m1.out(), m2.out(), m3.out(), m4.out());
    return flag(ok) + "|" + utf8(m1) + "|" + utf8(m2) + "|" + utf8(m3) + "|" + utf8(m4);
  }
  return "bad-op " + op;
}

std::string run(const std::vector<std::string>& a, size_t& i) {
  const std::string cmd = a.at(i++);
  try {
    if (cmd == "relay") return relayOp(a, i);
    KE::EasyRTPRelayControl_var c = control();
    if (cmd == "create") {
      const auto portA = static_cast<CORBA::UShort>(std::stoul(a.at(i++)));
      const auto portB = static_cast<CORBA::UShort>(std::stoul(a.at(i++)));
      KE::EasyRTPRelay_var r = c->createRelay(portA, portB, a.at(i++) == "1");
      return refText(r);
    }
    if (cmd == "list") {
      KE::EasyRTPRelayControl::Relays_var list = c->getCurrentRelays();
      std::string out = std::to_string(list->length());
      for (CORBA::ULong k = 0; k < list->length(); ++k) out += " " + refText(list[k]);
      return out;
    }
    if (cmd == "delete") {
      KE::EasyRTPRelay_var r = relayRef(a.at(i++));
      return flag(c->deleteRelay(r));
    }
    if (cmd == "deletekey") {
      CORBA::Object_var obj = orb->string_to_object((endpoint + "/" + a.at(i++)).c_str());
      KE::EasyRTPRelay_var r = KE::EasyRTPRelay::_unchecked_narrow(obj);
      return flag(c->deleteRelay(r));
    }
    if (cmd == "deletenil") return flag(c->deleteRelay(KE::EasyRTPRelay::_nil()));
    if (cmd == "getmax") return std::to_string(c->getMaxBWUpload());
    if (cmd == "setmax") {
      c->setMaxBWUpload(static_cast<CORBA::ULong>(std::stoul(a.at(i++))));
      return "ok";
    }
    return "bad-command " + cmd;
  } catch (const CORBA::Exception& e) {
    return std::string("EXC ") + e._name();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: qgrelay ENDPOINT COMMAND...\n";
    return 2;
  }
  std::vector<std::string> orbArgs = {"qgrelay", "-ORBmaxGIOPConnectionPerServer", "50"};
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
