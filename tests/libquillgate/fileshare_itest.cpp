// Downloads and shares through the client interface of two real nodes over
// TLS on 127.0.0.1: this process runs one node with its client interface,
// qgnode runs the other with its own, and every call goes through qgclient
// in a process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FileShare/decoder.h"
#include "FileShare/fileshare.h"
#include "FileShare/fsshares.h"
#include "FileShare/fsdownloads.h"
#include "FileShare/fsblocks.h"
#include "FileShare/fsfolder.h"
#include "FileShare/fshelper.h"
#include "FileShare/fssink.h"
#include "acecorbatask.h"
#include "objectstore.h"
#include "rsapair.h"
#include "sha1id.h"
#include "sourcebuilder.h"
#include "support/childprocess.h"
#include "support/fsservice.h"
#include "support/nodes.h"
#include "support/qgclient.h"
#include "support/testutil.h"
#include "tamberixnode.h"
#include "wtext.h"

using namespace tbxtest;

namespace {

constexpr uint64_t kCache = 209715200;  // 200 MiB
// Forty upper-case F hex digits. The first test passes this id to "fs get" as given and expects
// false, with none of its files created. Pause and unpause take the lower-case form and still
// answer true.
const std::string kNullId(40, 'F');

// lstat is used rather than stat, so a symbolic link counts as present even when its target is
// missing, and the link itself is what gets tested.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// std::getline splits on every separator: "a;;b" gives "a", "", "b". A trailing separator adds no
// empty field ("a;b;" gives two fields), and empty text gives an empty vector.
std::vector<std::string> fields(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) out.push_back(part);
  return out;
}

// One download as "fs downloads" prints it.
struct Listed {
  std::string id;
  int status = -1;
  // These fields are kept as the printed text, so the tests compare "100", "true" and the byte
  // count as strings.
  std::string percent;
  std::string ended;
  std::string size;
  std::string name;
};

// Each ';' record is split on ':' into id, status, percent, ended, size and name. Records with
// fewer than six fields are skipped, so an empty listing gives no entries. A status that is not a
// number makes std::stoi throw.
std::vector<Listed> parseDownloads(const std::string& line) {
  std::vector<Listed> out;
  for (const std::string& record : fields(line, ';')) {
    const auto f = fields(record, ':');
    if (f.size() < 6) continue;
    out.push_back({f[0], std::stoi(f[1]), f[2], f[3], f[4], f[5]});
  }
  return out;
}

// Runs a joined node in this process with a file-share service and a client interface on it. Tests
// that need a second node call startPeer, and every client call goes through runQgClient.
class FileShareClients : public ::testing::Test {
 protected:
  void SetUp() override {
    local.options.runMessageHandlers = true;
    node = runJoinedNode(local);
    TBXFSTaskTimings timings;
    // Both delays are zero so that reconstruction and the crunch begin as soon as they are due,
    // keeping the download tests within their deadlines.
    timings.reconstructDelaySeconds = 0;
    timings.crunchStartDelaySeconds = 0;
    service = std::make_unique<TBXFileShareService>(*node, builder, cast_xstring(local.dir()), kCache, timings);
    // The client interface opened here serves this node only; the peer's own client interface is
    // reached through peerClientPort.
    task = std::make_unique<ACECorbaTask>(1, argv, *node, QuillgateSettings{});
    ASSERT_EQ(task->open(ACECorbaTask::standardRoots(*node)), 0);
  }
  // The servant is dropped first, while the node and service still exist, since going away it
  // cancels the downloads it started (the servant-ownership test checks this). Then the peer gets
  // SIGTERM and must exit with status 0 within 60 seconds.
  void TearDown() override {
    task.reset();
    if (peer) {
      peer->signal(SIGTERM);
      EXPECT_EQ(peer->wait(std::chrono::seconds(60)), 0) << peer->errorOutput();
      // Setting QGNODE_DEBUG prints the peer's error output even when it exited cleanly.
      if (std::getenv("QGNODE_DEBUG")) std::cerr << "PEER LOG\n" << peer->errorOutput();
    }
    // The node is shut down before the service is freed, and the node object itself goes last.
    node->shutdown();
    service.reset();
    node.reset();
  }

