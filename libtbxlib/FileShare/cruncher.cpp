#include "FileShare/cruncher.h"

#include <ace/Log_Msg.h>

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "FileShare/filesummary.h"
#include "FileShare/fsbstore.h"
#include "FileShare/fscodec.h"
#include "FileShare/fshelper.h"
#include "FileShare/metaextracter.h"
#include "objectstore.h"
#include "options.h"
#include "rsapair.h"
#include "sourcebuilder.h"
#include "tamberixnode.h"
#include "utilobjects.h"
#include "wtext.h"

namespace {

// The EICAR anti-virus test file, with and without a line end: a node
// sharing it would be flagged by every scanner that sees its blocks.
const std::array<TBXOBJID, 2>& deniedIds() {
  static const std::array<TBXOBJID, 2> ids = [] {
    std::array<TBXOBJID, 2> out;
    out[0].fromString("3395856CE81F2B7382DEE72602F798B642F14140");
    out[1].fromString("CF8BD9DFDDFF007F75ADF4C2BE48005CEA317C62");
    return out;
  }();
  return ids;
}

std::wstring asciiLower(std::wstring text) {
  for (wchar_t& c : text)
    if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
  return text;
}

void complete(TBXFSCrunchRequest::Result& record, const std::wstring& path, const std::wstring& metadata,
              const TBXOBJID& id) {
  {
    std::lock_guard<std::mutex> hold(record.mutex);
    record.metadata = metadata;
    record.path = path;
    record.fileId = id;
  }
  record.complete();
}

}  // namespace

void TBXFSCrunchRequest::writeTo(uint8_t* out) const {
  for (wchar_t c : path) {
    const auto code = static_cast<uint32_t>(c);
    std::memcpy(out, &code, 4);
    out += 4;
  }
  *out++ = 0;
  const auto address = reinterpret_cast<uintptr_t>(result);
  std::memcpy(out, &address, sizeof address);
}

bool TBXFSCrunchRequest::readFrom(const uint8_t* bytes, size_t length, TBXFSCrunchRequest& out) {
  constexpr size_t kTail = 1 + sizeof(uintptr_t);
  if (!bytes || length < kTail || (length - kTail) % 4 != 0 || bytes[length - kTail] != 0) return false;
  out.path.assign((length - kTail) / 4, L'\0');
  for (size_t i = 0; i < out.path.size(); ++i) {
    uint32_t code;
    std::memcpy(&code, bytes + 4 * i, 4);
    out.path[i] = static_cast<wchar_t>(code);
  }
  uintptr_t address;
  std::memcpy(&address, bytes + length - sizeof address, sizeof address);
  out.result = reinterpret_cast<TBXFSCrunchRequest::Result*>(address);
  return true;
}

ACEFileCruncher::ACEFileCruncher(TBXFSHelper& helper)
    : TBXFSWorkerTask("ACEFileCruncher"), owner(helper) {
  // Bounded from the start: requests queued before the thread runs count too.
  msg_queue()->high_water_mark(kHighWaterMark);
}

void ACEFileCruncher::onStart() {
  // Hashing is heavy on the disk; the node's own start goes first.
  pause(std::chrono::seconds(owner.getTimings().crunchStartDelaySeconds));
}

bool ACEFileCruncher::queueRequest(const std::wstring& path, Result* result) {
  TBXFSCrunchRequest request{path, result};
  auto* block = new ACE_Message_Block(request.size());
  request.writeTo(reinterpret_cast<uint8_t*>(block->wr_ptr()));
  block->wr_ptr(request.size());
  ++pending;
  if (putq(block) == -1) {
    block->release();
    requestDone();
    if (result) complete(*result, path, L"", TBXOBJID::Null);
    return false;
  }
  return true;
}

void ACEFileCruncher::queueKeyChecks(std::vector<KeyCheck> checks) {
  if (checks.empty()) return;
  {
    std::lock_guard<std::mutex> hold(keyChecksLock);
    keyChecks.insert(keyChecks.end(), std::make_move_iterator(checks.begin()), std::make_move_iterator(checks.end()));
  }
  const TBXFSCrunchRequest wake{L"", nullptr};
  auto* block = new ACE_Message_Block(wake.size());
  wake.writeTo(reinterpret_cast<uint8_t*>(block->wr_ptr()));
  block->wr_ptr(wake.size());
  // A full queue holds requests enough to wake the task: the checks run
  // before the next of them. Checks are not counted among the requests
  // (working()): they make no index entries for the maintenance pass to wait
  // for, and hash nothing.
  ACE_Time_Value noWait(ACE_Time_Value::zero);
  if (putq(block, &noWait) == -1) block->release();
}

