// Torrent metainfo comes from clients, from shared ".torrent" files and, inside
// torrent records, from any peer: any bytes. They are loaded as metainfo, read
// by the search-info extracter and shown as properties; the same bytes carried
// by a record that skipped loading are described as well. The bencode reader
// alone walks whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "bencode.h"
#include "cdr.h"
#include "clock.h"
#include "stream.h"
#include "utilobjects.h"

namespace {

const TBXManualClock fuzzClock;

using TorrentPtr = pomTransactionPtrManager<TBXTorrentDirectoryObject>;

TorrentPtr makeTorrent() {
  TorrentPtr t = TorrentPtr::adopt(new TBXTorrentDirectoryObject());
  t->setClock(fuzzClock);
  return t;
}

// Every value reachable from v, each read as what it is.
void walk(const TBXBencode& v, int depth) {
  if (depth > TBXBencode::kMaxDepth) std::abort();  // the reader bounds nesting
  switch (v.type()) {
    case TBXBencode::Type::Dictionary:
      for (const char* key : {"info", "name", "length", "files", "path"}) {
        if (v.hasKey(key)) walk(v.getKey(key), depth + 1);
      }
      break;
    case TBXBencode::Type::List:
      for (size_t i = 0; i < v.listSize() && i < 64; ++i) walk(v.listAt(i), depth + 1);
      break;
    case TBXBencode::Type::Text:
      v.asString();
      break;
    case TBXBencode::Type::Integer:
      try {
        v.asValue();
      } catch (const std::runtime_error&) {
        // beyond 64 bits
      }
      break;
  }
  if (v.encoded().empty()) std::abort();
}

void describe(TBXTorrentDirectoryObject& t) {
  auto extracter = tbxCreateInfoExtracter("TBXTorrentDirectoryObject");
  auto adapter = tbxCreatePropsAdapter("TBXTorrentDirectoryObject");
  if (!extracter || !adapter) std::abort();
  extracter->setObject(&t);
  extracter->getShortName();
  const std::wstring info = extracter->getInfo();
  if (t.torrentSize() > 0 && info.rfind(L"<ownerid>", 0) != 0) std::abort();
  adapter->setObject(&t);
  const auto props = adapter->getProps();
  if (t.torrentSize() > 0 && props.at("binary").size() != t.torrentSize()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    walk(TBXBencode::parse(data, size), 0);
  } catch (const std::runtime_error&) {
  }

  TorrentPtr loaded = makeTorrent();
  bool ok = true;
  try {
    loaded->loadData(L"fuzz", data, static_cast<uint32_t>(size));
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) {
    if (loaded->getObjId().isNull() || loaded->torrentSize() != size) std::abort();
    loaded->validate();  // what loaded must validate
    describe(*loaded);
    loaded->isExpired();
  } else if (loaded->torrentSize() != 0 || !loaded->getObjId().isNull()) {
    std::abort();  // a refusal leaves the object unloaded
  }

  // The same bytes as the metainfo of a record: nothing checked them.
  if (size <= TBXTorrentDirectoryObject::kMaxMetainfoLength) {
    TBXOutputCDR out;
    TBXStream w(out);
    TorrentPtr blank = makeTorrent();
    blank->TBXOwnedDirectoryObject::serial(w);
    uint32_t n = static_cast<uint32_t>(size);
    w.serial(n);
    w.serial(const_cast<uint8_t*>(data), n);
    std::wstring name = L"n";
    w.serial(name);
    const auto record = out.toVector();
    TBXInputCDR in(record.data(), record.size());
    TBXStream r(in);
    std::string className;
    r.serial(className);
    TorrentPtr carried = makeTorrent();
    carried->serial(r);
    if (!r.good() || carried->torrentSize() != size) std::abort();
    describe(*carried);
    try {
      carried->validate();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