  // The other node's id is its fixture key's: it becomes a hop before the
  // node runs (at a port where nothing listens), so that ids can be chosen
  // on its side first.
  void knowPeer() {
    // Only the first call does any work; later calls find peerId set and return, so
    // contentOnPeerSide and startPeer can each call it in either order.
    if (!peerId.isNull()) return;
    // The id comes from the peer's key file in remote's directory, which exists before qgnode is
    // started.
    peerId = TBXRSAPair(readFile(remote.file("secret.key"))).getObjId();
    ASSERT_TRUE(addLiveHop(*node, peerId, 1));
  }

  // The other node, in a process of its own, each a routing hop of the
  // other; `shares` are shared there before it answers.
  void startPeer(const std::vector<std::string>& shares = {}) {
    std::vector<std::string> args = {"--dir", remote.dir(), "--bits", "4096", "--hop",
                                     node->getNodeId().toString() + ":127.0.0.1:" +
                                         std::to_string(listeningPort(*node))};
    for (const auto& file : shares) {
      args.push_back("--share");
      args.push_back(file);
    }
    peer = std::make_unique<ChildProcess>(programPath("qgnode"), args);
    // The first line must read "id:host:port clientport": two space-separated words, the first
    // with three colon fields. No line within 120 seconds fails the test and shows the peer's
    // error output.
    const auto first = peer->readLine(std::chrono::seconds(120));
    ASSERT_TRUE(first) << peer->errorOutput();
    const auto words = fields(*first, ' ');
    ASSERT_EQ(words.size(), 2u) << *first;
    const auto text = fields(words[0], ':');
    ASSERT_EQ(text.size(), 3u) << *first;
    knowPeer();
    // The printed id must equal the one read from the key, or the hop added by knowPeer would name
    // another node.
    ASSERT_EQ(text[0], peerId.toString());
    // The second word is the peer's client-interface port, which there() uses.
    peerClientPort = uint16_t(std::stoul(words[1]));
    ASSERT_TRUE(node->getObjectStore()->addNode(peerId, TBXIPv4(0x7F000001, uint16_t(std::stoul(text[2]))), true, true));
    // One line starting "shared " must arrive per requested file before the peer is used, so its
    // shares are in place.
    for (size_t i = 0; i < shares.size(); ++i) {
      const auto line = peer->readLine(std::chrono::seconds(120));
      ASSERT_TRUE(line && line->rfind("shared ", 0) == 0) << (line ? *line : peer->errorOutput());
    }
  }

  // Random bytes whose id's three replicas all lie on the peer's side, so
  // that this node asks the peer for the summary rather than itself.
  std::vector<uint8_t> contentOnPeerSide(size_t size, uint32_t seed) {
    // knowPeer runs first so that the ids below are chosen with the peer already a hop.
    knowPeer();
    // The generator is seeded, so a given seed always yields the same bytes. Each test uses its
    // own seed to get distinct content.
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size);
    for (;;) {
      // Every try refills the whole buffer and tests the id and its shifts by 1 and 2. The bytes
      // are returned only when none of the three targets this node.
      for (auto& b : bytes) b = uint8_t(rng());
      const TBXOBJID id = tbxSha1Id(bytes.data(), bytes.size());
      bool peerSide = true;
      for (unsigned r = 0; r < 3; ++r) peerSide = peerSide && !node->areWeTarget(id.shiftLeft(r));
      if (peerSide) return bytes;
    }
  }

  std::vector<std::string> here(const std::vector<std::string>& commands) {
    return runQgClient(task->port(), commands);
  }
  // peerClientPort stays 0 until startPeer has read it, so there() needs the peer started.
  std::vector<std::string> there(const std::vector<std::string>& commands) {
    return runQgClient(peerClientPort, commands);
  }
  // at(0) throws if the client printed no line at all.
  std::vector<Listed> downloads() { return parseDownloads(here({"fs", "downloads"}).at(0)); }
  // Waits until the download of `id` (lower-case hex) shows `status`, read
  // in this process (a client process per look would be slow under load);
  // what the client sees is checked after.
  bool waitStatus(const std::string& id, int status, std::chrono::seconds deadline = std::chrono::seconds(240)) {
    TBXOBJID fileId;
    // An id that does not parse fails at once rather than waiting out the deadline.
    if (!fileId.fromString(id)) return false;
    return waitFor(
        [&] {
          bool seen = false;
          // The service's queue is read directly on each poll. The result is true only when the
          // entry for this id has exactly the wanted status.
          service->downloads().visitQueue([&](const TBXOBJID& queued, TBXFSSink& sink) {
            seen = seen || (queued == fileId && int(sink.getStatus()) == status);
          });
          return seen;
        },
        deadline);
  }

  NodeSetup local{4096, 2};
  NodeSetup remote{4096, 3};
  TBXStandardSourceBuilder builder;
  std::unique_ptr<TamberixNode> node;
  std::unique_ptr<TBXFileShareService> service;
  // Eight chars hold the seven of "tbxhost" plus the terminator; argv ends with nullptr.
  char arg0[8] = "tbxhost";
  char* argv[2] = {arg0, nullptr};
  std::unique_ptr<ACECorbaTask> task;
  // This stays null unless startPeer ran, and TearDown stops the peer only then.
  std::unique_ptr<ChildProcess> peer;
  TBXOBJID peerId;
  uint16_t peerClientPort = 0;
  TempDir files;
};

