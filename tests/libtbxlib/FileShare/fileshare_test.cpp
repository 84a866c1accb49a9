// The file-sharing service: registration, its block stores and worker tasks,
// command dispatch, the status fragment, and download records that outlive
// the decoder's use of them.
#include "FileShare/fileshare.h"
#include "FileShare/fsdownloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "FileShare/cruncher.h"
#include "FileShare/decoder.h"
#include "FileShare/encoder.h"
#include "FileShare/fsblockchunks.h"
#include "acehelper.h"
#include "message.h"
#include "support/storeobjects.h"
#include "support/fsservice.h"
#include "support/logcapture.h"
#include "tamberixnode.h"
#include "wtext.h"

namespace {

using namespace tbxtest;

// The three worker tasks of the service; each logs "<name>: start." when it begins and "<name>:
// end." when it stops, and the tests wait for or count those lines by name.
const std::vector<std::string> kTasks = {"ACEFileCruncher", "ACEStreamEncoder", "ACEStreamDecoder"};

// Builds a message for the service with only the command and flags set: it has no chunk and no
// target, so callers add a chunk and arrive() sets the target.
std::unique_ptr<TBXMessage> serviceMessage(uint32_t command, uint32_t flags = 0) {
  auto m = std::make_unique<TBXMessage>();
  m->setDefaults();
  m->setServiceName(TBXFileShareService::kServiceName);
  m->setCommand(command);
  m->setFlags(flags);
  return m;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class FileShare : public FileShareFixture {};

// Blocks from an earlier run are written straight into the cache and encoded-block directories
// before the service starts. In both runs the cached block must survive, while the encoded block
// and its file must be gone.
TEST_F(FileShare, RegistersRunsItsTasksKeepsTheCacheAndEmptiesTheEncodedStore) {
  const TBXOBJID cached = idOfByte(0x11), encoded = idOfByte(0x22);
  {
    // Blocks of an earlier run, written as the service's stores write them.
    TBXFSLFUBlockStore cache(dataDir() + L"/fs_cache", 0, true, true, true);
    // Opened with the same flags the Encoder tests give the encoded-block store, unlike the
    // cache's true, true, true.
    TBXFSLFUBlockStore tmp(dataDir() + L"/fs_tmp", 0, false, false, false);
    ASSERT_TRUE(cache.initBlockStore() && tmp.initBlockStore());
    const std::vector<uint8_t> bytes(3000, 0x5A);
    TBXFileShareDataBlockChunk a, b;
    a.setFileId(cached);
    a.setBlocknum(3);
    a.copyData(bytes.data(), uint32_t(bytes.size()));
    b.setFileId(encoded);
    b.setBlocknum(4);
    b.copyData(bytes.data(), uint32_t(bytes.size()));
    ASSERT_TRUE(cache.addDataBlock(&a) && tmp.addDataBlock(&b));
  }
  // The file name comes from a plain block store over the same directory, so the test can check
  // that the file is removed from disk and not only that the store stops listing it.
  const std::string tmpFile = tbxNarrow(TBXFSBlockStore(dataDir() + L"/fs_tmp", false, false).getFileName(encoded, 4));
  ASSERT_TRUE(exists(tmpFile));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    LogCapture log;
    // Run 1 uses 2097152000 bytes, which is 2097152000 / 1024 = 2048000 KB in the notice below.
    // The default size gives 204800 KB, which is 209715200 bytes.
    TBXFileShareService& fs = startService(run == 0 ? kCacheSize : 2097152000ull);
    EXPECT_EQ(node->getHandlerFor("TamberixFileShare1.0"), &fs);
    for (const auto& task : kTasks) EXPECT_TRUE(log.waitFor(task + ": start.")) << task;
    EXPECT_TRUE(fs.getCache().inStore(cached, 3));
    EXPECT_FALSE(fs.getEncodedStore().inStore(encoded, 4));
    EXPECT_FALSE(exists(tmpFile));
    // The encoded store keeps the same limit whatever cache size the service is given.
    EXPECT_EQ(TBXFileShareService::kEncodedStoreSize, fs.getEncodedStore().getMaxStoreSize());
    const std::string inited = run == 0 ? "TBXFileShareService: Inited with 204800KB in cache (2 used)."
                                        : "TBXFileShareService: Inited with 2048000KB in cache (2 used).";
    EXPECT_TRUE(log.has(LM_NOTICE, inited)) << inited;
    // 2097152000 / 262144 = 8000 blocks; 8000 × 256 KiB = 2048000 KiB; × 3.5 = 7168000.
    if (run == 1) {
      // 3.5 points per 256 KiB block of an 8000-block cache, in KiB.
      EXPECT_NE(fs.getXMLInfoString().find("<credits>7.168e+06</credits>"), std::string::npos);
    }

    // The node's shutdown stops the tasks; finishing again, and the
    // destructor, stop nothing more.
    node->shutdown();
    // Each task ends exactly once during the node's shutdown. The counts after finish() and
    // reset() must stay at one.
    for (const auto& task : kTasks) EXPECT_EQ(1u, log.count(task + ": end.")) << task;
    EXPECT_TRUE(fs.finish());
    service.reset();
    for (const auto& task : kTasks) EXPECT_EQ(1u, log.count(task + ": end.")) << task;
    // Each run starts on a fresh node, because the service must register again.
    restartNode();
  }
}

// The last crunched name mixes XML metacharacters, the control character 1, a two-byte and a
// four-byte UTF-8 character. It then checks how each is written out.
TEST_F(FileShare, StatusFragmentIsWellFormedAndEscaped) {
  TBXFileShareService& fs = startService();
  fs.getHelper().getCruncher()->setLastCrunchedName(std::wstring(L"a<b>&c") + wchar_t(1) + L"d \u00e9" +
                                                    wchar_t(0x1F600));
  const std::string xml = fs.getXMLInfoString();
  // "<", ">" and "&" become entities, and character 1 becomes U+FFFD (EF BF BD). é and U+1F600 are
  // written as their UTF-8 bytes. The credits are 204800 KiB × 3.5 = 716800.
  EXPECT_EQ(
      "<FileShare.1.Info><cachesize>209715200</cachesize><cachebusy>0</cachebusy><credits>716800</credits>"
      "<encodingqueuesize>0</encodingqueuesize><offeredfiles>0</offeredfiles><nbractiveblocks>0</nbractiveblocks>"
      "<lastfilecrunched>a&lt;b&gt;&amp;c\xEF\xBF\xBD" "d \xC3\xA9\xF0\x9F\x98\x80</lastfilecrunched></FileShare.1.Info>",
      xml);
  // xmllint reads the text back with the entities resolved. The trailing newline in the expected
  // output comes from xmllint's printing.
  const CommandResult parsed = runCommand("xmllint --xpath 'string(//lastfilecrunched)' -", xml);
  EXPECT_EQ(0, parsed.status);
  EXPECT_EQ("a<b>&c\xEF\xBF\xBD" "d \xC3\xA9\xF0\x9F\x98\x80\n", parsed.out);
  // The node's status document, which holds the fragment, parses too.
  const std::string document = node->getXMLInfoString();
  EXPECT_NE(document.find("<FileShare.1.Info><cachesize>209715200</cachesize>"), std::string::npos);
  EXPECT_EQ(0, runCommand("xmllint --noout -", document).status);

}

// An unknown command is handled: handleMessage returns true, isTarget stays true, and a notice
// names the command number.
TEST_F(FileShare, DispatchLogsUnknownCommands) {
  LogCapture log;
  TBXFileShareService& fs = startService();
  auto unknown = serviceMessage(7);
  bool isTarget = true;
  EXPECT_TRUE(fs.handleMessage(*unknown, isTarget));
  EXPECT_TRUE(isTarget);
  EXPECT_TRUE(log.has(LM_NOTICE, "TBXFileShareService: Unknown command (7)."));

  // A request or a block without its chunk ends where it is handled.
  for (uint32_t command : {TBXFileShareService::FS_CMD_GET_DATABLOCK, TBXFileShareService::FS_CMD_DATABLOCK}) {
    auto bare = serviceMessage(command);
    // Reset to false first, so the assertion below shows that the handler set it back to true for
    // a message with no chunk.
    isTarget = false;
    EXPECT_TRUE(fs.handleMessage(*bare, isTarget));
    EXPECT_TRUE(isTarget) << command;
  }

}

// A second download with the same file id is refused. On shutdown, the queued one is cancelled and
// its sink is ended once; finish() and destroying the service must not end it again.
TEST_F(FileShare, ShutdownCancelsQueuedDownloadsOnce) {
  LogCapture log;
  TBXFileShareService& fs = startService();
  // ends counts how often the sink was ended. touches, used below, counts the calls that reached
  // the sink.
  CountingSink sink(idOfByte(0x55));
  sink.setStatus(TBXFSSink::SINK_DOWNLOADING);
  auto download = std::make_shared<TBXFileShareService::TBXFSGetHelper>(sink);
  download->fileId = idOfByte(0x55);
  ASSERT_TRUE(fs.downloads().enqueueDownload(download));
  auto again = std::make_shared<TBXFileShareService::TBXFSGetHelper>(sink);
  again->fileId = idOfByte(0x55);
  EXPECT_FALSE(fs.downloads().enqueueDownload(again)) << "one download per file id";
  node->shutdown();
  EXPECT_EQ(TBXFSSink::SINK_CANCELLED, sink.getStatus());
  EXPECT_EQ(1, sink.ends.load());
  EXPECT_TRUE(download->isCancelled());
  EXPECT_EQ(0u, fs.downloads().downloadCount());
  EXPECT_TRUE(fs.finish());
  service.reset();
  EXPECT_EQ(1, sink.ends.load());
  EXPECT_EQ(1u, log.count("ACEStreamDecoder: end."));
}

// Blocks queued for a download keep its record alive after the download is removed. Once removal
// has returned, the decoder must not reach the sink again.
TEST_F(FileShare, ACancelledDownloadOutlivesTheBlocksQueuedForIt) {
  TBXFileShareService& fs = startService();
  auto sink = std::make_unique<CountingSink>(idOfByte(0x66));
  sink->setStatus(TBXFSSink::SINK_DOWNLOADING);
  auto download = std::make_shared<TBXFileShareService::TBXFSGetHelper>(*sink);
  download->fileId = idOfByte(0x66);
  std::weak_ptr<TBXFileShareService::TBXFSGetHelper> record = download;
  ASSERT_TRUE(fs.downloads().enqueueDownload(download));
  ACEStreamDecoder& decoder = *fs.getHelper().getDecoder();
  const std::vector<uint8_t> bytes(1000, 1);
  // Holding this mutex stalls the decoder inside its first block, so the other three blocks stay
  // in its queue.
  std::unique_lock<std::mutex> busy(download->decoding);  // the decoder waits on its first block
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(decoder.queueBlock(download, i, bytes.data(), 1000));
  // The test drops its own reference. From here on the weak pointer only shows what the service
  // and decoder still hold.
  download.reset();
  // Three left in the queue means the decoder has taken block 0 and is blocked on the mutex held
  // above.
  ASSERT_TRUE(waitFor([&] { return decoder.queuedRequests() == 3; }));

  std::thread canceller([&] { EXPECT_TRUE(fs.downloads().removeDownload(idOfByte(0x66))); });
  EXPECT_FALSE(record.expired());
  busy.unlock();
  canceller.join();
  // Whatever the decoder did before the cancel, it touches nothing after.
  const int touches = sink->touches.load();
  EXPECT_TRUE(waitFor([&] { return record.expired(); })) << "freed once its queued blocks are dropped";
  EXPECT_EQ(touches, sink->touches.load());
  EXPECT_EQ(0u, fs.downloads().downloadCount());
}

// All three tasks get queued work while the decoder is stalled: 20 blocks, 200 encode requests for
// distinct ids, and 10 hash requests for files that do not exist. Shutdown must still end the sink
// once and clear the decoder, in two rounds on fresh nodes.
TEST_F(FileShare, ShutdownWithWorkQueuedInEveryTaskIsCleanTwice) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TBXFileShareService& fs = startService();
    TBXFSHelper& helper = fs.getHelper();
    CountingSink sink(idOfByte(0x77));
    sink.setStatus(TBXFSSink::SINK_DOWNLOADING);
    auto download = std::make_shared<TBXFileShareService::TBXFSGetHelper>(sink);
    download->fileId = idOfByte(0x77);
    ASSERT_TRUE(fs.downloads().enqueueDownload(download));
    {
      // Held, so the decoder stalls on its first block and the rest wait.
      std::lock_guard<std::mutex> busy(download->decoding);
      const std::vector<uint8_t> bytes(4096, 2);
      for (uint32_t i = 0; i < 20; ++i)
        ASSERT_TRUE(helper.getDecoder()->queueBlock(download, i, bytes.data(), uint32_t(bytes.size())));
      for (uint8_t i = 0; i < 200; ++i) {
        TBXFSEncodeRequest request;
        request.fileId = idOfByte(i);
        helper.getEncoder()->queueRequest(request);
      }
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(helper.getCruncher()->queueRequest(cast_xstring(setup.file("absent" + std::to_string(i))), nullptr));
    }
    download.reset();
    node->shutdown();
    EXPECT_EQ(1, sink.ends.load());
    EXPECT_EQ(nullptr, helper.getDecoder());
    service.reset();
    restartNode();
  }
}

