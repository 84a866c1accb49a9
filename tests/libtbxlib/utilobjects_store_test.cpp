// User objects in the node's store: read by class name from a peer's record,
// and written to the datastore and read back after a restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdr.h"
#include "clock.h"
#include "datastore.h"
#include "dirobjects.h"
#include "objectstore.h"
#include "stream.h"
#include "support/dorecords.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "sha1id.h"
#include "utilobjects.h"

namespace {

// Fixed start time for the manual clock. It is also the "creation date" written inside kMetainfo,
// which expectSame checks on the torrent.
constexpr int64_t T0 = 1'700'000'000;

// Hand-written bencode metainfo: a single-file info dictionary named song.flac with length 42 and
// a 20-byte pieces value. expectSame compares the torrent's data with these exact bytes.
const std::string kMetainfo =
    "d8:announce20:http://127.0.0.1:1/a13:creation datei1700000000e"
    "4:infod6:lengthi42e4:name9:song.flac12:piece lengthi262144e6:pieces20:ppppppppppppppppppppee";

// Each char becomes one wchar_t, so the result only matches the intended path when the path is
// plain ASCII.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// pairA signs both objects in SetUp. The tests use pairA or pairB as the store's own id, which
// decides whether the objects count as local or as coming from a peer.
class UserObjectsInTheStore : public tbxtest::TwoKeyPairs {
 protected:
  // A signed generic object and a torrent owned by pairA's node.
  void SetUp() override {
    // The generic object gets its content through the property adapter. "binary" becomes the data
    // that getData returns, and the name is given as UTF-8 bytes, which expectSame reads back as a
    // wide string.
    generic = pomTransactionPtrManager<TBXUserGenericDirectoryObject>::adopt(new TBXUserGenericDirectoryObject());
    auto adapter = tbxCreatePropsAdapter("TBXUserGenericDirectoryObject");
    adapter->setObject(generic.get());
    ASSERT_TRUE(adapter->setProps({{"binary", "user data"}, {"name", "caf\xC3\xA9"}}));
    // Version and clock are set before sign. The first test changes the name after signing, which
    // makes the signature fail on read.
    generic->setVersion(3);
    generic->setClock(clock);
    ASSERT_TRUE(generic->sign(*pairA));

    // The torrent's id comes from its metainfo, so it exists before signing. Its owner is set to
    // pairA's id, which is what isLocal checks later.
    torrent = pomTransactionPtrManager<TBXTorrentDirectoryObject>::adopt(new TBXTorrentDirectoryObject(
        L"noname", reinterpret_cast<const uint8_t*>(kMetainfo.data()), static_cast<uint32_t>(kMetainfo.size())));
    torrent->setOwner(pairA->getObjId());
    torrent->setVersion(1);
    torrent->setClock(clock);
    ASSERT_TRUE(torrent->sign(*pairA));
  }

  // Picks the checks by the object's dynamic class. An object of neither class fails the test
  // instead of passing silently.
  void expectSame(TBXBaseDirectoryObject* o) {
    if (auto* g = dynamic_cast<TBXUserGenericDirectoryObject*>(o)) {
      EXPECT_EQ(g->getData(), "user data");
      EXPECT_EQ(g->getName(), L"caf\u00E9");
      EXPECT_EQ(g->getVersion(), 3u);
      EXPECT_TRUE(g->isLocal(pairA->getObjId()));
    } else if (auto* t = dynamic_cast<TBXTorrentDirectoryObject*>(o)) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(t->torrentData()), t->torrentSize()), kMetainfo);
      EXPECT_EQ(t->torrentName(), L"song.flac");
      // The date is the metainfo's "creation date" value, not the clock's time.
      EXPECT_EQ(t->getCreationDate(), 1700000000u);
      EXPECT_TRUE(t->isLocal(pairA->getObjId()));
    } else {
      ADD_FAILURE() << "an object of another class came back";
    }
  }

  TBXManualClock clock{T0};
  pomTransactionPtrManager<TBXUserGenericDirectoryObject> generic;
  pomTransactionPtrManager<TBXTorrentDirectoryObject> torrent;
};

}  // namespace

TEST_F(UserObjectsInTheStore, ReadByClassNameValidatedAndStored) {
  // The store belongs to pairB, so both objects come in as records from a peer.
  TBXObjectStore store(pairB->getObjId(), clock);
  for (TBXBaseDirectoryObject* sent : {static_cast<TBXBaseDirectoryObject*>(generic.get()),
                                       static_cast<TBXBaseDirectoryObject*>(torrent.get())}) {
    SCOPED_TRACE(sent->pomGetRuntimeClass()->className);
    // Full wire round trip: the object is encoded to a record, then read back by
    // tbxReadDirectoryObject, which picks the class from the record alone.
    const std::vector<uint8_t> record = tbxtest::encodeObject(*sent);
    TBXInputCDR in(record.data(), record.size());
    TBXStream s(in);
    TBXDirectoryObjectPtr got = tbxReadDirectoryObject(s, clock);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->getObjId(), sent->getObjId());
    expectSame(got.get());
    EXPECT_TRUE(store.add(got.get()));
  }
  // The generic object is expected under the SHA-1 of its data bytes.
  EXPECT_TRUE(store.isPresent(tbxSha1Id(std::string("user data"))));
  EXPECT_TRUE(store.isPresent(torrent->getObjId()));

  // A generic record whose signature no longer holds is refused whole.
  generic->setName(L"changed");
  // This record still carries the signature made before the name change.
  const std::vector<uint8_t> record = tbxtest::encodeObject(*generic);
  TBXInputCDR in(record.data(), record.size());
  TBXStream s(in);
  // Captures the log output the refused read writes.
  tbxtest::LogCapture quiet;
  EXPECT_THROW(tbxReadDirectoryObject(s, clock), std::runtime_error);
}

TEST_F(UserObjectsInTheStore, SurviveTheDatastore) {
  // The first store lives in an inner scope and is destroyed before loading. The loaded store
  // therefore depends only on what was persisted under dir.
  tbxtest::TempDir dir;
  {
    TBXObjectStore store(pairA->getObjId(), clock);
    ASSERT_TRUE(store.add(generic.get()));
    ASSERT_TRUE(store.add(torrent.get()));
    ASSERT_TRUE(tbxPersistDatastore(store, wide(dir.path())));
  }
  TBXObjectStore loaded(pairA->getObjId(), clock);
  ASSERT_TRUE(tbxLoadDatastore(loaded, wide(dir.path())));
  // Each id must come back with its content, version and local ownership intact.
  for (const TBXOBJID& id : {generic->getObjId(), torrent->getObjId()}) {
    SCOPED_TRACE(id.toString());
    TBXDirectoryObjectPtr o = loaded.get(id);
    ASSERT_TRUE(o);
    expectSame(o.get());
  }
}