// Produces two lower-case digits per byte, high nibble first: the byte 0x4A gives "4a", and empty
// input gives "".
std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string lower(std::string text) {
  // Each char is cast to unsigned char before std::tolower, because that function needs
  // non-negative values and bytes above 0x7F would otherwise be negative.
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The seven answers, in order: the empty list; false for the null id; true for the unknown id;
// false for queuing it again under another name; the list with that one download; then the pause
// and unpause answers.
TEST_F(FileShareClients, ADownloadThatCannotStartLeavesNothingAndAQueuedOneStaysAsItWas) {
  const std::string unknown = lower(TamberixNode::getRandomId().toString());
  const std::string first = files.file("first.bin"), second = files.file("second.bin");
  const auto lines = here({
      "fs", "downloads",
      "fs", "get", kNullId, "5", files.file("null.bin"), files.file("null_blocks"),
      // nobody holds it: queued, then listed as not found
      "fs", "get", unknown, "5", first, files.file("first_blocks"),
      "fs", "get", unknown, "5", second, files.file("second_blocks"),
      "fs", "downloads",
      "fs", "pause", lower(kNullId), "fs", "unpause", lower(kNullId),
  });
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "false");
  EXPECT_EQ(lines[2], "true");
  EXPECT_EQ(lines[3], "false") << "a file already queued";
  const auto listed = parseDownloads(lines[4]);
  ASSERT_EQ(listed.size(), 1u) << lines[4];
  EXPECT_EQ(listed[0].id, unknown);
  // Nobody holds the unknown id, so it is listed as not found, with size 0 and no name.
  EXPECT_EQ(listed[0].status, int(TBXFSSink::SINK_NOT_FOUND));
  EXPECT_EQ(listed[0].size, "0");
  EXPECT_EQ(listed[0].name, "");
  EXPECT_EQ(lines[5], "true") << "pausing what is not queued";
  EXPECT_EQ(lines[6], "true");
  // Neither refused download leaves its final file, temporary file or blocks directory. The files
  // of first are not checked, because that download stays queued.
  for (const auto& path : {files.file("null.bin"), files.file("null.bin.TamberixTmpDl"), files.file("null_blocks"),
                           second, second + ".TamberixTmpDl", files.file("second_blocks")})
    EXPECT_FALSE(exists(path)) << path;

  // Cancelling with the delete flag empties the list. Cancelling the same id again, now no longer
  // queued, still answers true.
  EXPECT_EQ(here({"fs", "cancel", unknown, "1", "fs", "downloads", "fs", "cancel", unknown, "0"}),
            (std::vector<std::string>{"true", "", "true"}));
}

