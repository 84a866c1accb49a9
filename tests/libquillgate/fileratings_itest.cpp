// The file-ratings root object: ratings written and read by a client in a
// process of its own, travelling between two joined nodes over TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "Impls/easyfileratings.h"
#include "SharedDoc/shareddoc.h"
#include "acecorbatask.h"
#include "support/logcapture.h"
#include "support/nodes.h"
#include "support/qgclient.h"
#include "tamberixnode.h"

using namespace tbxtest;

namespace {

std::string hexId(const TBXOBJID& id) {
  std::string out = id.toString();
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes 00, 01, ... 13.
TBXOBJID countingId() {
  uint8_t raw[TBXOBJID::kSize];
  for (uint8_t i = 0; i < TBXOBJID::kSize; ++i) raw[i] = i;
  return TBXOBJID(raw);
}

// A rating record written as it stands, tags or none.
class RawEntry : public TBXSTEntry {
 public:
  RawEntry(std::wstring user, std::wstring text) : user_(std::move(user)), text_(std::move(text)) {}
  std::pair<std::wstring, std::wstring> getData() const override { return {user_, text_}; }

 private:
  std::wstring user_, text_;
};

struct RatingNode {
  explicit RatingNode(unsigned variant) : setup(4096, variant) {
    setup.options.runMessageHandlers = true;
    node = runJoinedNode(setup);
    documents = std::make_unique<TBXSharedDocumentService>(*node, 5);
  }
  ~RatingNode() {
    node->shutdown();
    documents.reset();
  }
  NodeSetup setup;
  std::unique_ptr<TamberixNode> node;
  std::unique_ptr<TBXSharedDocumentService> documents;
};

TEST(FileRatingsId, TheDocumentIdIsTheFileIdReversed) {
  EXPECT_EQ(EasyFileRatings::reverseID(countingId()).toString(), "131211100F0E0D0C0B0A09080706050403020100");
}

class FileRatingsNotJoined : public NodeFixture {
 protected:
  ~FileRatingsNotJoined() override {
    task.reset();
    if (node) node->shutdown();
    documents.reset();
    node.reset();
  }
  std::unique_ptr<TBXSharedDocumentService> documents;
  std::unique_ptr<ACECorbaTask> task;
};

TEST_F(FileRatingsNotJoined, AnUpdateIsLoggedAndRefused) {
  setup.options.startJoined = false;
  startNode(false);
  documents = std::make_unique<TBXSharedDocumentService>(*node, 1);
  static char name[] = "tbxhost";
  static char* argv[] = {name, nullptr};
  task = std::make_unique<ACECorbaTask>(1, argv, *node, QuillgateSettings{});
  ASSERT_EQ(task->open(ACECorbaTask::standardRoots(*node)), 0);
  LogCapture log;
  const auto lines = runQgClient(task->port(), {"ratings", "update", hexId(countingId()), "alice", "4", "fine",
                                                "ratings", "get", hexId(countingId())});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "false");
  EXPECT_EQ(lines[1], "false ");
  EXPECT_TRUE(log.has(LM_DEBUG, "EasyFileRatings: added alice, 4, fine (131211100F0E0D0C0B0A09080706050403020100)."));
}

class FileRatingsOverTLS : public ::testing::Test {
 protected:
  FileRatingsOverTLS() {
    EXPECT_TRUE(addLiveHop(*a.node, b.node->getNodeId(), listeningPort(*b.node)));
    EXPECT_TRUE(addLiveHop(*b.node, a.node->getNodeId(), listeningPort(*a.node)));
    static char name[] = "tbxhost";
    static char* argv[] = {name, nullptr};
    task = std::make_unique<ACECorbaTask>(1, argv, *a.node, QuillgateSettings{});
    EXPECT_EQ(task->open(ACECorbaTask::standardRoots(*a.node)), 0);
  }
  ~FileRatingsOverTLS() override { task.reset(); }

  RatingNode a{0};
  RatingNode b{2};
  // Only one client interface runs in a process: node a serves it, node b
  // is reached through its service.
  std::unique_ptr<ACECorbaTask> task;
};

TEST_F(FileRatingsOverTLS, ARatingWrittenThroughOneNodeIsReadOnTheOther) {
  // A file whose document has its home on node a: what node b writes is
  // sent there.
  TBXOBJID fileId;
  do {
    fileId = TamberixNode::getRandomId();
  } while (!a.node->areWeTarget(EasyFileRatings::reverseID(fileId)) ||
           b.node->areWeTarget(EasyFileRatings::reverseID(fileId)));
  const TBXOBJID documentId = EasyFileRatings::reverseID(fileId);

  ASSERT_EQ(runQgClient(task->port(), {"ratings", "update", hexId(fileId), "alice", "4", "good \xC3\xA9"}),
            std::vector<std::string>{"true"});
  // Written on node b: one without a grade, one with a grade above 16 bits.
  ASSERT_TRUE(b.documents->updateSharedDoc(documentId, RawEntry(L"bob", L"<comment>no grade</comment>")));
  ASSERT_TRUE(b.documents->updateSharedDoc(documentId, RawEntry(L"carol", L"<grade>65543</grade><comment>big")));

  // Read through node a's client once node b's records have arrived.
  std::string answer;
  ASSERT_TRUE(waitFor([&] {
    answer = runQgClient(task->port(), {"ratings", "get", hexId(fileId)}).at(0);
    return answer.rfind("true ", 0) == 0 && std::count(answer.begin(), answer.end(), ';') == 3;
  }, std::chrono::seconds(90))) << answer;
  std::vector<TBXSharedDocumentEntry> onA;
  ASSERT_TRUE(a.documents->getSharedDocContent(documentId, onA, 1));
  std::string expected = "true ";
  for (const auto& e : onA) {
    const TBXFileShareFileRatingEntry r(e);
    const std::string user = e.userId == L"alice" ? "alice" : e.userId == L"bob" ? "bob" : "carol";
    const std::string fields = user == "alice" ? "4|good \xC3\xA9" : user == "bob" ? "0|no grade" : "7|";
    expected += user + "|" + fields + "|" + std::to_string(static_cast<uint32_t>(e.time)) + ";";
  }
  EXPECT_EQ(answer, expected);
}

}  // namespace