void ACEFileCruncher::runKeyChecks() {
  std::vector<KeyCheck> checks;
  {
    std::lock_guard<std::mutex> hold(keyChecksLock);
    checks.swap(keyChecks);
  }
  if (checks.empty()) return;
  const std::wstring& privateDir = owner.getNode().getOptions().privateDataDir;
  for (const KeyCheck& check : checks) {
    if (stopRequested()) break;
    if (tbxScanForKey(check.path, privateDir, [this] { return stopRequested(); }) !=
        TBXFileHash::Status::privateKey)
      continue;
    logKeyRefused(check.path);
    unpublish(check.fileId);
  }
}

void ACEFileCruncher::unpublish(const TBXOBJID& fileId) {
  TBXObjectStore& store = owner.getObjectStore();
  TBXDirectoryObjectPtr held = store.get(fileId);
  auto* summary = dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get());
  if (!summary) return;
  held.lock();
  const bool ours = summary->getServerId() == owner.getNode().getNodeId();
  held.unlock();
  if (!ours) return;
  store.remove(fileId);
  TBXFSLFUBlockStore& encoded = owner.getEncodedStore();
  encoded.purgeAll();
  encoded.initBlockStore();
}

void ACEFileCruncher::unpublishPath(const std::wstring& path) {
  std::vector<TBXOBJID> named;
  for (TBXDirectoryObjectPtr& held : owner.getObjectStore().snapshot()) {
    auto* summary = dynamic_cast<TBXFileSummaryDirectoryObject*>(held.get());
    if (!summary) continue;
    held.lock();
    if (summary->getFullPath() == path) named.push_back(summary->getObjId());
    held.unlock();
  }
  for (const TBXOBJID& id : named) unpublish(id);
}

void ACEFileCruncher::logKeyRefused(const std::wstring& path) {
  // At error level, which the default log level shows: the user put a key
  // where the overlay can see it.
  ACE_DEBUG((LM_ERROR,
             ACE_TEXT("ACEFileCruncher: %W holds a private key in the clear, not shared; keep keys out of "
                      "shared folders.\n"),
             path.c_str()));
}

void ACEFileCruncher::requestDone() {
  uint32_t n = pending.load();
  while (n > 0 && !pending.compare_exchange_weak(n, n - 1)) {
  }
}

void ACEFileCruncher::process(ACE_Message_Block& block) {
  TBXFSCrunchRequest request;
  if (!TBXFSCrunchRequest::readFrom(reinterpret_cast<const uint8_t*>(block.rd_ptr()), block.length(),
                                    request)) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("ACEFileCruncher: malformed request (%u bytes) dropped.\n"),
               unsigned(block.length())));
    return;
  }
  runKeyChecks();
  if (request.path.empty()) return;
  crunch(request.path, request.result);
  requestDone();
}

void ACEFileCruncher::discard(ACE_Message_Block& block) {
  TBXFSCrunchRequest request;
  if (!TBXFSCrunchRequest::readFrom(reinterpret_cast<const uint8_t*>(block.rd_ptr()), block.length(),
                                    request))
    return;
  if (request.path.empty()) return;  // a wake-up for the key checks
  // The caller must not wait for ever on a file that will never be hashed.
  if (request.result) complete(*request.result, request.path, L"", TBXOBJID::Null);
  requestDone();
}

TBXFileHash ACEFileCruncher::hash(const std::wstring& path) {
  return tbxHashFile(path, owner.getNode().getOptions().privateDataDir, [this] { return stopRequested(); },
                     TBXKeyFiles::refused);
}

bool ACEFileCruncher::buildHashTree(const std::wstring& path, TBXOBJID& id, uint64_t& size,
                                    std::vector<uint32_t>& crcs) {
  TBXFileHash file = hash(path);
  size = file.size;
  crcs.insert(crcs.end(), file.crcs.begin(), file.crcs.end());
  if (file.ok()) id = file.id;
  return file.ok();
}

void ACEFileCruncher::crunch(const std::wstring& path, Result* result) {
  Result own(kDefaultFactory, true, false);
  Result& record = result ? *result : own;
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("ACEFileCruncher: crunching %W.\n"), path.c_str()));
  crunching = true;
  const TBXFileHash file = hash(path);
  if (file.status == TBXFileHash::Status::privateFile) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("ACEFileCruncher: Crunch ignored.\n")));
    complete(record, path, L"", TBXOBJID::Null);
    crunching = false;
    return;
  }
  if (file.status == TBXFileHash::Status::privateKey) {
    logKeyRefused(path);
    unpublishPath(path);
    complete(record, path, L"", TBXOBJID::Null);
    crunching = false;
    return;
  }
  if (!file.ok() || isDenied(file.id)) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEFileCruncher: %W: %C.\n"), path.c_str(),
               file.ok() ? "a file never shared" : TBXFileHash::statusText(file.status)));
    complete(record, path, L"", TBXOBJID::Null);
    ACE_DEBUG((LM_ERROR, ACE_TEXT("ACEFileCruncher: Error during crunching of %W.\n"), path.c_str()));
    crunching = false;
    return;
  }

  std::wstring metadata;
  const std::wstring extension = extensionOf(path);
  if (!extension.empty() && !record.bareName) {
    const std::wstring lower = asciiLower(extension);
    // Later readers open the file that was hashed, wherever a link now points.
    const std::wstring contentPath = cast_xstring(file.canonicalPath);
    if (lower == L"torrent") publishTorrent(path, contentPath);
    TBXSourceBuilder& builder = owner.getSourceBuilder();
    metadata = tbxExtractMetadata(path, lower, [&] { return builder.getInputStream(contentPath); });
  }
  const TBXOBJID id = publishSummary(record, path, file, metadata);
  complete(record, path, metadata, id);
  crunching = false;
}