TEST_F(FileShareClients, AFinishedDownloadIsListedUntilCancelledAndTheDeleteFlagDecidesWhetherItStays) {
  // 3 * 262144 + 777 = 787209 bytes, from seed 32.
  const auto bytes = contentOnPeerSide(3 * 262144 + 777, 32);
  writeFile(files.file("movie.bin"), bytes);
  startPeer({files.file("movie.bin")});
  const std::string id = lower(tbxSha1Id(bytes.data(), bytes.size()).toString());

  // The same file is fetched twice under different names. Each round must start from an empty
  // list, which the cancel at its end provides.
  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "cancel with the delete flag" : "cancel without it");
    const std::string finalName = files.file(purge ? "purged.bin" : "kept.bin");
    const std::string blocks = files.file(purge ? "purged_blocks" : "kept_blocks");
    ASSERT_EQ(here({"fs", "get", id, "5", finalName, blocks}), std::vector<std::string>{"true"});
    ASSERT_TRUE(waitStatus(id, int(TBXFSSink::SINK_FINISHED)));
    EXPECT_EQ(readFile(finalName), bytes);
    const auto listed = downloads();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].percent, "100");
    EXPECT_EQ(listed[0].ended, "true");
    EXPECT_EQ(listed[0].size, std::to_string(bytes.size()));
    EXPECT_EQ(listed[0].name, "movie.bin");

    // After the cancel the list is empty in both rounds; only the delete flag decides whether the
    // finished file remains.
    EXPECT_EQ(here({"fs", "cancel", id, purge ? "1" : "0", "fs", "downloads"}),
              (std::vector<std::string>{"true", ""}));
    EXPECT_EQ(exists(finalName), !purge);
    EXPECT_FALSE(exists(finalName + ".TamberixTmpDl"));
  }
}

TEST_F(FileShareClients, AnUnfinishedDownloadPausesAndResumesAndItsCancelRemovesOnlyWhatItWrote) {
  // The same size of 787209 bytes, but seed 33 gives different content.
  const auto bytes = contentOnPeerSide(3 * 262144 + 777, 33);
  writeFile(files.file("movie.bin"), bytes);
  startPeer({files.file("movie.bin")});
  const std::string id = lower(tbxSha1Id(bytes.data(), bytes.size()).toString());
  // The summary arrives, no block does.
  service->blockServer().setAskLoss(100, 1);
  // A file the user already keeps under the final name.
  const std::string finalName = files.file("keep.bin");
  const std::vector<uint8_t> users = {'m', 'i', 'n', 'e'};
  // The user already has a four-byte file at the final name, so the download must write only to
  // the temporary name beside it.
  writeFile(finalName, users);
  const std::string tmp = finalName + ".TamberixTmpDl";

  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "cancel with the delete flag" : "cancel without it");
    ASSERT_EQ(here({"fs", "get", id, "5", finalName, files.file("keep_blocks")}), std::vector<std::string>{"true"});
    // No block arrives, so the download stays in the downloading state and never finishes.
    ASSERT_TRUE(waitStatus(id, int(TBXFSSink::SINK_DOWNLOADING)));
    ASSERT_TRUE(exists(tmp));
    // Pause and resume are checked in the first round only. The listing shows paused between them
    // and downloading after.
    if (!purge) {
      const auto lines = here({"fs", "pause", id, "fs", "downloads", "fs", "unpause", id, "fs", "downloads"});
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0], "true");
      EXPECT_EQ(parseDownloads(lines[1]).at(0).status, int(TBXFSSink::SINK_PAUSED));
      EXPECT_EQ(lines[2], "true");
      EXPECT_EQ(parseDownloads(lines[3]).at(0).status, int(TBXFSSink::SINK_DOWNLOADING));
    }
    EXPECT_EQ(here({"fs", "cancel", id, purge ? "1" : "0"}), std::vector<std::string>{"true"});
    // Whichever flag is used, the cancel takes the download off the queue.
    EXPECT_FALSE(service->isInQueue(tbxSha1Id(bytes.data(), bytes.size())));
    // The delete flag removes only the temporary file; the user's file keeps its four bytes in
    // both rounds.
    EXPECT_EQ(exists(tmp), !purge);
    EXPECT_EQ(readFile(finalName), users);
  }
}

