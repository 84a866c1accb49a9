// "core.state" (byte for byte, crash-safe, refused as a whole when damaged),
// the status XML checked by an independent parser, and the debug dump.
#include "nodestate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "acehelper.h"
#include "objectstore.h"
#include "router.h"
#include "servicehandler.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/testutil.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

// Fills every byte with fill and then sets the first, so ids made with different first bytes sort
// by that byte alone. The codec test relies on this: idOf(0x10, ...) is written before idOf(0x20,
// ...).
TBXOBJID idOf(uint8_t first, uint8_t fill) {
  TBXOBJID id;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = fill;
  id[0] = first;
  return id;
}

std::string bytesOf(const std::string& hexText) {
  auto v = unhex(hexText);
  return std::string(v.begin(), v.end());
}

// Hex digits without separators.
std::string plainHex(std::string spaced) {
  spaced.erase(std::remove(spaced.begin(), spaced.end(), ' '), spaced.end());
  return spaced;
}

// Gives the hex of the encoded bytes without spaces, so it can be compared directly with the
// joined expected strings.
std::string hexOf(const std::string& bytes) {
  return plainHex(hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Counts up from 0 until n distinct ids are gathered. The set drops any repeat, so the result
// always holds exactly n ids, in the set's order.
std::set<TBXOBJID> manyIds(size_t n) {
  std::set<TBXOBJID> ids;
  for (size_t i = 0; ids.size() < n; ++i) ids.insert(TamberixNode::getIdFromRaw(std::to_string(i)));
  return ids;
}

// ------------------------------------------------------------------ codec

TEST(NodeStateCodecTest, AnEmptyStateIs21Bytes) {
  // Five little-endian 32-bit words and one byte: version 1, both limits 0, two empty blacklist
  // counts, then the bidir byte. That makes 4 * 5 + 1 = 21 bytes.
  EXPECT_EQ(hexOf(TBXNodeState().encode()), "01000000" "00000000" "00000000" "00000000"
                                            "00000000" "00");
}

TEST(NodeStateCodecTest, LimitsBlacklistsAndBidirAreWrittenInOrder) {
  TBXNodeState state;
  state.uploadLimit = 64;
  state.downloadLimit = 128;
  state.nodeBlacklist = {idOf(0x20, 0x02), idOf(0x10, 0x01)};
  state.objectBlacklist = {idOf(0x30, 0x03)};
  state.bidirMode = true;
  // The fields come in a fixed order: version, the upload limit and then the download limit as
  // floats (64 and 128, as the decoded checks below confirm), the node blacklist count and ids,
  // the object blacklist count and ids, then the bidir byte. The node ids come out sorted by first
  // byte, although 0x20 was listed first.
  const std::string expected = "01000000" "00008042" "00000043" "02000000" +
                               idOf(0x10, 0x01).toString() + idOf(0x20, 0x02).toString() +
                               "01000000" + idOf(0x30, 0x03).toString() + "01";
  EXPECT_EQ(hexOf(state.encode()), expected);

  const TBXNodeState back = TBXNodeState::decode(state.encode());
  EXPECT_EQ(back.version, 1u);
  EXPECT_EQ(back.uploadLimit, 64.0f);
  EXPECT_EQ(back.downloadLimit, 128.0f);
  EXPECT_EQ(back.nodeBlacklist, state.nodeBlacklist);
  EXPECT_EQ(back.objectBlacklist, state.objectBlacklist);
  EXPECT_TRUE(back.bidirMode);
}

TEST(NodeStateCodecTest, AVersion0StateHasNoBidirByte) {
  // A version 0 state ends after the object blacklist count, at 17 bytes, and decode leaves
  // bidirMode false.
  const TBXNodeState state =
      TBXNodeState::decode(bytesOf("00000000" "00008042" "00000000" "00000000" "00000000"));
  EXPECT_EQ(state.version, 0u);
  EXPECT_EQ(state.uploadLimit, 64.0f);
  EXPECT_FALSE(state.bidirMode);
}

TEST(NodeStateCodecTest, DamagedStatesAreRefused) {
  const std::string good = TBXNodeState().encode();
  // Every prefix shorter than the full 21 bytes is refused. This runs from cut 0, the empty input,
  // up to cut 20, which loses only the bidir byte.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_THROW(TBXNodeState::decode(good.substr(0, cut)), std::runtime_error) << cut;
  }
  try {
    // A node blacklist count of 5001 with no ids after it. The error names the count bound, not
    // the missing bytes, so the count is checked before any id is read.
    TBXNodeState::decode(bytesOf("01000000" "00000000" "00000000" "89130000"));
    FAIL() << "5001 ids accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TBXStream::serialSTLiterator() Map too big !");
  }
}

