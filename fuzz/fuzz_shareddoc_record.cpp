// Shared documents (file ratings) arrive from peers in PUBLISH and GET
// answers, are merged into stored copies and written to the datastore.
// Arbitrary bytes are read as a document's record; what is accepted is merged
// both ways with a document of this node, updated, and must re-encode to
// bytes that read back to the same encoding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "SharedDoc/sdobjs.h"
#include "SharedDoc/shareddoc.h"
#include "cdr.h"
#include "chunkfuzz.h"
#include "clock.h"
#include "dirobjects.h"
#include "stream.h"

namespace {

const TBXManualClock fuzzClock;
using DocPtr = pomTransactionPtrManager<TBXSharedDocumentDirectoryObject>;

DocPtr newDoc() {
  auto d = DocPtr::adopt(new TBXSharedDocumentDirectoryObject);
  d->setClock(fuzzClock);
  return d;
}

std::vector<uint8_t> encode(TBXBaseDirectoryObject& o) {
  TBXOutputCDR out;
  TBXStream s(out);
  o.serial(s);
  return out.toVector();
}

// The record as the store reads it: class name first, then validation.
TBXDirectoryObjectPtr decode(const std::vector<uint8_t>& bytes) {
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  return tbxReadDirectoryObject(s, fuzzClock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzQuietLogs();
  DocPtr doc = newDoc();
  {
    TBXInputCDR in(data, size);
    TBXStream s(in);
    try {
      doc->serial(s);
    } catch (const std::exception&) {
      return 0;
    }
    if (!s.good()) return 0;
    // As the store takes it: a signature without its key is refused.
    try {
      doc->validate();
    } catch (const std::exception&) {
      return 0;
    }
  }
  if (doc->size() > TBXSharedDocumentDirectoryObject::kMaxRecords) __builtin_trap();

  // Every record reads back as a rating, whatever its text.
  std::vector<TBXSharedDocumentEntry> entries;
  doc->appendEntries(entries);
  for (const auto& e : entries) TBXFileShareFileRatingEntry rating(e);

  // Merged into a copy of this node's, and the other way round.
  DocPtr mine = newDoc();
  TBXSharedDocumentUpdateChunk c;
  c.setUserId(L"me");
  c.setData(L"<grade>3</grade><comment></comment>");
  mine->update(TBXOBJID(), &c);
  mine->merge(doc.get());
  doc->merge(mine.get());
  doc->update(TBXOBJID(), &c);
  doc->isLocal(TBXOBJID());
  if (mine->size() > 75) __builtin_trap();

  for (DocPtr* d : {&doc, &mine}) {
    const std::vector<uint8_t> first = encode(**d);
    TBXDirectoryObjectPtr back;
    try {
      back = decode(first);
    } catch (const std::exception&) {
      __builtin_trap();  // nothing a node writes is refused by a reader
    }
    if (encode(*back) != first) __builtin_trap();
  }
  return 0;
}
