// Torrent directory objects, their extracter and their property adapter.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "cdr.h"
#include "clock.h"
#include "sha1id.h"
#include "stream.h"
#include "support/dorecords.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "utilobjects.h"
#include "wtext.h"

using tbxtest::decodeError;
using tbxtest::decodeInto;
using tbxtest::encodeObject;
using tbxtest::LogCapture;
using Torrent = TBXTorrentDirectoryObject;
using TorrentPtr = pomTransactionPtrManager<Torrent>;
using Props = TBXPropertiesAdapterInterface::Props;

namespace {

// Seconds in one day. Expiry cases are measured in these units.
constexpr int64_t kDay = 86400;
// Base time for creation dates and for the manual clock in the expiry test.
constexpr int64_t T0 = 1'700'000'000;

// Bencode, written by hand so that tests control key order and every byte.
std::string S(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
// Writes a bencode integer with no leading zeros, e.g. I(-7) is "i-7e". Non-canonical integers are
// written by hand in the tests.
std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }
// Keeps the given entry order and does no sorting or duplicate check. This lets tests build
// dictionaries with keys out of order or repeated.
std::string D(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "d";
  for (const auto& [key, value] : entries) out += S(key) + value;
  return out + "e";
}
// Joins items that are already encoded, e.g. L({S("a")}) is "l1:ae".
std::string L(const std::vector<std::string>& items) {
  std::string out = "l";
  for (const std::string& item : items) out += item;
  return out + "e";
}

// Keys are in sorted order and every value is in canonical form, so the info's own bytes are what
// its id is hashed over.
std::string singleInfo(const std::string& name = "file.bin", int64_t length = 1000) {
  return D({{"length", I(length)}, {"name", S(name)}, {"piece length", I(262144)},
            {"pieces", S(std::string(20, 'p'))}});
}

// The info value is inserted verbatim. Only the tracker and the date vary, and the outer keys stay
// in sorted order.
std::string metainfo(const std::string& info, const std::string& tracker = "http://127.0.0.1:1/announce",
                     int64_t date = T0) {
  return D({{"announce", S(tracker)}, {"comment", S("a comment")}, {"created by", S("maker 1.0")},
            {"creation date", I(date)}, {"info", info}});
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Loads through the constructor, which throws on a refusal. Refusals are tested through loadError
// instead.
TorrentPtr load(const std::string& meta, const std::wstring& name = L"given") {
  return TorrentPtr::adopt(new Torrent(name, bytes(meta), static_cast<uint32_t>(meta.size())));
}

// Returns the error text from loadData, or "" on success. An empty meta is passed as a null
// pointer so that the no-data refusal is reached.
std::string loadError(Torrent& t, const std::string& meta, const std::wstring& name = L"given") {
  try {
    t.loadData(name, meta.empty() ? nullptr : bytes(meta), static_cast<uint32_t>(meta.size()));
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Returns "" when validate passes, otherwise the thrown message.
std::string validateError(Torrent& t) {
  try {
    t.validate();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// A metainfo of exactly n bytes, its comment padded to fill it.
std::string metainfoOfSize(size_t n) {
  // Only the comment grows; info stays fixed, so the id is the same at every size.
  const std::string info = singleInfo();
  std::string pad;
  std::string meta;
  for (;;) {
    meta = D({{"comment", S(pad)}, {"info", info}});
    if (meta.size() >= n) break;
    // Adds exactly the shortfall. If the pad's length prefix gains a digit, e.g. "9:" becoming
    // "10:", meta ends one byte over n.
    pad.append(n - meta.size(), 'c');
  }
  // Growing the pad can lengthen its length prefix by one digit; trim back.
  while (meta.size() > n) {
    // Each pop removes one byte. If the prefix also loses a digit, the loop above's result can
    // only have been over by the added digit, so this ends at n.
    pad.pop_back();
    meta = D({{"comment", S(pad)}, {"info", info}});
  }
  return meta;
}

// An endless stream of 'x' that counts what it has handed out.
class EndlessBuf : public std::streambuf {
 public:
  // Counts whole 4096-byte chunks, so it can exceed what the reader actually consumed by up to one
  // chunk.
  size_t handedOut = 0;

 protected:
  // Never reports end of file, so a reader without its own limit would keep reading.
  int_type underflow() override {
    std::fill(std::begin(chunk_), std::end(chunk_), 'x');
    setg(chunk_, chunk_, chunk_ + sizeof chunk_);
    handedOut += sizeof chunk_;
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  char chunk_[4096];
};

// Returns null when no extracter exists for the class; only then is setObject skipped. t must
// outlive the extracter.
std::unique_ptr<TBXMSInfoExtracterAdpater> extracterFor(Torrent& t) {
  auto e = tbxCreateInfoExtracter("TBXTorrentDirectoryObject");
  if (e) e->setObject(&t);
  return e;
}

// A record of an owned object with the given metainfo bytes and name, as a
// peer may send it.
std::vector<uint8_t> recordWith(const std::string& meta, std::wstring name, const TBXOBJID& id) {
  // A fresh, unloaded torrent with only its id set, so the base serial writes the owned-object
  // part of the record.
  TorrentPtr t = TorrentPtr::adopt(new Torrent());
  t->setObjId(id);
  TBXOutputCDR out;
  TBXStream s(out);
  // Only the base part comes from the object. The length, the metainfo bytes and the name are
  // written by hand below, with no check that the bytes parse or match the id.
  t->TBXOwnedDirectoryObject::serial(s);
  uint32_t n = static_cast<uint32_t>(meta.size());
  s.serial(n);
  std::string copy = meta;
  s.serial(copy.data(), n);
  s.serial(name);
  return out.toVector();
}

}  // namespace

TEST(TorrentObject, DefaultsAndRegistration) {
  // Created by class name through the registry, as a record reader would create it.
  auto o = TBXDirectoryObjectPtr::adopt(dynamic_cast<TBXBaseDirectoryObject*>(
      pomCreateObjectFromClass("TBXTorrentDirectoryObject", pomKind::DirectoryObject)));
  ASSERT_TRUE(o);
  EXPECT_STREQ(o->pomGetRuntimeClass()->namespacePath, "/tamberix/do");
  // Defaults: persistent, refreshed on get, and aging of 86400 seconds, which is one day.
  EXPECT_EQ(o->getFlags(), DOFLAG_PERSISTENT | DOFLAG_REFRESH_ON_GET);
  EXPECT_EQ(o->getAging(), 86400u);
  EXPECT_FALSE(o->isSignatureRequired());
  EXPECT_TRUE(o->isPublishable());
  EXPECT_TRUE(o->getObjId().isNull());
  auto* t = dynamic_cast<Torrent*>(o.get());
  ASSERT_NE(t, nullptr);
  // No metainfo is held until loadData, a constructor or a decode supplies it.
  EXPECT_EQ(t->torrentData(), nullptr);
  EXPECT_EQ(t->torrentSize(), 0u);
  EXPECT_EQ(t->torrentName(), L"");
  EXPECT_EQ(t->getCreationDate(), 0u);
  // The property adapter and the info extracter are registered under names derived from the
  // object's class, each in its own namespace path.
  std::unique_ptr<pomCoreObject> adapter(pomCreateObjectFromClass("TBXPropsAdapterForTBXTorrentDirectoryObject"));
  ASSERT_TRUE(adapter);
  EXPECT_STREQ(adapter->pomGetRuntimeClass()->namespacePath, "/tamberix/do/adapters");
  std::unique_ptr<pomCoreObject> extracter(
      pomCreateObjectFromClass("TBXMSInfoExtracterForTBXTorrentDirectoryObject"));
  ASSERT_TRUE(extracter);
  EXPECT_STREQ(extracter->pomGetRuntimeClass()->namespacePath, "/tamberix/do/extracters");
}

TEST(TorrentObject, IdIsTheHashOfTheInfoValueInCanonicalForm) {
  const std::string info = singleInfo();
  TorrentPtr t = load(metainfo(info));
  // Here the id is the plain SHA-1 of the info bytes, because singleInfo already writes them
  // canonically.
  EXPECT_EQ(t->getObjId(), tbxSha1Id(info));
  EXPECT_EQ(t->torrentName(), L"file.bin");  // the metainfo's name, not the given one
  EXPECT_EQ(t->getCreationDate(), static_cast<uint32_t>(T0));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t->torrentData()), t->torrentSize()), metainfo(info));

  // Tracker, comment and date lie outside "info": the id stays.
  const std::string other = D({{"announce", S("http://127.0.0.2/other")}, {"info", info}});
  EXPECT_EQ(load(other)->getObjId(), t->getObjId());

  // However "info" is written, one torrent has one id, the hash of the value
  // written canonically, and a copy made from either writing validates on
  // the other; an id over the bytes as they stand does not.
  const std::string canonical = D({{"length", I(3)}, {"name", S("z")}, {"piece length", I(16384)}});
  // Four writings of one info value: keys out of order; integers with leading zeros; a text length
  // prefix with a leading zero and keys out of order; a repeated "name" key whose later value is
  // ignored.
  const std::string writings[] = {
      D({{"name", S("z")}, {"piece length", I(16384)}, {"length", I(3)}}),
      D({{"length", "i03e"}, {"name", S("z")}, {"piece length", "i016384e"}}),
      D({{"piece length", I(16384)}, {"length", "i003e"}, {"name", "01:z"}}),
      D({{"length", I(3)}, {"name", S("z")}, {"piece length", I(16384)}, {"name", S("later")}}),
  };
  for (const std::string& info : writings) {
    SCOPED_TRACE(info);
    TorrentPtr made = load(D({{"info", info}}));
    // Each writing must give the canonical form's hash and the name "z".
    EXPECT_EQ(made->getObjId(), tbxSha1Id(canonical));
    EXPECT_EQ(made->torrentName(), L"z");
    const std::string meta = D({{"announce", S("x")}, {"info", info}});
    TorrentPtr received = TorrentPtr::adopt(new Torrent());
    // A peer record naming the canonical id validates against these non-canonical bytes.
    ASSERT_TRUE(decodeInto(*received, recordWith(meta, L"n", tbxSha1Id(canonical))));
    EXPECT_EQ(validateError(*received), "");
    TorrentPtr raw = TorrentPtr::adopt(new Torrent());
    // A record whose id is the hash of the raw info bytes fails, since every writing differs from
    // the canonical bytes.
    ASSERT_TRUE(decodeInto(*raw, recordWith(meta, L"n", tbxSha1Id(info))));
    EXPECT_EQ(validateError(*raw), "TBXTorrentDirectoryObject::validate() objid does not match content");
  }
}

// Needs the transmission-create and transmission-show command-line tools. The "Hash:" line that
// transmission-show prints is the info hash the id must equal.
TEST(TorrentObject, MadeByAnIndependentToolTheIdIsItsInfoHash) {
  tbxtest::TempDir dir;
  std::vector<uint8_t> content(70000);
  // A fixed, non-uniform byte pattern over 70000 bytes, so that the file spans more than one
  // 262144-byte piece only if the tool picks small pieces.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 300);
  tbxtest::writeFile(dir.file("single.bin"), content);
  ASSERT_EQ(tbxtest::runCommand("mkdir -p " + tbxtest::shellQuote(dir.file("folder/sub"))).status, 0);
  tbxtest::writeFile(dir.file("folder/a.txt"), {'a'});
  tbxtest::writeFile(dir.file("folder/sub/b.txt"), std::vector<uint8_t>(5000, 'b'));
  // The tools run with the temp dir as HOME.
  const std::string env = "HOME=" + tbxtest::shellQuote(dir.path()) + " ";
  struct Made {
    std::string source, torrent, tracker;
  } made[] = {
      {"single.bin", "one.torrent", "http://127.0.0.1:1/announce"},
      {"single.bin", "two.torrent", "http://127.0.0.2:2/other"},
      {"folder", "folder.torrent", "http://127.0.0.1:1/announce"},
  };
  std::vector<TBXOBJID> ids;
  for (const Made& m : made) {
    SCOPED_TRACE(m.torrent);
    const tbxtest::CommandResult created = tbxtest::runCommand(
        env + "transmission-create -o " + tbxtest::shellQuote(dir.file(m.torrent)) + " -t " +
        tbxtest::shellQuote(m.tracker) + " -c 'made for a test' " + tbxtest::shellQuote(dir.file(m.source)) +
        " >/dev/null 2>&1");
    ASSERT_EQ(created.status, 0) << "transmission-create (scripts/setup.sh installs transmission-cli)";
    const tbxtest::CommandResult shown =
        tbxtest::runCommand(env + "transmission-show " + tbxtest::shellQuote(dir.file(m.torrent)) +
                            " | sed -n 's/^ *Hash: *//p'");
    ASSERT_EQ(shown.status, 0);
    TBXOBJID infoHash;
    // Only the first 40 characters, the hex hash, are parsed.
    ASSERT_TRUE(infoHash.fromString(shown.out.substr(0, 40))) << shown.out;

    std::ifstream in(dir.file(m.torrent), std::ios::binary);
    // The stream constructor reads the file the tool wrote.
    TorrentPtr t = TorrentPtr::adopt(new Torrent(in));
    EXPECT_EQ(t->getObjId(), infoHash);
    EXPECT_EQ(t->torrentName(), std::wstring(m.source.begin(), m.source.end()));
    EXPECT_NE(t->getCreationDate(), 0u);
    EXPECT_EQ(validateError(*t), "");
    ids.push_back(t->getObjId());
  }
  // The two single.bin torrents differ only outside info, so their ids are equal.
  EXPECT_EQ(ids[0], ids[1]);  // another tracker, the same torrent
  EXPECT_NE(ids[0], ids[2]);
}

TEST(TorrentObject, RefusalsLeaveTheObjectUnloaded) {
  // 200 nested lists inside info. The test expects this to be refused as an invalid map, so the
  // nesting limit lies below this depth.
  const std::string deep = D({{"info", std::string(200, 'l') + std::string(200, 'e')}});
  struct Case {
    const char* what;
    std::string meta;
    std::wstring name;
    const char* error;
  } cases[] = {
      {"no data", "", L"n", "TBXTorrentDirectoryObject::Invalid torrent data specified"},
      {"no name", metainfo(singleInfo()), L"", "TBXTorrentDirectoryObject::Invalid torrent data specified"},
      {"an integer", "i1e", L"n", "TBXTorrentDirectoryObject::Invalid torrent map"},
      {"a list", "l4:infoe", L"n", "TBXTorrentDirectoryObject::Invalid torrent map"},
      {"cut short", metainfo(singleInfo()).substr(0, 60), L"n", "TBXTorrentDirectoryObject::Invalid torrent map"},
      {"trailing garbage", metainfo(singleInfo()) + "\n", L"n", "TBXTorrentDirectoryObject::Invalid torrent map"},
      {"nested too deep", deep, L"n", "TBXTorrentDirectoryObject::Invalid torrent map"},
      {"huge text length", "d4:info99999999999:e", L"n", "TBXTorrentDirectoryObject::Invalid torrent map"},
      {"no info", D({{"announce", S("x")}}), L"n", "bencode: key \"info\" missing"},
      {"info a list", D({{"info", L({S("name")})}}), L"n",
       "bencode: the value searched for a key is a list, not a dictionary"},
      {"no name", D({{"info", D({{"length", I(1)}})}}), L"n", "bencode: key \"name\" missing"},
      {"name an integer", D({{"info", D({{"name", I(1)}})}}), L"n",
       "bencode: the value read as text is an integer, not a text"},
      {"UTF-8 name a list", D({{"info", D({{"name", S("a")}, {"name.utf-8", L({})}})}}), L"n",
       "bencode: the value read as text is a list, not a text"},
  };
  // Each refusal must leave no data, a size of zero and a null id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TorrentPtr t = TorrentPtr::adopt(new Torrent());
    EXPECT_EQ(loadError(*t, c.meta, c.name), c.error);
    EXPECT_EQ(t->torrentSize(), 0u);
    EXPECT_EQ(t->torrentData(), nullptr);
    EXPECT_TRUE(t->getObjId().isNull());
  }
  // A second loadData is refused and the first content, id and name stay.
  TorrentPtr loaded = load(metainfo(singleInfo()));
  const TBXOBJID id = loaded->getObjId();
  EXPECT_EQ(loadError(*loaded, metainfo(singleInfo("other"))),
            "TBXTorrentDirectoryObject::cannot call loadData() on already setup objects");
  EXPECT_EQ(loaded->getObjId(), id);
  EXPECT_EQ(loaded->torrentName(), L"file.bin");
}

TEST(TorrentObject, SizeBoundInEveryPath) {
  // kMaxMetainfoLength is enforced on three paths: loadData, the stream constructor and record
  // decoding. Each path is tried at the limit and one byte over it.
  const std::string atLimit = metainfoOfSize(Torrent::kMaxMetainfoLength);
  ASSERT_EQ(atLimit.size(), Torrent::kMaxMetainfoLength);
  const std::string overLimit = metainfoOfSize(Torrent::kMaxMetainfoLength + 1);
  ASSERT_EQ(overLimit.size(), Torrent::kMaxMetainfoLength + 1);

  EXPECT_EQ(load(atLimit)->torrentSize(), Torrent::kMaxMetainfoLength);
  TorrentPtr t = TorrentPtr::adopt(new Torrent());
  EXPECT_EQ(loadError(*t, overLimit), "TBXTorrentDirectoryObject::Torrent too large");

  std::istringstream fits(atLimit);
  EXPECT_EQ(TorrentPtr::adopt(new Torrent(fits))->torrentSize(), Torrent::kMaxMetainfoLength);
  std::istringstream tooLarge(overLimit);
  try {
    Torrent refused(tooLarge);
    FAIL() << "a torrent over the limit was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXTorrentDirectoryObject::Torrent too large");
  }

  // An endless stream is given up one byte past the limit, not read whole.
  EndlessBuf endless;
  std::istream in(&endless);
  EXPECT_THROW(Torrent huge(in), std::runtime_error);
  // The constructor stops after limit+1 bytes. handedOut may exceed that by up to one 4096-byte
  // chunk already buffered.
  EXPECT_LE(endless.handedOut, Torrent::kMaxMetainfoLength + 1 + 4096);

  // A record claiming more is refused before anything is allocated.
  TBXOutputCDR out;
  TBXStream s(out);
  TorrentPtr empty = TorrentPtr::adopt(new Torrent());
  empty->TBXOwnedDirectoryObject::serial(s);
  uint32_t n = Torrent::kMaxMetainfoLength + 1;
  s.serial(n);
  EXPECT_EQ(decodeError(*TorrentPtr::adopt(new Torrent()), out.toVector()),
            "TBXTorrentDirectoryObject: invalid length => object corrupted ?");
}

TEST(TorrentObject, StreamInAnErrorStateIsRefused) {
  // This stream failed to open, so it is in an error state before any read.
  std::ifstream missing("/nonexistent/x.torrent", std::ios::binary);
  try {
    Torrent t(missing);
    FAIL() << "a stream that did not open was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXTorrentDirectoryObject::Invalid torrent stream");
  }
  std::istringstream loaded(metainfo(singleInfo("from stream")));
  TorrentPtr t = TorrentPtr::adopt(new Torrent(loaded));
  EXPECT_EQ(t->torrentName(), L"from stream");
}