TEST_F(FileShareClients, ADownloadBeingReconstructedIsNotCancelledAndFinishes) {
  // Completed downloads stay reconstructing until the test lets them go.
  ACEStreamDecoder* decoder = service->getHelper().getDecoder();
  ASSERT_NE(decoder, nullptr);
  // While held, a completed download stays in the reconstructing state, so the cancel below meets
  // it there.
  decoder->holdFinishing(true);
  // 2 * 262144 + 99 = 524387 bytes, from seed 34.
  const auto bytes = contentOnPeerSide(2 * 262144 + 99, 34);
  writeFile(files.file("movie.bin"), bytes);
  startPeer({files.file("movie.bin")});
  const std::string id = lower(tbxSha1Id(bytes.data(), bytes.size()).toString());
  const std::string finalName = files.file("movie_copy.bin");
  ASSERT_EQ(here({"fs", "get", id, "5", finalName, files.file("blocks")}), std::vector<std::string>{"true"});
  ASSERT_TRUE(waitStatus(id, int(TBXFSSink::SINK_RECONSTRUCTING)));

  // While reconstructing, the cancel answers false even with the delete flag, and the download
  // stays listed.
  const auto lines = here({"fs", "cancel", id, "1", "fs", "downloads"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "false");
  ASSERT_EQ(parseDownloads(lines[1]).size(), 1u) << lines[1];
  // Once released, reconstruction completes. A cancel without the delete flag then leaves the copy
  // unchanged.
  decoder->holdFinishing(false);
  ASSERT_TRUE(waitStatus(id, int(TBXFSSink::SINK_FINISHED)));
  EXPECT_EQ(readFile(finalName), bytes);
  EXPECT_EQ(here({"fs", "cancel", id, "0"}), std::vector<std::string>{"true"});
  EXPECT_EQ(readFile(finalName), bytes);
}

TEST_F(FileShareClients, OnlyTheServantsOwnDownloadsAreCancelledAndFreed) {
  // A download another part of the node started (the certified update, a
  // restored download): its sink belongs to that part.
  const TBXOBJID othersId = TamberixNode::getRandomId();
  // The test owns this sink; the service and the servant only refer to it.
  auto othersSink = std::make_unique<TBXFSFileSink>(cast_xstring(files.file("update.bin")),
                                                    cast_xstring(files.file("update_blocks")));
  // Nobody holds this random id either, so this download also ends up not found.
  ASSERT_TRUE(service->getFile(othersId, *othersSink, 5, true, 1));
  const std::string others = lower(othersId.toString());
  const TBXOBJID ownId = TamberixNode::getRandomId();
  const std::string own = lower(ownId.toString());

  // One client run performs the cancel of the other download, a download of its own, and the
  // listing.
  const auto lines = here({"fs", "cancel", others, "1", "fs", "get", own, "5", files.file("own.bin"),
                           files.file("own_blocks"), "fs", "downloads"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "false") << "still queued: it is not the client's to cancel";
  EXPECT_EQ(lines[1], "true");
  // Both downloads are listed: the client sees the whole queue, including what it may not cancel.
  EXPECT_EQ(parseDownloads(lines[2]).size(), 2u);
  EXPECT_TRUE(service->isInQueue(othersId));
  EXPECT_EQ(othersSink->getStatus(), TBXFSSink::SINK_NOT_FOUND);

  // Going away, the servant cancels its own download and leaves the other.
  task.reset();
  EXPECT_FALSE(service->isInQueue(ownId));
  EXPECT_TRUE(service->isInQueue(othersId));
  EXPECT_EQ(othersSink->getStatus(), TBXFSSink::SINK_NOT_FOUND);
  // The test cancels the other download itself, before othersSink goes out of scope at the end of
  // the body.
  EXPECT_TRUE(service->cancel(othersId));
}

TEST_F(FileShareClients, PathsInsideThePrivateDataDirectoryAreRefused) {
  // A link in the files directory points at the private directory, so paths through it reach
  // inside.
  ASSERT_EQ(::symlink(local.dir().c_str(), files.file("link").c_str()), 0);
  ::mkdir(files.file("sub").c_str(), 0700);
  const std::string id = lower(TamberixNode::getRandomId().toString());
  // The cases are: a final name or blocks path inside the private directory; the directory itself;
  // a final name or blocks path through the link; a path whose ".." segments lead through the
  // link; and a name with a non-ASCII character.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {local.file("stolen.bin"), files.file("blocks")},
      {files.file("fine.bin"), local.file("blocks")},
      {local.dir(), files.file("blocks")},
      {files.file("link/stolen.bin"), files.file("blocks")},
      {files.file("fine.bin"), files.file("link")},
      {files.file("sub/../link/x/../stolen.bin"), files.file("blocks")},
      // narrowed to 8 bits, U+012F would become "/"
      {files.file("a\xC4\xAF" "b.bin"), files.file("blocks")},
  };
  for (const auto& [finalName, blocks] : refused) {
    EXPECT_EQ(here({"fs", "get", id, "5", finalName, blocks}), std::vector<std::string>{"false"})
        << finalName << " " << blocks;
  }
  // No case queued a download or created a temporary or blocks file in the private directory.
  EXPECT_EQ(service->downloads().downloadCount(), 0u);
  EXPECT_FALSE(exists(local.file("stolen.bin.TamberixTmpDl")));
  EXPECT_FALSE(exists(local.file("blocks")));
}

TEST_F(FileShareClients, AFolderListsItsFilesAndAnythingElseGivesNone) {
  // Three random ids with names, one of them non-ASCII, are expected back as "id:name" records.
  TBXFileFolderDirectoryObject::FileSet files;
  std::set<std::string> expected;
  for (const std::string name : {"one.ogg", "caf\xC3\xA9.ogg", "three.ogg"}) {
    const TBXOBJID id = TamberixNode::getRandomId();
    files.emplace(id, TBXUTF8ToUCS(name).getUCS());
    expected.insert(lower(id.toString()) + ":" + name);
  }
  auto folder = TBXDirectoryObjectPtr::adopt(
      new TBXFileFolderDirectoryObject(files, 3000, L"music/rock", *node->getObjectStore()));
  static_cast<TBXFileFolderDirectoryObject*>(folder.get())->setOwner(node->getNodeId());
  ASSERT_TRUE(node->getObjectStore()->add(folder.get()));
  // Another kind of object is no folder.
  const std::string data = "not a folder";
  // A generic object published through the client supplies the id of an object that is not a
  // folder.
  const std::string generic = here({"objects", "publish", "TBXUserGenericDirectoryObject", "1", "1", "binary",
                                    hexOf(data)}).at(0);

  const auto lines = here({"fs", "folder", lower(folder->getObjId().toString()), "fs", "folder", generic, "fs",
                           "folder", lower(TamberixNode::getRandomId().toString())});
  ASSERT_EQ(lines.size(), 3u);
  const auto records = fields(lines[0], ';');
  // The records are compared as sets, so their order does not matter.
  EXPECT_EQ(std::set<std::string>(records.begin(), records.end()), expected);
  // A non-folder object and an unknown id both give an empty line.
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "");
}

