// A client of the client interface in a process of its own (a client in the
// server's process would be served by local calls, never over the wire).
//
//   qgclient ENDPOINT COMMAND...     ENDPOINT: corbaloc:iiop:1.2@HOST:PORT
//
// Commands, each printing one line (a failed call prints "EXC <name>"):
//   narrow KEY                 resolve ENDPOINT/KEY, narrow to the interface named KEY
//   agent OP [VALUE]           an EasyAgentControl operation: version status port synced
//                              firewalled dl ul setdl setul dirver
//   roots KEY | dirs KEY PATH  EasyFileSystem under KEY; names joined by "|", UTF-8
//   dircount KEY PATH          the number of names only
//   search KEY classset TEXT | search KEY add OPNUMBER | search KEY stop
//   torrent store NAME HEX     EasyTorrentStoreDB: "true"/"false"
//   torrent get ID             the metainfo as hex ("" when empty); ID is 40 hex digits
//   objects publish CLASS VERSION N (NAME HEX)*N    the id as hex
//   objects retrieve ID MINVERSION TIMEOUT          "RESULT CLASS VERSION NAME=HEX,..."
//   ratings update ID USER GRADE COMMENT           "true"/"false"
//   ratings get ID             "RESULT USER|GRADE|COMMENT|TIME;..." (texts UTF-8)
//   fs downloads               "ID:STATUS:PERCENT:ENDED:SIZE:NAME:META;..." (texts UTF-8)
//   fs get ID TIMEOUT FINAL BLOCKDIR | fs cancel ID 0|1 | fs pause ID | fs unpause ID
//                              EasyFileShare2: "true"/"false"
//   fs folder ID               "ID:NAME;..."
//   fs sharefile PATH | fs sharedir PATH 0|1        "true"/"false"
//   fs rmdir PATH | fs cleardirs                    "ok"
//   fs dirs                    the shared directories joined by "|"
//   par N COMMAND...           the rest N times at once; prints "ms=<elapsed>" and each result
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KorvantelEasy.h"
#include "support/qgprogram.h"
#include "wtext.h"