// Case 1: the UTF-8 name wins over the plain one. Case 2: an invalid byte inside it becomes
// U+FFFD. Cases 3 and 4: the expected text equals each byte widened as a signed char, e.g. 0xE2 as
// -30 and 0xE9 as -23.
TEST(TorrentObject, NamesPreferUtf8AndFallBackToTheBytes) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> nameKeys;
    std::wstring expected;
  } cases[] = {
      {"UTF-8 name preferred", {{"name", S("plain")}, {"name.utf-8", S("Gr\xC3\xBC\xC3\x9F" "e")}}, L"Gr\u00FC\u00DFe"},
      {"invalid UTF-8 inside", {{"name", S("x")}, {"name.utf-8", S("a\xFF" "b")}}, L"a\uFFFDb"},
      {"UTF-8 cut at the end", {{"name", S("x")}, {"name.utf-8", S("ab\xE2\x82")}},
       std::wstring{L'a', L'b', static_cast<wchar_t>(-30), static_cast<wchar_t>(-126)}},
      {"plain name widened byte by byte", {{"name", S("\xE9t\xE9")}},
       std::wstring{static_cast<wchar_t>(-23), L't', static_cast<wchar_t>(-23)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "length" comes first so that the keys, including "name" and "name.utf-8", stay in sorted
    // order.
    std::vector<std::pair<std::string, std::string>> info = {{"length", I(3)}};
    info.insert(info.end(), c.nameKeys.begin(), c.nameKeys.end());
    EXPECT_EQ(load(D({{"info", D(info)}}))->torrentName(), c.expected);
  }
}

TEST(TorrentObject, ExpiresOneHundredEightyDaysAfterItsCreationDate) {
  // The clock stands at T0, so each case's age is T0 minus its creation date.
  TBXManualClock clock(T0);
  struct Case {
    const char* what;
    std::string meta;
    bool expired;
  } cases[] = {
      {"179 days old", metainfo(singleInfo(), "t", T0 - 179 * kDay), false},
      {"181 days old", metainfo(singleInfo(), "t", T0 - 181 * kDay), true},
      {"dated in the future", metainfo(singleInfo(), "t", T0 + 400 * kDay), false},
      {"no creation date", D({{"info", singleInfo()}}), false},
      {"creation date no integer", D({{"creation date", S("yesterday")}, {"info", singleInfo()}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TorrentPtr t = load(c.meta);
    t->setClock(clock);
    // 181 days expires while 179 does not. A future date never expires. A missing or non-integer
    // date falls back to ordinary aging.
    EXPECT_EQ(t->isExpired(), c.expired);
  }
  // Without a date it lives as any object does: until a day passes unseen.
  TorrentPtr undated = load(D({{"info", singleInfo()}}));
  EXPECT_EQ(undated->getCreationDate(), 0u);
  undated->setClock(clock);
  // One second past the one-day aging since the undated torrent was last seen.
  clock.advance(kDay + 1);
  EXPECT_TRUE(undated->isExpired());
  // After setValid(true) the undated torrent is no longer expired at this clock time.
  undated->setValid(true);
  EXPECT_FALSE(undated->isExpired());
  // A dated one does not expire for being unseen: its date decides.
  TorrentPtr dated = load(metainfo(singleInfo(), "t", T0));
  dated->setClock(clock);
  // Eleven days past T0 in total, well beyond one day's aging, yet under 180 days since its date.
  clock.advance(10 * kDay);
  EXPECT_FALSE(dated->isExpired());
}

TEST(TorrentObject, RecordsRoundTripAndValidateAgainstTheirMetainfo) {
  const std::string meta = metainfo(singleInfo("real name"));
  TorrentPtr t = load(meta);
  // An owner is set so that the owner hash travels in the record.
  t->setOwner(tbxtest::kSequenceId);
  const std::vector<uint8_t> record = encodeObject(*t);
  TorrentPtr back = TorrentPtr::adopt(new Torrent());
  ASSERT_TRUE(decodeInto(*back, record));
  EXPECT_EQ(back->getObjId(), t->getObjId());
  EXPECT_EQ(back->getOwnerHash(), t->getOwnerHash());
  EXPECT_EQ(back->torrentSize(), meta.size());
  EXPECT_EQ(back->getCreationDate(), 0u);  // not on the wire: validate derives it
  EXPECT_EQ(validateError(*back), "");
  EXPECT_EQ(back->getCreationDate(), static_cast<uint32_t>(T0));
  // Re-encoding gives the same bytes, so no field changes in the round trip.
  EXPECT_EQ(encodeObject(*back), record);
  // 132 bytes plus the metainfo length plus 2 bytes for each of the 9 characters of "real name".
  EXPECT_EQ(back->getSizeOnWire(), 132u + meta.size() + 2u * 9u);

  // The record's name gives way to the metainfo's.
  TorrentPtr renamed = TorrentPtr::adopt(new Torrent());
  // The record's name is kept after decoding and only replaced when validate reads the metainfo.
  ASSERT_TRUE(decodeInto(*renamed, recordWith(meta, L"spoofed", t->getObjId())));
  EXPECT_EQ(renamed->torrentName(), L"spoofed");
  EXPECT_EQ(validateError(*renamed), "");
  EXPECT_EQ(renamed->torrentName(), L"real name");

  struct Case {
    const char* what;
    std::string meta;
    TBXOBJID id;
    const char* error;
  } cases[] = {
      {"another id", meta, tbxtest::kSequenceId, "TBXTorrentDirectoryObject::validate() objid does not match content"},
      {"no metainfo", "", TBXOBJID::Null, "TBXTorrentDirectoryObject::Invalid torrent map"},
      {"no dictionary", "li1ee", tbxSha1Id(std::string("li1ee")), "TBXTorrentDirectoryObject::Invalid torrent map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TorrentPtr bad = TorrentPtr::adopt(new Torrent());
    ASSERT_TRUE(decodeInto(*bad, recordWith(c.meta, L"n", c.id)));
    EXPECT_EQ(validateError(*bad), c.error);
  }
}

TEST(TorrentExtracter, SingleFileWithEveryKey) {
  // The tracker holds & < > characters so the test can check escaping. The length 123456789012
  // does not fit in 32 bits.
  const std::string meta = D({{"announce", S("http://t.example/a?x=1&y=<2>")},
                              {"comment", S("nice")},
                              {"created by", S("maker 1.0")},
                              {"creation date", I(T0)},
                              {"info", singleInfo("song.ogg", 123456789012)}});
  TorrentPtr t = load(meta);
  t->setOwner(tbxtest::kSequenceId);
  auto e = extracterFor(*t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->getClassName(), "TBXTorrentDirectoryObject");
  EXPECT_EQ(e->getShortName(), L"song.ogg");
  const std::wstring owner = cast_xstring(t->getOwnerHash().toString());
  // Elements come in a fixed order with escaped text. The excerpt is the comment and the name
  // joined by " -- ".
  EXPECT_EQ(e->getInfo(), L"<ownerid>" + owner + L"</ownerid>"
                          L"<albumid>http://t.example/a?x=1&amp;y=&lt;2&gt;</albumid>"
                          L"<artist>maker 1.0</artist>"
                          L"<creationdate>1700000000</creationdate>"
                          L"<size>123456789012</size>"
                          L"<excerpt>nice -- song.ogg</excerpt>");
  TorrentPtr unloaded = TorrentPtr::adopt(new Torrent());
  // An unloaded torrent gives an empty string, with not even an ownerid element.
  EXPECT_EQ(extracterFor(*unloaded)->getInfo(), L"");
}

TEST(TorrentExtracter, ManyFilesGiveABoundedExcerptAndTheWholeSize) {
  std::string files = "l";
  uint64_t total = 0;
  // Lengths 0 to 2999 add up to 4498500, and the last file adds 1, giving 4498501.
  for (int i = 0; i < 3000; ++i) {
    files += D({{"length", I(i)}, {"path", L({S("dir"), S("file" + std::to_string(i))})}});
    total += static_cast<uint64_t>(i);
  }
  files += D({{"length", I(1)}, {"path", L({S("plain")})}, {"path.utf-8", L({S("\xC3\xA9t\xC3\xA9")})}});
  total += 1;
  files += "e";
  // The UTF-8 comment (a euro sign) opens the excerpt. Path components follow, each joined by " --
  // ".
  TorrentPtr t = load(D({{"comment.utf-8", S("\xE2\x82\xAC")}, {"info", D({{"files", files}, {"name", S("many")}})}}));
  const std::wstring info = extracterFor(*t)->getInfo();
  EXPECT_NE(info.find(L"<size>" + std::to_wstring(total) + L"</size>"), std::wstring::npos) << info.substr(0, 200);
  const size_t start = info.find(L"<excerpt>") + 9;
  const std::wstring excerpt = info.substr(start, info.find(L"</excerpt>") - start);
  // rfind at position 0 checks that the excerpt starts with this text.
  EXPECT_EQ(excerpt.rfind(L"\u20AC -- dir -- file0 -- dir -- file1 -- ", 0), 0u) << excerpt.substr(0, 80);
  EXPECT_GT(excerpt.size(), 1023u);
  // The excerpt stops once it passes 1023 characters and ends within 40 more. The UTF-8 path at
  // the end of the list is never reached.
  EXPECT_LT(excerpt.size(), 1023u + 40u);
  EXPECT_EQ(info.find(L"<albumid>"), std::wstring::npos);  // no tracker: no element

  // Without an excerpt limit reached, UTF-8 paths are preferred.
  const std::string few = L({D({{"length", I(1)}, {"path", L({S("plain")})}, {"path.utf-8", L({S("\xC3\xA9")})}})});
  // With only one file, the UTF-8 path "é" is used instead of "plain".
  TorrentPtr small = load(D({{"info", D({{"files", few}, {"name", S("few")}})}}));
  const std::wstring smallInfo = extracterFor(*small)->getInfo();
  EXPECT_NE(smallInfo.find(L"<size>1</size><excerpt>\u00E9 -- </excerpt>"), std::wstring::npos);
}

TEST(TorrentExtracter, BrokenMetainfoGivesWhatWasGathered) {
  LogCapture log;
  // A negative length is refused: logged, and the walk ends with what it had.
  const std::string files = L({D({{"length", I(5)}, {"path", L({S("a")})}}), D({{"length", I(-7)}, {"path", L({S("b")})}}),
                               D({{"length", I(9)}, {"path", L({S("c")})}})});
  // An integer announce gives no albumid element without an error. The walk stops at the negative
  // length, so only file a counts: its size 5 and "a -- ". File c is never reached.
  TorrentPtr t = load(D({{"announce", I(3)}, {"info", D({{"files", files}, {"name", S("x")}})}}));
  const std::wstring owner = L"<ownerid>" + cast_xstring(t->getOwnerHash().toString()) + L"</ownerid>";
  EXPECT_EQ(extracterFor(*t)->getInfo(), owner + L"<size>5</size><excerpt>a -- </excerpt>");
  EXPECT_EQ(log.count(LM_ERROR, "TBXMSInfoExtracterForTBXTorrentDirectoryObject:: negative file length -7"), 1u);

  // Metainfo that is no dictionary (only a record can carry it): the owner alone.
  TorrentPtr notMap = TorrentPtr::adopt(new Torrent());
  // Decoding accepts metainfo that is not a dictionary. The extracter then gives only the ownerid.
  // Neither object has an owner set, so the owner text built from t applies here too.
  ASSERT_TRUE(decodeInto(*notMap, recordWith("li1ee", L"n", TBXOBJID::Null)));
  EXPECT_EQ(extracterFor(*notMap)->getInfo(), owner);
  TorrentPtr garbage = TorrentPtr::adopt(new Torrent());
  // A truncated dictionary gives the same result: the owner alone.
  ASSERT_TRUE(decodeInto(*garbage, recordWith("d4:info", L"n", TBXOBJID::Null)));
  EXPECT_EQ(extracterFor(*garbage)->getInfo(), owner);
}

TEST(TorrentAdapter, PropertiesBothWays) {
  auto adapter = tbxCreatePropsAdapter("TBXTorrentDirectoryObject");
  ASSERT_TRUE(adapter);
  TorrentPtr t = TorrentPtr::adopt(new Torrent());
  adapter->setObject(t.get());
  // An unloaded torrent has no properties.
  EXPECT_TRUE(adapter->getProps().empty());

  const std::string meta = D({{"info", D({{"length", I(1)}, {"name", S("x")}, {"name.utf-8", S("\xC3\xA9t\xC3\xA9")}})}});
  // "binary" loads the metainfo. The given "name" is ignored in favour of the metainfo's
  // name.utf-8.
  ASSERT_TRUE(adapter->setProps({{"binary", meta}, {"name", "ignored"}}));
  EXPECT_EQ(t->torrentName(), L"\u00E9t\u00E9");
  // getProps returns the metainfo bytes and the name encoded as UTF-8.
  EXPECT_EQ(adapter->getProps(), (Props{{"binary", meta}, {"name", "\xC3\xA9t\xC3\xA9"}}));

  struct Case {
    const char* what;
    Props props;
    const char* logged;
  } cases[] = {
      {"already loaded", {{"binary", meta}}, "cannot call loadData() on already setup objects"},
      {"no binary", {{"name", "n"}}, "TBXTorrentDirectoryObject::Invalid torrent data specified"},
      {"not bencode", {{"binary", "hello"}}, "TBXTorrentDirectoryObject::Invalid torrent map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only "already loaded" reuses t, which already holds metainfo. The other cases use fresh
    // objects.
    TorrentPtr target = std::string(c.what) == "already loaded" ? t : TorrentPtr::adopt(new Torrent());
    adapter->setObject(target.get());
    LogCapture log;
    // setProps returns false rather than throwing, and logs exactly one error that carries the
    // exception text.
    EXPECT_FALSE(adapter->setProps(c.props));
    EXPECT_EQ(log.count(LM_ERROR, " TBXPropsAdapterForTBXTorrentDirectoryObject::setProps() exception: "), 1u);
    EXPECT_TRUE(log.contains(c.logged));
  }
}