// The share result stays not done until complete() is called. The file id is written under the
// result's mutex on another thread before that call, and is read here only after waitDone returns
// true.
TEST(FileShareRecords, AShareResultIsHandedOverOnceDone) {
  TBXFileShareService::TBXFSShareFileResult result("TBXFileSummaryDirectoryObject", true, false);
  EXPECT_FALSE(result.done);
  EXPECT_TRUE(result.fileId.isNull());
  EXPECT_EQ("TBXFileSummaryDirectoryObject", result.factoryClass);
  EXPECT_TRUE(result.republish);
  EXPECT_FALSE(result.waitDone(std::chrono::milliseconds(0)));
  std::thread hasher([&] {
    {
      std::lock_guard<std::mutex> hold(result.mutex);
      result.fileId = idOfByte(0x12);
    }
    result.complete();
  });
  EXPECT_TRUE(result.waitDone(std::chrono::seconds(30)));
  hasher.join();
  EXPECT_EQ(idOfByte(0x12), result.fileId);

  // A download record starts empty, with a codec of its own.
  CountingSink sink(idOfByte(1));
  TBXFileShareService::TBXFSGetHelper download(sink);
  EXPECT_EQ(&sink, download.sink);
  EXPECT_TRUE(download.fileId.isNull() && download.serverId.isNull());
  ASSERT_NE(nullptr, download.codec);
  EXPECT_EQ(0u, download.codec->getState().k);
  EXPECT_FALSE(download.isCancelled());
}