TEST_F(FileShareClients, SharedDirectoriesKeepTheirOrderAndFirstFlag) {
  const std::string top = files.file("top"), sub = files.file("top/sub");
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  writeFile(sub + "/deep.txt", {'d', 'e', 'e', 'p'});
  // One client run of fifteen commands; their answers follow in the same order.
  const auto lines = here({
      "fs", "sharedir", files.file("c"), "0", "fs", "sharedir", files.file("b"), "1", "fs", "sharedir", files.file("a"),
      "0", "fs", "dirs",
      // an empty path; a path already recorded keeps its flag
      "fs", "sharedir", "", "1", "fs", "sharedir", top, "1", "fs", "sharedir", top, "0",
      // only the exact path leaves the table
      "fs", "rmdir", files.file("b") + "/", "fs", "rmdir", files.file("c"), "fs", "dirs",
      "fs", "cleardirs", "fs", "dirs", "fs", "sharedir", top, "1",
      "fs", "sharefile", files.file("missing.txt"), "fs", "sharefile", sub + "/deep.txt",
  });
  // The list reads a|b|c although the dirs were added as c, b, a. The empty path fails, and
  // re-adding top with flag 0 answers true. rmdir of b with a trailing slash answers ok but leaves
  // b. After cleardirs the list is empty. A missing file is refused and an existing one is shared.
  const std::vector<std::string> expected = {
      "true", "true", "true", files.file("a") + "|" + files.file("b") + "|" + files.file("c"),
      "false", "true", "true",
      "ok", "ok", files.file("a") + "|" + files.file("b") + "|" + top,
      "ok", "", "true",
      "false", "true"};
  EXPECT_EQ(lines, expected);
  // Only top remains, re-added after cleardirs.
  EXPECT_EQ(service->getSharedDirs(), std::vector<std::wstring>{cast_xstring(top)});

  // Recorded recursive: a rescan shares what lies below.
  service->clearSharedDirs();
  // top is added with flag 1, then again with 0; the first flag stays, so the rescan still
  // descends into sub.
  ASSERT_EQ(here({"fs", "sharedir", top, "1", "fs", "sharedir", top, "0"}), (std::vector<std::string>{"true", "true"}));
  // deep.txt is removed and other.txt written, so other.txt can only become shared through the
  // rescan.
  std::remove((sub + "/deep.txt").c_str());
  writeFile(sub + "/other.txt", {'o'});
  service->rescanSharedDirs();
  // The rescan finishes asynchronously, so the check polls for up to 120 seconds.
  EXPECT_TRUE(waitFor([&] { return service->shares().getSharedFiles().count(cast_xstring(sub + "/other.txt")) == 1; },
                      std::chrono::seconds(120)));
}

