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

#include "support/qgprogram.h"

namespace {

namespace KE = KorvantelEasy;
using namespace qgprogram;

std::string relayOp(const std::vector<std::string>& a, size_t& i) {
  KE::EasyRTPRelay_var r = unchecked<KE::EasyRTPRelay>(a.at(i++));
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
    return idText(&id[0]);
  }
  if (op == "addlocal") return flag(r->addLocalStream(static_cast<CORBA::UShort>(std::stoul(a.at(i++)))));
  if (op == "stop") return flag(r->stop(a.at(i++) == "1"));
  if (op == "publish") {
    const std::string name = a.at(i++);
    return flag(r->publishStream(name.c_str(), static_cast<CORBA::UShort>(std::stoul(a.at(i++)))));
  }
  if (op == "connect") {
    KE::TBXOBJID raw;
    if (!parseId(a.at(i++), raw)) return "bad-id";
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
  if (cmd == "relay") return relayOp(a, i);
  KE::EasyRTPRelayControl_var c = narrowed<KE::EasyRTPRelayControl>("EasyRTPRelayControl");
  if (auto out = registryCommand<KE::EasyRTPRelay, KE::EasyRTPRelayControl::Relays>(
          cmd, a, i, [&] { return c->getCurrentRelays(); },
          [&](KE::EasyRTPRelay_ptr r) { return c->deleteRelay(r); }))
    return *out;
  if (cmd == "create") {
    const auto portA = static_cast<CORBA::UShort>(std::stoul(a.at(i++)));
    const auto portB = static_cast<CORBA::UShort>(std::stoul(a.at(i++)));
    KE::EasyRTPRelay_var r = c->createRelay(portA, portB, a.at(i++) == "1");
    return refText(r);
  }
  if (cmd == "getmax") return std::to_string(c->getMaxBWUpload());
  if (cmd == "setmax") {
    c->setMaxBWUpload(static_cast<CORBA::ULong>(std::stoul(a.at(i++))));
    return "ok";
  }
  return "bad-command " + cmd;
}

}  // namespace

int main(int argc, char** argv) {
  return qgprogram::runCommands(argc, argv, {"qgrelay", "-ORBmaxGIOPConnectionPerServer", "50"}, run);
}
