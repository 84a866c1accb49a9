/*
 * Turns rating entries into record texts and back, and runs the service that carries them.
 * updateSharedDoc wraps an entry's user id and data in an update chunk sent to the document's id.
 * handleMessage applies that chunk to a fetched copy, or creates a new document when none arrives
 * in time. getSharedDocContent reads a fetched document's records out.
 */
#include "SharedDoc/shareddoc.h"

#include <ace/Log_Msg.h>

#include <memory>
#include <string_view>

#include "logger.h"
#include "objectstore.h"
#include "tamberixnode.h"

namespace {

// The text after the first "<tag>" up to the first "</tag>", or up to the
// end when that closing tag comes first; false when either tag is missing.
bool elementText(const std::wstring& data, std::wstring_view tag, std::wstring& out) {
  // Example: data L"<grade>4</grade>" with tag grade gives p1 0, start 7 and p2 8, so out is L"4".
  const std::wstring open = L"<" + std::wstring(tag) + L">";
  const std::wstring close = L"</" + std::wstring(tag) + L">";
  const size_t p1 = data.find(open);
  const size_t p2 = data.find(close);
  if (p1 == std::wstring::npos || p2 == std::wstring::npos) return false;
  const size_t start = p1 + open.size();
  out = p2 >= start ? data.substr(start, p2 - start) : data.substr(start);
  return true;
}

// Leading white space skipped, then the leading decimal digits; 0 when there
// are none or they do not fit 32 bits.
uint32_t leadingNumber(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
    // Example: " 42x" gives 42, while "4294967296" passes UINT32_MAX on its last digit and gives
    // 0. Checking after each digit also keeps value from overflowing 64 bits.
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

TBXFileShareFileRatingEntry::TBXFileShareFileRatingEntry(const TBXSharedDocumentEntry& entry)
    : userId(entry.userId) {
  // A missing comment leaves comment empty; a missing or non-numeric grade leaves grade 0, which
  // getData treats as no rating.
  elementText(entry.data, L"comment", comment);
  std::wstring gradeText;
  if (elementText(entry.data, L"grade", gradeText)) grade = leadingNumber(gradeText);
}

std::pair<std::wstring, std::wstring> TBXFileShareFileRatingEntry::getData() const {
  if (grade == 0) return {};
  // Example: grade 3 and comment L"ok" give L"<grade>3</grade><comment>ok</comment>".
  return {userId, L"<grade>" + std::to_wstring(grade) + L"</grade><comment>" + comment + L"</comment>"};
}

namespace {
const char* const kUpdateChunk = "TBXSharedDocumentUpdateChunk";
}  // namespace

TBXSharedDocumentService::TBXSharedDocumentService(TamberixNode& node, uint32_t fetchWaitSeconds)
    : TBXServiceHandler(kServiceName, node), fetchWaitSeconds(fetchWaitSeconds) {
  node.registerHandler(this);
}

TBXSharedDocumentService::~TBXSharedDocumentService() { finish(); }

bool TBXSharedDocumentService::updateSharedDoc(const TBXOBJID& documentId, const TBXSTEntry& entry) {
  TamberixNode& node = getNode();
  if (!node.initComplete()) return false;
  auto [userId, data] = entry.getData();
  // No document could be written or read again with such a record in it.
  if (userId.empty()) return false;
  auto chunk = std::make_unique<TBXSharedDocumentUpdateChunk>();
  chunk->setUserId(userId);
  chunk->setData(data);
  auto message = std::make_unique<TBXMessage>(node.getClock());
  message->setDefaults();
  message->addChunk(std::move(chunk));
  message->setTarget(documentId);
  message->setServiceName(kServiceName);
  message->setCommand(SD_CMD_UPDATE);
  return node.send(message.release(), true, 0);
}

bool TBXSharedDocumentService::handleMessage(TBXMessage& message, bool& isTarget) {
  TamberixNode& node = getNode();
  const TBXOBJID self = node.getNodeId();
  const TBXOBJID sender = message.getSender();
  // Applied where it is written (no sender yet, or ours) and at its target.
  if (!isTarget && !sender.isNull() && sender != self) return true;
  if (message.getCommand() != SD_CMD_UPDATE) {
    ACE_DEBUG((LM_NOTICE, ACE_TEXT("TBXSharedDocumentService: Unknown command (%u).\n"),
               message.getCommand()));
    return true;
  }
  // A message without the chunk, or with a chunk of another class under that name, is dropped as
  // handled.
  auto* chunk = dynamic_cast<TBXSharedDocumentUpdateChunk*>(message.getChunk(kUpdateChunk));
  if (!chunk) return true;
  if (chunk->getUserId().empty()) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("TBXSharedDocumentService: update without a user id refused.\n")));
    return true;
  }
  // With no sender yet the message is still on the writing node, so the record is filed under this
  // node's own key.
  const TBXOBJID writer = sender.isNull() ? self : sender;
  const TBXOBJID documentId = message.getTarget();
  TBXDirectoryObjectPtr holder;
  // Waits up to fetchWaitSeconds for an existing copy; when one comes, the holder is locked before
  // the document is cast and updated.
  if (node.synchGetObject(documentId, holder, fetchWaitSeconds, 0)) {
    if (!holder) return false;
    holder.lock();
    auto* document = dynamic_cast<TBXSharedDocumentDirectoryObject*>(holder.get());
    if (!document) return false;
    document->update(writer, chunk);
    return true;
  }
  TBXObjectStore* store = node.getObjectStore();
  if (!store) return true;
  // Reached only when no copy came: a fresh document holds just this record and is added to the
  // store under the target id, marked for republishing.
  auto document = pomTransactionPtrManager<TBXSharedDocumentDirectoryObject>::adopt(
      new TBXSharedDocumentDirectoryObject());
  document->update(writer, chunk);
  document->setClock(node.getClock());
  document->setRepublish(true);
  document->setObjId(documentId);
  store->add(document.get());
  return true;
}

bool TBXSharedDocumentService::getSharedDocContent(const TBXOBJID& documentId,
                                                   std::vector<dataEntryType>& out,
                                                   uint32_t waitSeconds) {
  TBXDirectoryObjectPtr holder;
  if (!getNode().synchGetObject(documentId, holder, waitSeconds, 0) || !holder) return false;
  holder.lock();
  auto* document = dynamic_cast<TBXSharedDocumentDirectoryObject*>(holder.get());
  if (!document) return false;
  // Appends rather than clears, so the records of several documents can be gathered into one
  // vector.
  document->appendEntries(out);
  return true;
}