TEST_F(FileShareClients, NothingInsideThePrivateDataDirectoryIsShared) {
  ASSERT_EQ(::symlink(local.dir().c_str(), files.file("link").c_str()), 0);
  writeFile(local.file("notes.txt"), {'n'});
  // The commands try the key file inside, a note reached through the link, the directory, its
  // fs_cache subdirectory and the link itself. All are refused, and the dirs list stays empty.
  const auto lines = here({
      "fs", "sharefile", local.file("secret.key"), "fs", "sharefile", files.file("link/notes.txt"),
      "fs", "sharedir", local.dir(), "1", "fs", "sharedir", local.file("fs_cache"), "0",
      "fs", "sharedir", files.file("link"), "1", "fs", "dirs",
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"false", "false", "false", "false", "false", ""}));
  // Nothing was shared, not even the note reached through the link.
  EXPECT_TRUE(service->shares().getSharedFiles().empty());
}

TEST_F(FileShareClients, AFileSharedThroughOneNodesClientIsDownloadedThroughTheOthers) {
  // 2 * 262144 + 4321 = 528609 bytes, from seed 35.
  const auto bytes = contentOnPeerSide(2 * 262144 + 4321, 35);
  writeFile(files.file("song.ogg"), bytes);
  // The peer starts with no shares; the file is shared below through its client instead.
  startPeer();
  const std::string id = lower(tbxSha1Id(bytes.data(), bytes.size()).toString());
  ASSERT_EQ(there({"fs", "sharefile", files.file("song.ogg")}), std::vector<std::string>{"true"});

  // Hashing there takes a moment: until the summary is published, the
  // download is listed as not found and is started again.
  const std::string copy = files.file("copy.ogg");
  ASSERT_TRUE(waitFor(
      [&] {
        // Each try cancels without the delete flag and queues the download again. On the first try
        // the cancel finds nothing queued, which still answers true.
        here({"fs", "cancel", id, "0", "fs", "get", id, "5", copy, files.file("copy_blocks")});
        const auto listed = downloads();
        return listed.size() == 1 && listed[0].status != int(TBXFSSink::SINK_NOT_FOUND);
      },
      std::chrono::seconds(120)));
  ASSERT_TRUE(waitStatus(id, int(TBXFSSink::SINK_FINISHED)));
  EXPECT_EQ(readFile(copy), bytes);
  // The listed name is the shared file's, not that of copy.ogg.
  EXPECT_EQ(downloads().at(0).name, "song.ogg");
}

TEST_F(FileShareClients, AnObjectStoredThroughOneNodesClientIsRetrievedThroughTheOthers) {
  startPeer();
  std::string data;
  // n counts upward until neither the id nor its shifts by 1 and 2 target this node, so the object
  // is stored only on the peer's side.
  for (uint32_t n = 0;; ++n) {
    data = "generic payload " + std::to_string(n);
    const TBXOBJID id = tbxSha1Id(data);
    if (!node->areWeTarget(id) && !node->areWeTarget(id.shiftLeft(1)) && !node->areWeTarget(id.shiftLeft(2))) break;
  }
  const std::string id = there({"objects", "publish", "TBXUserGenericDirectoryObject", "4", "2", "binary",
                                hexOf(data), "name", "6e616d65"})
                             .at(0);
  ASSERT_EQ(id, lower(tbxSha1Id(data).toString()));
  // The object is absent from this store, so the retrieve below has to fetch it from the peer.
  EXPECT_FALSE(node->getObjectStore()->isPresent(tbxSha1Id(data)));
  const auto got = here({"objects", "retrieve", id, "0", "30"});
  // The version is printed as the hex of its decimal text: 4 gives "34".
  EXPECT_EQ(got, std::vector<std::string>{"true TBXUserGenericDirectoryObject 4 binary=" +
                                          hexOf(data) +
                                          ",name=6e616d65,version=34"});
}

}  // namespace
