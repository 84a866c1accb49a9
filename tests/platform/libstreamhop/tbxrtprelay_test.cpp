/*
 * Tests TBXRTPRelay on a node that the fixture starts before each test. persist writes a text file
 * at persistPath for the relay's id, and the constructor that takes a stream reads such a file
 * back, throwing runtime_error on any malformed part. destroyAll deletes that file and leaves the
 * relay unable to persist or start again.
 */
#include "tbxrtprelay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/nodes.h"
#include "tamberixnode.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

class RelayFiles : public NodeFixture {
 protected:
  void SetUp() override { startNode(true); }
  // persistPath gives a wide path, so it is narrowed for std::ifstream to open it.
  std::string fileOf(const TBXRTPRelay& r) { return tbxNarrow(TBXRTPRelay::persistPath(*node, r.relayId)); }
};

TEST_F(RelayFiles, APersistedRelayComesBackWhole) {
  TBXRTPRelay relay(*node, 40000, 40001, true);
  // An empty field, a newline and a character outside the BMP check that the text format keeps
  // each value exactly.
  ASSERT_TRUE(relay.updateMetadata(L"title", L"", L"line\nbreak", L"\U0001F600\u00E9"));
  ASSERT_TRUE(relay.persist());
  std::ifstream in(fileOf(relay), std::ios::binary);
  TBXRTPRelay back(*node, in);
  EXPECT_EQ(back.relayId, relay.relayId);
  EXPECT_EQ(back.streamPort, 40000);
  EXPECT_EQ(back.controlPort, 40001);
  // master compares as 1, the value that true was stored as.
  EXPECT_EQ(back.master, 1);
  std::wstring m[4];
  ASSERT_TRUE(back.getMetadata(m[0], m[1], m[2], m[3]));
  EXPECT_EQ(m[0], L"title");
  EXPECT_EQ(m[1], L"");
  EXPECT_EQ(m[2], L"line\nbreak");
  EXPECT_EQ(m[3], L"\U0001F600\u00E9");
}

TEST_F(RelayFiles, ADestroyedRelayLeavesNoFileAndIsNeverWrittenAgain) {
  TBXRTPRelay relay(*node, 40000, 0, true);
  ASSERT_TRUE(relay.persist());
  ASSERT_TRUE(std::ifstream(fileOf(relay)).good());
  EXPECT_TRUE(relay.destroyAll());
  EXPECT_FALSE(std::ifstream(fileOf(relay)).good());
  // After destroyAll, persist fails and, as the next check shows, writes no file.
  EXPECT_FALSE(relay.persist());
  EXPECT_FALSE(std::ifstream(fileOf(relay)).good());
  EXPECT_FALSE(relay.start(nullptr));
}

TEST_F(RelayFiles, BadFilesAreRefused) {
  const std::string id(40, 'A');
  // After the header, each metadata line holds a count of code points and then the codes. The
  // cut-short case gives a count of 3 but only two codes, 1114112 is 0x110000, and 70000 is past
  // the 16-bit port range.
  const char* texts[] = {
      "",
      "something else 1\n",
      "TBXRTPRelay 2\n1 2 0 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 0\n0\n0\n0\n0\n",    // unknown format
      "TBXRTPRelay 1\n0 2 0 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 0\n0\n0\n0\n0\n",    // stream port 0
      "TBXRTPRelay 1\n70000 2 0 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 0\n0\n0\n0\n0\n",
      "TBXRTPRelay 1\n1 2 7 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 0\n0\n0\n0\n0\n",    // master flag 7
      "TBXRTPRelay 1\n1 2 0 NOTHEX 0\n0\n0\n0\n0\n",
      "TBXRTPRelay 1\n1 2 0 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 1\n3 65 66\n",     // cut short
      "TBXRTPRelay 1\n1 2 0 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 1\n1 1114112\n0\n0\n0\n",  // beyond U+10FFFF
      "TBXRTPRelay 1\n1 2 0 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA 1\n99999999999 1\n0\n0\n0\n",
  };
  for (const char* text : texts) {
    std::istringstream in(text);
    EXPECT_THROW(TBXRTPRelay(*node, in), std::runtime_error) << text;
  }
  // A stream that never opened is refused the same way as a malformed one.
  std::ifstream missing("/nonexistent/relay");
  EXPECT_THROW(TBXRTPRelay(*node, missing), std::runtime_error);
  // This minimal valid file, with ports 1 and 2, shows that the reader accepts the layout the bad
  // texts alter.
  std::istringstream good("TBXRTPRelay 1\n1 2 0 " + id + " 0\n0\n0\n0\n0\n");
  EXPECT_EQ(TBXRTPRelay(*node, good).streamPort, 1);
}

TEST_F(RelayFiles, OnlyAStartedRelayActs) {
  TBXRTPRelay relay(*node, 40000, 0, false);
  TBXOBJID stream;
  stream.fromString(std::string(40, 'B'));
  // Without start, the client, connect and stop calls all return false.
  EXPECT_FALSE(relay.addLocalClient(7000));
  EXPECT_FALSE(relay.connectToStream(stream, 7000));
  EXPECT_FALSE(relay.stop());
  EXPECT_EQ(relay.getUpTime(), 0u);
  // A zero stream port is refused by the constructor itself, with invalid_argument rather than the
  // file reader's runtime_error.
  EXPECT_THROW(TBXRTPRelay(*node, 0, 1, false), std::invalid_argument);
}

}  // namespace
