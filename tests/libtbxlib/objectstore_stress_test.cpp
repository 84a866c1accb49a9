// Eight threads on the same ids: adding (new, older, forged and merging
// copies, fresh ones and ones already stored), removing, persisting and
// loading, serialising chunks and offering them back, node records and node
// choices, the blacklist and the republish scan, all at once. What must hold:
// no deadlock, no use after free (run it under the sanitizers), no version
// going backwards, no object used under the store lock, nothing leaked.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cdr.h"
#include "dirobjects.h"
#include "dirobjectschunk.h"
#include "message.h"
#include "nodeobject.h"
#include "objectstore.h"
#include "stream.h"
#include "support/dorecords.h"
#include "support/keypairs.h"
#include "support/logcapture.h"
#include "support/storeobjects.h"
#include "support/testutil.h"

using tbxtest::idOfByte;
using tbxtest::makeServed;
using tbxtest::makeStored;

namespace {

constexpr int kThreads = 8;
constexpr int kOpsPerThread = 3000;
constexpr int kVersioned = 10;  // ids of signed, versioned objects
constexpr int kServed = 4;      // ids of mergeable served objects
constexpr int kNodes = 6;
constexpr uint64_t kVersions = 24;

const TBXOBJID kLocal = idOfByte(0x4C);

TBXOBJID versionedId(int i) { return idOfByte(static_cast<uint8_t>(0x10 + i)); }
TBXOBJID servedId(int i) { return idOfByte(static_cast<uint8_t>(0x30 + i)); }
TBXOBJID nodeId(int i) { return idOfByte(static_cast<uint8_t>(0x50 + i)); }
TBXOBJID serverId(int i) { return idOfByte(static_cast<uint8_t>(0x70 + i)); }

// Records of the objects, to decode fresh copies from, as a node receives them.
using tbxtest::encodeObject;

TBXDirectoryObjectPtr decode(const std::vector<uint8_t>& record) {
  TBXInputCDR in(record.data(), record.size());
  TBXStream s(in);
  return tbxReadDirectoryObject(s, TBXClock::real());
}

struct Records {
  // [id][version-1]: signed with the key of the id; forged: signed with another.
  std::vector<std::vector<std::vector<uint8_t>>> versioned;
  std::vector<std::vector<uint8_t>> forged;
  // [id][server]
  std::vector<std::vector<std::vector<uint8_t>>> served;
};

const Records& records() {
  static const Records r = [] {
    Records r;
    auto keyA = tbxtest::fixtureKeyPair(1024);
    auto keyB = tbxtest::fixtureKeyPair(2048);
    r.versioned.resize(kVersioned);
    for (int i = 0; i < kVersioned; ++i) {
      for (uint64_t v = 1; v <= kVersions; ++v) {
        auto o = makeStored(versionedId(i), v, "v" + std::to_string(v), keyA.get());
        r.versioned[i].push_back(encodeObject(*o));
      }
      auto forged = makeStored(versionedId(i), kVersions + 1, "forged", keyB.get());
      r.forged.push_back(encodeObject(*forged));
    }
    r.served.resize(kServed);
    for (int i = 0; i < kServed; ++i) {
      for (int s = 0; s < 4; ++s) {
        auto o = makeServed(servedId(i), 1 + s % 2, serverId(s), s % 2 ? keyB.get() : keyA.get());
        r.served[i].push_back(encodeObject(*o));
      }
    }
    return r;
  }();
  return r;
}

// Removal epochs: odd while a removal of the id is under way. Two readings of
// a version may be compared only when no removal began or ended between them.
struct Epochs {
  std::array<std::atomic<uint64_t>, 256> byId{};
  std::atomic<uint64_t>& of(const TBXOBJID& id) { return byId[id[0]]; }
};

struct Counts {
  std::atomic<long> added{0}, refused{0}, removed{0}, persisted{0}, loaded{0}, chunks{0},
      reoffered{0}, observed{0}, nodeCalls{0}, scans{0};
};

struct Observation {
  uint64_t epoch = 0;
  uint64_t version = 0;
  bool seen = false;
};

void worker(int index, TBXObjectStore& store, Epochs& epochs, Counts& counts,
            const std::string& file, std::atomic<long>& regressions) {
  const Records& recs = records();
  std::mt19937 rng(1234 + index);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  std::map<TBXOBJID, Observation> last;
  TBXObjectStoreRouterAdapter adapter(store);

  auto allIds = [&](int k) {
    const int n = kVersioned + kServed + kNodes;
    k %= n;
    if (k < kVersioned) return versionedId(k);
    if (k < kVersioned + kServed) return servedId(k - kVersioned);
    return nodeId(k - kVersioned - kServed);
  };

  for (int op = 0; op < kOpsPerThread; ++op) {
    const int kind = pick(100);
    if (kind < 30) {
      const int i = pick(kVersioned);
      auto copy = decode(recs.versioned[i][pick(kVersions)]);
      (store.add(copy.get()) ? counts.added : counts.refused).fetch_add(1);
    } else if (kind < 33) {
      // Refused while a copy signed with the other key is stored; taken (and
      // the id pinned to its key) when the id was removed just before.
      auto copy = decode(recs.forged[pick(kVersioned)]);
      (store.add(copy.get()) ? counts.added : counts.refused).fetch_add(1);
    } else if (kind < 43) {
      auto copy = decode(recs.served[pick(kServed)][pick(4)]);
      (store.add(copy.get()) ? counts.added : counts.refused).fetch_add(1);
    } else if (kind < 48) {
      const TBXOBJID id = allIds(pick(100));
      auto& epoch = epochs.of(id);
      epoch.fetch_add(1);
      store.remove(id);
      epoch.fetch_add(1);
      counts.removed.fetch_add(1);
    } else if (kind < 51) {
      if (store.persist(std::wstring(file.begin(), file.end()))) counts.persisted.fetch_add(1);
      // Loading adds only copies at least as old as those of the file's time.
      if (pick(2) == 0 && store.loadFromFile(std::wstring(file.begin(), file.end()))) {
        counts.loaded.fetch_add(1);
      }
    } else if (kind < 58) {
      // Serialise what is stored (each object under its own lock), decode it
      // as a receiver would and offer it back.
      TBXMessage out;
      auto* chunk = new TBXDirectoryObjectsChunk;
      for (auto& o : store.snapshot()) {
        if (pick(3) == 0) chunk->addObj(o.get());
      }
      out.addChunk(chunk);
      TBXOutputCDR body;
      TBXStream s(body);
      out.serial(s);
      TBXMessage in;
      EXPECT_EQ(in.decodeChunks(body.data(), body.length()), 0);
      if (auto* got = dynamic_cast<TBXDirectoryObjectsChunk*>(in.getChunk("TBXDirectoryObjectsChunk"))) {
        got->updateStore(store, true);
      }
      counts.chunks.fetch_add(1);
    } else if (kind < 62) {
      // The stored objects themselves offered again, some of them replaced
      // meanwhile: the arriving and the stored copy lock in either order.
      auto held = store.snapshot();
      for (auto& o : held) {
        bool publishable;
        {
          std::lock_guard<std::recursive_mutex> g(o->pomGetTransactionLock());
          publishable = o->isPublishable();
        }
        if (publishable) store.add(o.get());
      }
      counts.reoffered.fetch_add(1);
    } else if (kind < 78) {
      const TBXOBJID id = allIds(pick(100));
      auto& epoch = epochs.of(id);
      const uint64_t before = epoch.load();
      uint64_t version = 0;
      bool present = false;
      if (auto o = store.get(id)) {
        o.lock();
        version = o->getVersion();
        present = true;
        // Maintenance touches stored objects under their own locks.
        o->setRepublish(pick(2) == 0);
      }
      const uint64_t after = epoch.load();
      Observation& prev = last[id];
      if (present && before == after && (before & 1) == 0) {
        if (prev.seen && prev.epoch == before && version < prev.version) {
          regressions.fetch_add(1);
          ADD_FAILURE() << id << " went from version " << prev.version << " to " << version;
        }
        prev = {before, version, true};
      }
      counts.observed.fetch_add(1);
    } else if (kind < 88) {
      const TBXOBJID id = nodeId(pick(kNodes));
      store.addNode(id, TBXIPv4(0x7F000001, static_cast<uint16_t>(4000 + pick(3))), pick(2) == 0,
                    pick(2) == 0);
      TBXIPv4 address;
      bool valid;
      store.getNodeInfo(id, address, valid);
      adapter.addUnverifiedNode(nodeId(pick(kNodes)), TBXIPv4(0x7F000002, 4000));
      (void)adapter.lookupNode(nodeId(pick(kNodes)));
      counts.nodeCalls.fetch_add(1);
    } else if (kind < 93) {
      (void)store.getStartupGatewayNode();
      EXPECT_LE(store.getRelayNodes().size(), 3u);
      (void)store.getNbrValidNodes();
      EXPECT_LE(store.getNbrNodes(), store.getNbrObjects() + kNodes);
      counts.nodeCalls.fetch_add(1);
    } else if (kind < 96) {
      TBXObjectStore::NodeBlacklist list;
      if (pick(2) == 0) list.insert(serverId(pick(4)));
      store.setNodeBlacklist(list);
      (void)store.getNodeBlacklist();
    } else {
      adapter.republishLocalObjects(kLocal, [&](const TBXOBJID&) { return pick(2) == 0; });
      counts.scans.fetch_add(1);
    }
  }
}

}  // namespace

