/*
 * Checks TBXMetaSearchResultsChunk, which carries a search id plus results keyed by object id,
 * each with a name, info and class name. It fixes the wire bytes and keeps the first result for a
 * repeated id, both when adding and when decoding. It caps results at 5000, refuses truncated
 * bytes, and shows dumpToListener handing results over until the listener refuses or has ended.
 */
#include "MetaSearch/msresultschunk.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "MetaSearch/msresultslistener.h"
#include "cdr.h"
#include "message.h"
#include "stream.h"
#include "support/dorecords.h"
#include "support/testutil.h"
#include "support/wire.h"

using tbxtest::encodeChunk;
using tbxtest::hex;
using tbxtest::kSequenceId;

namespace {

// Decodes as a node does: a refused body gives null, and the chunk found is taken over.
std::unique_ptr<TBXMetaSearchResultsChunk> decodeOne(const std::vector<uint8_t>& body) {
  TBXMessage m;
  if (m.decodeChunks(body.data(), body.size()) != 0) return nullptr;
  return std::unique_ptr<TBXMetaSearchResultsChunk>(
      static_cast<TBXMetaSearchResultsChunk*>(m.removeChunk("TBXMetaSearchResultsChunk").release()));
}

// Stamps i, little-endian, into the last four bytes of kSequenceId, so each index gives its own
// id.
TBXOBJID idOfIndex(uint32_t i) {
  TBXOBJID id = kSequenceId;
  for (int b = 0; b < 4; ++b) id[16 + b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

// All results share one name, an empty info and class C, so these chunks differ only in count.
std::vector<uint8_t> chunkWithResults(uint32_t n) {
  TBXMetaSearchResultsChunk c;
  c.setId(kSequenceId);
  for (uint32_t i = 0; i < n; ++i) c.add(idOfIndex(i), L"n", L"", "C");
  return encodeChunk(c);
}

class Recorder : public TBXMSResultsListener {
 public:
  bool addResults(const TBXOBJID& id, const std::string& className, const std::wstring& name,
                  const std::wstring& info) override {
    seen.push_back({id, className, name, info});
    // Returns false once stopAfter results are seen. With stopAfter 2, the first call sees size 1
    // and accepts; the second sees 2 and refuses.
    return static_cast<int>(seen.size()) < stopAfter;
  }
  struct Result {
    TBXOBJID id;
    std::string className;
    std::wstring name, info;
  };
  std::vector<Result> seen;
  int stopAfter = 1 << 30;
};

}  // namespace

TEST(ResultsChunk, WireBytesAsAnIndependentEncoderWritesThem) {
  TBXMetaSearchResultsChunk c;
  // A new chunk has a null search id until setId is called.
  EXPECT_TRUE(c.getId().isNull());
  c.setId(kSequenceId);
  TBXOBJID objectId;
  for (int i = 0; i < 20; ++i) objectId[i] = 0xAB;
  c.add(objectId, L"a.mp3", L"<size>1</size>", "TBXFileSummaryDirectoryObject");
  // Written with a GIOP 1.2 little-endian encoder of our own in Python.
  const std::string expected =
      "405442584D41524B1A0000005442584D657461536561726368526573756C74734368756E6B00"
      "000102030405060708090A0B0C0D0E0F10111213000001000000"
      "ABABABABABABABABABABABABABABABABABABABAB0C00000061002E006D00700033000000"
      "1E0000003C00730069007A0065003E0031003C002F00730069007A0065003E0000000000"
      "1E00000054425846696C6553756D6D6172794469726563746F72794F626A65637400";
  const std::vector<uint8_t> bytes = encodeChunk(c);
  EXPECT_EQ(hex(bytes), hex(tbxtest::unhex(expected)));
  auto back = decodeOne(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getId(), kSequenceId);
  ASSERT_EQ(back->nbrItems(), 1u);
  // Results are looked up by object id, so getResults() is a map keyed on it.
  const auto& r = back->getResults().at(objectId);
  EXPECT_EQ(r.name, L"a.mp3");
  EXPECT_EQ(r.info, L"<size>1</size>");
  EXPECT_EQ(r.className, "TBXFileSummaryDirectoryObject");
}

TEST(ResultsChunk, AnIdKeepsItsFirstResult) {
  TBXMetaSearchResultsChunk c;
  c.add(kSequenceId, L"first", L"", "C");
  c.add(kSequenceId, L"second", L"", "C");
  // The second add with the same id is ignored, so the name stays "first".
  EXPECT_EQ(c.nbrItems(), 1u);
  EXPECT_EQ(c.getResults().at(kSequenceId).name, L"first");

  // On the wire too: a peer that lists an id twice.
  std::vector<uint8_t> bytes = chunkWithResults(2);
  auto back = decodeOne(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nbrItems(), 2u);
  // The first result: id at 64, name "n" at 84, info "" at 96, padding,
  // class "C" at 100; the second id follows at 106. Make it the first's.
  const size_t firstId = 64, secondId = 106;
  // Copying the first id over the second makes the peer's list repeat an id. Decoding keeps one
  // result instead of refusing the message.
  std::copy(bytes.begin() + firstId, bytes.begin() + firstId + 20, bytes.begin() + secondId);
  back = decodeOne(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nbrItems(), 1u);
}

TEST(ResultsChunk, DumpsToTheListenerUntilItRefuses) {
  TBXMetaSearchResultsChunk c;
  for (uint32_t i = 0; i < 5; ++i) c.add(idOfIndex(i), L"name" + std::to_wstring(i), L"<i>x</i>", "K");
  // Without a listener the dump fails at once.
  EXPECT_FALSE(c.dumpToListener(nullptr));

  Recorder all;
  EXPECT_TRUE(c.dumpToListener(&all));
  ASSERT_EQ(all.seen.size(), 5u);
  std::set<TBXOBJID> ids;
  for (const auto& r : all.seen) {
    ids.insert(r.id);
    EXPECT_EQ(r.className, "K");
    EXPECT_EQ(r.info, L"<i>x</i>");
    EXPECT_EQ(c.getResults().at(r.id).name, r.name);
  }
  EXPECT_EQ(ids.size(), 5u);

  Recorder some;
  some.stopAfter = 2;
  // The listener refuses its second result, so the dump stops there and reports false.
  EXPECT_FALSE(c.dumpToListener(&some));
  EXPECT_EQ(some.seen.size(), 2u);

  // Nothing reaches a listener whose search has ended.
  Recorder ended;
  ended.finish();
  // A listener that has finished takes nothing, and the dump reports false.
  EXPECT_FALSE(c.dumpToListener(&ended));
  EXPECT_TRUE(ended.seen.empty());

  Recorder none;
  // An empty chunk delivers nothing and still reports success.
  EXPECT_TRUE(TBXMetaSearchResultsChunk().dumpToListener(&none));
}

TEST(ResultsChunk, FiveThousandResultsPassAndMoreAreRefused) {
  auto back = decodeOne(chunkWithResults(5000));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->nbrItems(), 5000u);

  const std::vector<uint8_t> bytes = chunkWithResults(5001);
  TBXMetaSearchResultsChunk c;
  // 38 bytes reach past the marker and the longer results chunk name, to the chunk's own serial().
  TBXInputCDR in(bytes.data() + 38, bytes.size() - 38);  // past marker and name
  TBXStream s(in);
  try {
    c.serial(s);
    FAIL() << "5001 results were read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXStream::serialSTLmap() Map too big !");
  }
  EXPECT_FALSE(decodeOne(bytes));
}

TEST(ResultsChunk, ATruncatedChunkIsRefused) {
  const std::vector<uint8_t> whole = chunkWithResults(2);
  // Every length from the end of the chunk name up to one byte short of the whole must be refused.
  for (size_t len = 38; len < whole.size(); ++len) {
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(len));
    EXPECT_FALSE(decodeOne(cut)) << "cut at " << len;
  }
}