namespace {

using namespace qgprogram;

std::string joined(const KorvantelEasy::EasyFileSystem::data& names) {
  std::string out;
  for (CORBA::ULong i = 0; i < names.length(); ++i) out += (i ? "|" : "") + utf8(names[i]);
  return out;
}

std::string toHex(const CORBA::Octet* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::vector<CORBA::Octet> fromHex(const std::string& text) {
  std::vector<CORBA::Octet> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<CORBA::Octet>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

template <class Seq>
void fillOctets(Seq& seq, const std::vector<CORBA::Octet>& bytes) {
  seq.length(static_cast<CORBA::ULong>(bytes.size()));
  for (size_t k = 0; k < bytes.size(); ++k) seq[static_cast<CORBA::ULong>(k)] = bytes[k];
}

void readId(const std::string& text, KorvantelEasy::TBXOBJID id) {
  const auto bytes = fromHex(text);
  if (bytes.size() != 20) throw std::invalid_argument("id needs 40 hex digits");
  std::copy(bytes.begin(), bytes.end(), id);
}

std::string torrents(const std::vector<std::string>& a, size_t& i) {
  KorvantelEasy::EasyTorrentStoreDB_var db = narrowed<KorvantelEasy::EasyTorrentStoreDB>("EasyTorrentStoreDB");
  const std::string op = a.at(i++);
  if (op == "store") {
    CORBA::WString_var name = wide(a.at(i++));
    KorvantelEasy::EasyTorrentStoreDB::Torrent torrent;
    fillOctets(torrent, fromHex(a.at(i++)));
    return db->storeTorrent(name, torrent) ? "true" : "false";
  }
  if (op == "get") {
    KorvantelEasy::TBXOBJID id;
    readId(a.at(i++), id);
    KorvantelEasy::EasyTorrentStoreDB::Torrent_var torrent = db->getTorrent(id);
    return toHex(torrent->get_buffer(), torrent->length());
  }
  return "bad-op " + op;
}

std::string objects(const std::vector<std::string>& a, size_t& i) {
  KorvantelEasy::EasyObjects_var obj = narrowed<KorvantelEasy::EasyObjects>("EasyObjects");
  const std::string op = a.at(i++);
  if (op == "publish") {
    const std::string cls = a.at(i++);
    const CORBA::Long version = std::stol(a.at(i++));
    const unsigned long n = std::stoul(a.at(i++));
    KorvantelEasy::EasyObjects::propsArray props;
    props.length(static_cast<CORBA::ULong>(n));
    for (CORBA::ULong k = 0; k < n; ++k) {
      props[k].name = CORBA::string_dup(a.at(i++).c_str());
      fillOctets(props[k].value, fromHex(a.at(i++)));
    }
    KorvantelEasy::TBXOBJID_var id = obj->publish(cls.c_str(), props, version);
    return toHex(id.in(), 20);
  }
  if (op == "retrieve") {
    KorvantelEasy::TBXOBJID id;
    readId(a.at(i++), id);
    const CORBA::Long minVersion = std::stol(a.at(i++));
    const CORBA::Long timeout = std::stol(a.at(i++));
    KorvantelEasy::EasyObjects::propsArray_var props;
    CORBA::Long version = 0;
    CORBA::String_var cls;
    const bool found = obj->retrieve(id, minVersion, props.out(), version, cls.out(), timeout);
    std::string out = std::string(found ? "true" : "false") + " " + (cls.in()[0] ? cls.in() : "-") + " " +
                      std::to_string(version) + " ";
    for (CORBA::ULong k = 0; k < props->length(); ++k)
      out += (k ? "," : "") + std::string(props[k].name.in()) + "=" +
             toHex(props[k].value.get_buffer(), props[k].value.length());
    return out;
  }
  return "bad-op " + op;
}

std::string ratings(const std::vector<std::string>& a, size_t& i) {
  KorvantelEasy::EasyFileRatings_var fr = narrowed<KorvantelEasy::EasyFileRatings>("EasyFileRatings");
  const std::string op = a.at(i++);
  KorvantelEasy::TBXOBJID id;
  readId(a.at(i++), id);
  if (op == "update") {
    CORBA::WString_var user = wide(a.at(i++));
    const auto grade = static_cast<CORBA::UShort>(std::stoul(a.at(i++)));
    CORBA::WString_var comment = wide(a.at(i++));
    return fr->updateSharedDoc(id, user, grade, comment) ? "true" : "false";
  }
  if (op == "get") {
    KorvantelEasy::EasyFileRatings::results_var records;
    const bool found = fr->getSharedDocContent(id, records.out());
    std::string out = found ? "true " : "false ";
    for (CORBA::ULong k = 0; k < records->length(); ++k)
      out += utf8(records[k].userId) + "|" + std::to_string(records[k].grade) + "|" + utf8(records[k].comment) +
             "|" + std::to_string(records[k].time) + ";";
    return out;
  }
  return "bad-op " + op;
}

std::string fileShare(const std::vector<std::string>& a, size_t& i) {
  using KE2 = KorvantelEasy::EasyFileShare2;
  KorvantelEasy::EasyFileShare2_var fs = narrowed<KE2>("EasyFileShare2");
  const std::string op = a.at(i++);
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  if (op == "downloads") {
    KE2::Downloads_var list = fs->getCurrentDownloads();
    std::string out;
    for (CORBA::ULong k = 0; k < list->length(); ++k) {
      const KE2::DLRecord& r = list[k];
      out += toHex(r.fileId, 20) + ":" + std::to_string(int(r.status)) + ":" + cast_stream<std::string>(r.percentComplete) +
             ":" + flag(r.ended) + ":" + std::to_string(r.size) + ":" + utf8(r.name) + ":" + utf8(r.metaData) + ";";
    }
    return out;
  }
  if (op == "dirs") {
    KE2::SharedDirs_var dirs = fs->getSharedDirs();
    std::string out;
    for (CORBA::ULong k = 0; k < dirs->length(); ++k) out += (k ? "|" : "") + utf8(dirs[k]);
    return out;
  }
  if (op == "cleardirs") {
    fs->clearSharedDirs();
    return "ok";
  }
  if (op == "sharefile" || op == "sharedir" || op == "rmdir") {
    CORBA::WString_var path = wide(a.at(i++));
    if (op == "sharefile") return flag(fs->shareFile(path));
    if (op == "sharedir") return flag(fs->shareDir(path, a.at(i++) == "1"));
    fs->removeSharedDir(path);
    return "ok";
  }
  KorvantelEasy::TBXOBJID id;
  readId(a.at(i++), id);
  if (op == "get") {
    const auto timeout = static_cast<CORBA::UShort>(std::stoul(a.at(i++)));
    CORBA::WString_var finalName = wide(a.at(i++));
    CORBA::WString_var blocks = wide(a.at(i++));
    return flag(fs->getFile(id, timeout, finalName, blocks));
  }
  if (op == "cancel") return flag(fs->cancel(id, a.at(i++) == "1"));
  if (op == "pause") return flag(fs->pause(id));
  if (op == "unpause") return flag(fs->unpause(id));
  if (op == "folder") {
    KE2::FilesFolder_var files = fs->getFilesFromFolder(id);
    std::string out;
    for (CORBA::ULong k = 0; k < files->length(); ++k)
      out += toHex(files[k].fileId, 20) + ":" + utf8(files[k].name) + ";";
    return out;
  }
  return "bad-op " + op;
}

std::string narrowTest(const std::string& key) {
  CORBA::Object_var obj = resolve(key);
  namespace KE = KorvantelEasy;
  const std::string id = "IDL:KorvantelEasy/" + key + ":1.0";
  if (!obj->_is_a(id.c_str())) return "not-a " + id;
  // A typed narrow too, for the interfaces that have a skeleton here.
  if (key == "EasyAgentControl") return CORBA::is_nil(KE::EasyAgentControl_var(KE::EasyAgentControl::_narrow(obj))) ? "nil" : "narrowed";
  return "narrowed";
}

std::string agent(const std::vector<std::string>& a, size_t& i) {
  KorvantelEasy::EasyAgentControl_var ac = narrowed<KorvantelEasy::EasyAgentControl>("EasyAgentControl");
  const std::string op = a.at(i++);
  if (op == "version") return CORBA::String_var(ac->getVersionString()).in();
  if (op == "status") return CORBA::String_var(ac->getStatString()).in();
  if (op == "port") return std::to_string(ac->getAgentTCPPort());
  if (op == "synced") return ac->isSynced() ? "true" : "false";
  if (op == "firewalled") return ac->seemsFirewalled() ? "true" : "false";
  if (op == "dl") return cast_stream<std::string>(ac->getSpeedLimitDL());
  if (op == "ul") return cast_stream<std::string>(ac->getSpeedLimitUL());
  if (op == "dirver") return std::to_string(ac->getDirectoryVersion());
  if (op == "setdl" || op == "setul") {
    const float v = std::stof(a.at(i++));
    if (op == "setdl") ac->setSpeedLimitDL(v); else ac->setSpeedLimitUL(v);
    return "ok";
  }
  return "bad-op " + op;
}

std::string run(const std::vector<std::string>& a, size_t& i);

std::string parallel(const std::vector<std::string>& a, size_t& i) {
  const int n = std::stoi(a.at(i++));
  const size_t start = i;
  std::vector<std::string> results(n);
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  size_t end = start;
  for (int k = 0; k < n; ++k)
    threads.emplace_back([&, k] {
      size_t j = start;
      results[k] = run(a, j);
      if (k == 0) end = j;
    });
  for (auto& t : threads) t.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  i = end;
  std::string out = "ms=" + std::to_string(ms);
  for (const auto& r : results) out += " " + r;
  return out;
}

std::string run(const std::vector<std::string>& a, size_t& i) {
  const std::string cmd = a.at(i++);
  try {
    if (cmd == "narrow") return narrowTest(a.at(i++));
    if (cmd == "agent") return agent(a, i);
    if (cmd == "par") return parallel(a, i);
    if (cmd == "torrent") return torrents(a, i);
    if (cmd == "objects") return objects(a, i);
    if (cmd == "ratings") return ratings(a, i);
    if (cmd == "fs") return fileShare(a, i);
    if (cmd == "roots" || cmd == "dirs" || cmd == "dircount") {
      KorvantelEasy::EasyFileSystem_var fs = narrowed<KorvantelEasy::EasyFileSystem>(a.at(i++));
      KorvantelEasy::EasyFileSystem::data_var names;
      if (cmd == "roots") {
        names = fs->getRoots();
      } else {
        CORBA::WString_var path = wide(a.at(i++));
        names = fs->getDirs(path);
      }
      return cmd == "dircount" ? std::to_string(names->length()) : joined(names.in());
    }
    if (cmd == "search") {
      KorvantelEasy::EasySearch_var s = narrowed<KorvantelEasy::EasySearch>(a.at(i++));
      const std::string op = a.at(i++);
      if (op == "classset") s->setClassSet(a.at(i++).c_str());
      else if (op == "add") {
        CORBA::WString_var tag = wide("T"), value = wide("V");
        s->add(tag, static_cast<KorvantelEasy::EasySearch::opType>(std::stoul(a.at(i++))), value);
      } else if (op == "stop") s->stopQuery();
      else return "bad-op " + op;
      return "ok";
    }
    return "bad-command " + cmd;
  } catch (const CORBA::SystemException& e) {
    return std::string("EXC ") + e._name();
  } catch (const CORBA::Exception& e) {
    return std::string("EXC ") + e._name();
  }
}

}  // namespace

int main(int argc, char** argv) {
  return qgprogram::runCommands(argc, argv,
                        {"qgclient", "-ORBmaxGIOPConnectionPerServer", "50", "-ORBgiopMaxMsgSize", "67108864"}, run);
}