TEST(ObjectStoreStress, EightThreadsOnTheSameIds) {
  records();  // the keys and records are made before the clock starts
  const long liveBefore = tbxtest::liveStoreObjects.load();
  tbxtest::TempDir dir;
  Epochs epochs;
  Counts counts;
  std::atomic<long> regressions{0};
  {
    tbxtest::LogCapture quiet;  // thousands of debug lines
    TBXObjectStore store(kLocal);
    std::vector<std::future<void>> done;
    for (int t = 0; t < kThreads; ++t) {
      const std::string file = dir.file("datastore" + std::to_string(t) + ".bin");
      done.push_back(std::async(std::launch::async, worker, t, std::ref(store), std::ref(epochs),
                                std::ref(counts), file, std::ref(regressions)));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (auto& f : done) {
      if (f.wait_until(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "ObjectStoreStress: threads still running at the deadline: deadlock\n");
        std::abort();  // the threads cannot be joined; end the run with the report
      }
      f.get();
    }
    EXPECT_EQ(store.getNbrNodes() <= static_cast<uint32_t>(kNodes), true);
    uint32_t nodes = 0;
    for (auto& o : store.snapshot()) {
      if (std::string(o->pomGetRuntimeClass()->className) == "TBXNodeDirectoryObject") ++nodes;
    }
    EXPECT_EQ(store.getNbrNodes(), nodes) << "the node count stays exact";
  }
  EXPECT_EQ(regressions.load(), 0);
  EXPECT_EQ(tbxtest::callsUnderStoreLock.load(), 0) << "an object was used under the store lock";
  EXPECT_EQ(tbxtest::liveStoreObjects.load(), liveBefore) << "objects leaked or freed twice";
  // Every kind of operation really ran.
  for (const auto* c : {&counts.added, &counts.refused, &counts.removed, &counts.persisted,
                        &counts.loaded, &counts.chunks, &counts.reoffered, &counts.observed,
                        &counts.nodeCalls, &counts.scans}) {
    EXPECT_GT(c->load(), 0);
  }
}