void ACEFileCruncher::publishTorrent(const std::wstring& path, const std::wstring& contentPath) {
  std::unique_ptr<std::istream> in = owner.getSourceBuilder().getInputStream(contentPath);
  if (!in) return;
  TamberixNode& node = owner.getNode();
  try {
    auto handle = TBXDirectoryObjectPtr::adopt(new TBXTorrentDirectoryObject(*in));
    auto* torrent = static_cast<TBXTorrentDirectoryObject*>(handle.get());
    torrent->setClock(node.getClock());
    torrent->setOwner(node.getNodeId());
    torrent->setRepublish(true);
    if (owner.getObjectStore().add(torrent))
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("ACEFileCruncher: created torrent %W from %W.\n"),
                 torrent->torrentName().c_str(), path.c_str()));
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("ACEFileCruncher: unable to create torrent from %W (%C).\n"), path.c_str(),
               e.what()));
  }
}

TBXOBJID ACEFileCruncher::publishSummary(const Result& record, const std::wstring& path, const TBXFileHash& file,
                                         const std::wstring& metadata) {
  TamberixNode& node = owner.getNode();
  TBXObjectStore& store = owner.getObjectStore();
  try {
    pomCoreObject* made = pomCreateObjectFromClass(record.factoryClass, pomKind::DirectoryObject);
    auto* object = dynamic_cast<TBXBaseDirectoryObject*>(made);
    if (made && !object) delete made;
    // Directory objects go by reference count, whatever their class.
    auto handle = TBXDirectoryObjectPtr::adopt(object);
    auto* summary = dynamic_cast<TBXFileSummaryDirectoryObject*>(object);
    if (!summary) throw std::runtime_error("Wrong class name for shareFile() factory");
    summary->setClock(node.getClock());

    TBXLDPCFileShareCodec codec;
    codec.setValues(file.size, TBXFileHash::kPieceSize, kRedundancyPercent);
    if (record.bareName)
      summary->setupFile(path.substr(1), L"", file.size);
    else
      summary->setupFile(path, metadata, file.size);
    summary->setServerId(node.getNodeId());
    summary->setObjId(file.id);
    summary->setCRCs(file.crcs);
    summary->setFullPath(path);
    summary->setCodecID(TBXLDPCFileShareCodec::getName());
    if (!codec.saveState(summary->getCodecParms())) throw std::runtime_error("unable to save codec state");

    TBXDirectoryObjectPtr stored = store.get(file.id);
    if (auto* previous = dynamic_cast<TBXFileSummaryDirectoryObject*>(stored.get())) {
      stored.lock();
      summary->setVersion(previous->getVersion() + 1);
      stored.unlock();
    }
    TBXRSAPair* keys = node.getCryptoInfo();
    if (!keys || !summary->sign(*keys)) throw std::runtime_error("unable to sign the summary");
    summary->setRepublish(record.republish);
    store.remove(file.id);
    if (!store.add(summary)) {
      // Put back what was there: a refused summary must not cost the file
      // the one already published.
      if (stored) store.add(stored.get());
      throw std::runtime_error("the object store refused the summary");
    }
    if (!record.bareName) setLastCrunchedName(summary->getName());
    return file.id;
  } catch (const std::exception& e) {
    ACE_DEBUG((LM_ERROR, ACE_TEXT("ACEFileCruncher: codec/setup exception %C.\n"), e.what()));
    return TBXOBJID::Null;
  }
}

bool ACEFileCruncher::isDenied(const TBXOBJID& id) {
  for (const TBXOBJID& denied : deniedIds())
    if (id == denied) return true;
  return false;
}

std::wstring ACEFileCruncher::extensionOf(const std::wstring& path) {
  const size_t dot = path.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : path.substr(dot + 1);
}

std::wstring ACEFileCruncher::getLastCrunchedName() const {
  std::lock_guard<std::mutex> guard(nameLock);
  return lastCrunchedName;
}

void ACEFileCruncher::setLastCrunchedName(const std::wstring& name) {
  std::lock_guard<std::mutex> guard(nameLock);
  lastCrunchedName = name;
}