TEST(NodeStateCodecTest, ABlacklistLongerThanAReaderTakesIsCut) {
  TBXNodeState state;
  // Decode refuses a count of 5001, so encode can only have written 5000 of these ids. The first
  // id in set order survives the cut.
  state.objectBlacklist = manyIds(5001);
  const TBXNodeState back = TBXNodeState::decode(state.encode());
  ASSERT_EQ(back.objectBlacklist.size(), 5000u);
  EXPECT_EQ(*back.objectBlacklist.begin(), *state.objectBlacklist.begin());
}

// ---------------------------------------------------------- the state file

class StateFileTest : public ::testing::Test {
 protected:
  // Each test starts from a running node. Its clock is manual, so the times in the status tests
  // are exact.
  void SetUp() override {
    node = std::make_unique<TamberixNode>(setup.options, clock);
    ASSERT_TRUE(node->run());
  }
  std::string path() const { return setup.file("core.state"); }
  void writeState(const std::string& hexText) {
    auto v = unhex(hexText);
    writeFile(path(), v);
  }
  // The node's state as its file would hold it.
  std::string current() {
    TBXNodeState s;
    // Built from the live getters and encoded, so comparing the result with expected hex checks
    // all five fields at once.
    s.uploadLimit = node->getULSpeedLimit();
    s.downloadLimit = node->getDLSpeedLimit();
    s.nodeBlacklist = node->getObjectStore()->getNodeBlacklist();
    s.objectBlacklist = node->getAceHelper()->processTask->getObjectBlacklist();
    s.bidirMode = node->getBidirMode();
    return hexOf(s.encode());
  }

  NodeSetup setup;
  TBXManualClock clock;
  std::unique_ptr<TamberixNode> node;
};

TEST_F(StateFileTest, SavedStateIsReadBackByTheNextRunByteForByte) {
  node->setSpeedLimit(64, 128);
  node->getObjectStore()->setNodeBlacklist({idOf(0x10, 0x01), idOf(0x20, 0x02)});
  node->getAceHelper()->processTask->setObjectBlacklist({idOf(0x30, 0x03)});
  node->setBidirMode(true);
  node->saveState();
  const std::string expected = "01000000" "00008042" "00000043" "02000000" +
                               idOf(0x10, 0x01).toString() + idOf(0x20, 0x02).toString() +
                               "01000000" + idOf(0x30, 0x03).toString() + "01";
  // The file holds exactly the encoding the codec test expects for the same values.
  EXPECT_EQ(plainHex(hex(readFile(path()))), expected);
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside the state file after a successful save.
  EXPECT_NE(stat((path() + ".tmp").c_str(), &st), 0);

  node->shutdown();
  // After the reset the upload limit is back to 0, so anything that matches below came from the
  // file read by loadState.
  ASSERT_TRUE(node->reset());
  ASSERT_TRUE(node->run());
  EXPECT_EQ(node->getULSpeedLimit(), 0.0f);
  node->loadState();
  EXPECT_EQ(current(), expected);
}

TEST_F(StateFileTest, AVersion0FileLoadsWithoutBidir) {
  node->setBidirMode(true);
  // Version 0 with an upload limit of 50 and no bidir byte. Loading it turns bidir off instead of
  // keeping the true set just above.
  writeState("00000000" "00004842" "00000000" "00000000" "00000000");
  node->loadState();
  EXPECT_EQ(node->getULSpeedLimit(), 50.0f);
  EXPECT_FALSE(node->getBidirMode());
}

TEST_F(StateFileTest, ADamagedOrUnknownFileChangesNothing) {
  node->setSpeedLimit(10, 20);
  node->setBidirMode(true);
  const std::string before = current();
  struct Case {
    const char* name;
    std::string file;
    std::string logged;
  };
  // Each case must log one critical line and change nothing. The cases are an unknown version, a
  // count over the bound, an id cut short after its count of 1, and a version 1 file missing its
  // bidir byte.
  const std::vector<Case> cases = {
      {"future version", "02000000" "00008042" "00000043" "00000000" "00000000" "00",
       "State info is wrong version 2"},
      {"5001 ids", "01000000" "00008042" "00000043" "89130000",
       "Cannot load state: TBXStream::serialSTLiterator() Map too big !"},
      {"cut short", "01000000" "00008042" "00000043" "01000000" "1111",
       "Cannot load state: "},
      {"no bidir byte", "01000000" "00008042" "00000043" "00000000" "00000000",
       "Cannot load state: "},
  };
  for (const Case& c : cases) {
    LogCapture log;
    writeState(c.file);
    node->loadState();
    EXPECT_EQ(log.count(LM_CRITICAL, c.logged), 1u) << c.name;
    EXPECT_EQ(current(), before) << c.name;
  }
  LogCapture log;
  // A missing file is not an error: the state is unchanged and no critical line mentions state.
  std::remove(path().c_str());
  node->loadState();
  EXPECT_EQ(current(), before);
  EXPECT_EQ(log.count(LM_CRITICAL, "state"), 0u);
}