// The node's own message tasks run, and the node counts as joined.
class FileShareOnNode : public FileShare {
 protected:
  void SetUp() override {
    // This must be set before the base SetUp so the node is created with its message tasks
    // running.
    setup.options.runMessageHandlers = true;
    FileShare::SetUp();
    // Service messages are handed on only while a valid node is known.
    ASSERT_TRUE(addLiveHop(*node, near(1), 4000));
    net().sysMsgTask->setJoined();
  }

  // The node takes ownership of the message, which is released only when it is handed over.
  void arrive(std::unique_ptr<TBXMessage> m, const TBXOBJID& target) {
    m->setTarget(target);
    ASSERT_TRUE(node->send(m.release(), true, 5));
  }

  // What leaves the node, waited for.
  std::vector<Taken> leaving(size_t count) {
    // sent() is called repeatedly and its results are collected until count messages have arrived
    // or the wait gives up. EXPECT rather than ASSERT returns what was gathered, so the caller's
    // size check reports the shortfall.
    std::vector<Taken> out;
    EXPECT_TRUE(waitFor([&] {
      for (Taken& t : sent()) out.push_back(std::move(t));
      return out.size() >= count;
    }));
    return out;
  }
};

// First, a request for this node that names this node as the server comes back failed. Then, while
// the service's lock is held for writing, a failure answer for another node passes through, and an
// ordinary block waits until the lock is released.
TEST_F(FileShareOnNode, FailureAnswersPassThroughWhileTheServiceIsLocked) {
  TBXFileShareService& fs = startService();
  // A request for this node that nobody can serve, and that names this
  // node as the file's server, goes back failed.
  auto refused = serviceMessage(TBXFileShareService::FS_CMD_GET_DATABLOCK, MSGFLAG_WANT_FAILURE_ANSWER);
  auto ask = std::make_unique<TBXFileShareGetDataBlockChunk>();
  ask->setFileId(idOfByte(0x3C));
  ask->setServerId(self());
  refused->addChunk(std::move(ask));
  arrive(std::move(refused), self());
  auto answer = leaving(1);
  ASSERT_EQ(1u, answer.size());
  // The mask keeps both flags, so the check asks for MSGFLAG_FAILED set and
  // MSGFLAG_WANT_FAILURE_ANSWER cleared in the answer.
  EXPECT_EQ(MSGFLAG_FAILED, answer[0].message->getFlags() & (MSGFLAG_FAILED | MSGFLAG_WANT_FAILURE_ANSWER));

  // The write lock is held for the rest of the test until release() below.
  ACE_Write_Guard<ACE_RW_Thread_Mutex> held(fs.getHelper().lock);
  ASSERT_TRUE(held.locked());
  // A failure answer on its way elsewhere is not held up by the lock...
  arrive(serviceMessage(TBXFileShareService::FS_CMD_GET_DATABLOCK, MSGFLAG_FAILED | MSGFLAG_ANSWER), near(1));
  auto passed = leaving(1);
  ASSERT_EQ(1u, passed.size());
  EXPECT_EQ(near(1), passed[0].message->getTarget());
  // ...while any other message of the service waits for it.
  auto block = serviceMessage(TBXFileShareService::FS_CMD_DATABLOCK);
  auto data = std::make_unique<TBXFileShareDataBlockChunk>();
  const std::vector<uint8_t> bytes(100, 0x21);
  data->copyData(bytes.data(), uint32_t(bytes.size()));
  data->setFileId(idOfByte(0x3D));
  block->addChunk(std::move(data));
  arrive(std::move(block), near(1));
  // With the lock still held, the block has not left yet. It leaves only after release().
  EXPECT_TRUE(sent().empty());
  held.release();
  EXPECT_EQ(1u, leaving(1).size());
}

}  // namespace