TEST_F(StateFileTest, NegativeOrNaNLimitsCountAsUnlimited) {
  // Written through the codec as it is. On load, the negative upload and the NaN download both
  // become 0, replacing the 10 and 20 set just before.
  TBXNodeState damaged;
  damaged.uploadLimit = -5;
  damaged.downloadLimit = std::numeric_limits<float>::quiet_NaN();
  writeFile(path(), unhex(hexOf(damaged.encode())));
  node->setSpeedLimit(10, 20);
  node->loadState();
  EXPECT_EQ(node->getULSpeedLimit(), 0.0f);
  EXPECT_EQ(node->getDLSpeedLimit(), 0.0f);
}

TEST_F(StateFileTest, AFailedSaveLeavesTheOldFileWhole) {
  node->setSpeedLimit(64, 0);
  node->saveState();
  const auto saved = readFile(path());
  // The temporary file cannot be made: a directory holds its name.
  ASSERT_EQ(mkdir((path() + ".tmp").c_str(), 0700), 0);
  node->setSpeedLimit(1, 1);
  LogCapture log;
  // This save fails while the directory holds the temporary name. The file keeps the first save's
  // bytes, with upload 64.
  node->saveState();
  EXPECT_EQ(log.count(LM_CRITICAL, "Cannot save state: "), 1u);
  EXPECT_EQ(readFile(path()), saved);
  rmdir((path() + ".tmp").c_str());
}

// ------------------------------------------------------------- status XML

class RatedService : public TBXServiceHandler {
 public:
  // Registers under this service name with init and message handling that do nothing. Only its XML
  // fragment matters to the test.
  RatedService(TamberixNode& node) : TBXServiceHandler("TamberixMetaSearch1.0", node) {}
  bool init() override { return true; }
  bool handleMessage(TBXMessage&, bool&) override { return true; }
  // Escapes of its own beside a stray "&" that opens no reference.
  std::string getXMLInfoString() override {
    return "<Search><q>Tom &amp; Jerry & co &lt;3 &#233;&#xE9; &#; &x &</q></Search>";
  }
};

// Returns the text between the first opening tag and the next closing tag after it, or "(none)"
// when the tag never opens. If no closing tag follows, it returns the rest of the document.
std::string between(const std::string& xml, const std::string& tag) {
  const std::string open = "<" + tag + ">";
  const size_t from = xml.find(open);
  if (from == std::string::npos) return "(none)";
  const size_t start = from + open.size();
  return xml.substr(start, xml.find("</" + tag + ">", start) - start);
}

TEST_F(StateFileTest, TheStatusDocumentIsWellFormedAndComplete) {
  RatedService service(*node);
  ASSERT_TRUE(node->registerHandler(&service));
  const std::string xml = node->getXMLInfoString();
  node->shutdown();  // the service leaves before it is destroyed

  // xmllint reads the document from standard input and exits with 0 only when the document is well
  // formed.
  const CommandResult lint = runCommand("xmllint --noout -", xml);
  EXPECT_EQ(lint.status, 0) << xml;
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><KorvantelInfo><NodeInfo><id>", 0),
            0u);
  // The service's escapes arrive as written, each stray "&" escaped once.
  EXPECT_NE(xml.find("</NodeInfo><Search><q>Tom &amp; Jerry &amp; co &lt;3 &#233;&#xE9; &amp;#; "
                     "&amp;x &amp;</q></Search></KorvantelInfo>"),
            std::string::npos)
      << xml;
  const std::vector<std::string> order = {
      "id", "uptime", "jointime", "state", "nbrobjects", "nbrnodes", "nbractivenodes",
      "nbrroutednodes", "bytessent", "bytesreceived", "compressionratio", "msgsent",
      "msgreceived", "msgtrashed", "msginsendqueue", "msginsysqueue", "msginappqueue",
      "msgdropinpipe", "version", "linkmode", "nbrproxiednodes"};
  // Each tag is searched from where the previous one was found, so the tags must appear in this
  // order, not merely all be present.
  size_t at = 0;
  for (const auto& tag : order) {
    const size_t found = xml.find("<" + tag + ">", at);
    ASSERT_NE(found, std::string::npos) << tag;
    at = found;
  }
  EXPECT_EQ(between(xml, "version"), "0.4.44-mirro-castane-linux-x86");
  EXPECT_EQ(between(xml, "linkmode"), "Direct link");
  EXPECT_EQ(between(xml, "nbrroutednodes"), "0");
  EXPECT_EQ(between(xml, "compressionratio"), "0");
}

TEST_F(StateFileTest, ALongUnreachedNodeSeemsFirewalled) {
  // Before joining, the node reports synching. After 600 seconds on the manual clock without
  // joining, it reports a closed firewall, with jointime still 0 and uptime 600.
  EXPECT_EQ(between(node->getXMLInfoString(), "state"), "Synching with Korvantel network");
  clock.advance(600);
  const std::string xml = node->getXMLInfoString();
  EXPECT_EQ(between(xml, "state"), "You seem to be behind a closed firewall");
  EXPECT_EQ(between(xml, "jointime"), "0");
  EXPECT_EQ(between(xml, "uptime"), "600");
  node->setBidirMode(true);
  EXPECT_EQ(between(node->getXMLInfoString(), "linkmode"), "NAT traversal (suboptimal)");
}

// valid is the number of valid nodes added to the store. hops - 1 is the number of hops added to
// the router, and that is what nbrroutednodes reports.
struct JoinedCase {
  uint32_t valid;
  uint32_t hops;
  const char* state;
};

class JoinedStateTest : public ::testing::TestWithParam<JoinedCase> {};

TEST_P(JoinedStateTest, AJoinedNodeComparesValidNodesWithRoutedOnes) {
  const JoinedCase& c = GetParam();
  NodeSetup setup;
  setup.options.startJoined = true;
  TBXManualClock clock;
  TamberixNode node(setup.options, clock);
  ASSERT_TRUE(node.run());
  for (uint32_t i = 0; i < std::max(c.valid, c.hops - 1); ++i) {
    const TBXOBJID id = TamberixNode::getIdFromRaw("node " + std::to_string(i));
    if (i < c.valid) node.getObjectStore()->addNode(id, TBXIPv4(0x7F000001, 4000 + i), true, true);
    if (i < c.hops - 1) node.getRouter()->addHop(id);
  }
  // startJoined makes the node joined from the start, so 30 seconds later jointime reads 30.
  clock.advance(30);
  const std::string xml = node.getXMLInfoString();
  EXPECT_EQ(between(xml, "state"), c.state);
  EXPECT_EQ(between(xml, "jointime"), "30");
  EXPECT_EQ(between(xml, "nbractivenodes"), std::to_string(c.valid));
  EXPECT_EQ(between(xml, "nbrroutednodes"), std::to_string(c.hops - 1));
}

// Valid nodes against routed ones: 48 against 49 and 3 against 1 are ready. 30 against 49 and 5
// against 1 are not totally joined. 0 valid against 2 routed is alone.
INSTANTIATE_TEST_SUITE_P(Table, JoinedStateTest,
                         ::testing::Values(JoinedCase{48, 50, "Ready"},
                                           JoinedCase{30, 50, "Ready, but seems not totally joined"},
                                           JoinedCase{3, 2, "Ready"},
                                           JoinedCase{5, 2, "Ready, but seems not totally joined"},
                                           JoinedCase{0, 3, "Ready, but alone: problem ?"}));

TEST_F(StateFileTest, TheDebugDumpFollowsTheNodesState) {
  std::ostringstream joining;
  node->debug(joining);
  // While the node is joining, the dump carries a mark with the clock's current time and says init
  // is in progress.
  EXPECT_NE(joining.str().find("<<<<>>>> MARK Tstamp:" + std::to_string(clock.now())),
            std::string::npos);
  EXPECT_NE(joining.str().find("Init in progress..."), std::string::npos);

  // Once the system task is marked joined, the dump shows the routing tables, message statistics
  // and the status XML, and ends with a rule line.
  node->getAceHelper()->sysMsgTask->setJoined();
  std::ostringstream joined;
  node->debug(joined);
  for (const char* part : {"Backpointers:", "Relayed nodes:", "Shortcut table:",
                           "Messages stats:", "nbrMessagesReceived: 0", "<KorvantelInfo>",
                           "---------------------\n"}) {
    EXPECT_NE(joined.str().find(part), std::string::npos) << part;
  }
  node->shutdown();
  std::ostringstream stopped;
  node->debug(stopped);
  EXPECT_NE(stopped.str().find("Node not running."), std::string::npos);
}

}  // namespace
