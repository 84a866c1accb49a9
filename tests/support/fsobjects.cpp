/*
 * Builds signed file-summary objects for tests, alone or put straight into an object store.
 */
#include "support/fsobjects.h"

#include "clock.h"
#include "objectstore.h"
#include "rsapair.h"
#include "sha1id.h"

namespace tbxtest {

pomTransactionPtrManager<TBXFileSummaryDirectoryObject> makeFileSummary(const TBXRSAPair& pair, const TBXClock& clock,
                                                                        const TBXOBJID& id, const std::wstring& name,
                                                                        const std::wstring& metadata, uint64_t size) {
  auto summary = pomTransactionPtrManager<TBXFileSummaryDirectoryObject>::adopt(new TBXFileSummaryDirectoryObject);
  summary->setClock(clock);
  summary->setObjId(id);
  summary->setVersion(1);
  // The server id is the SHA-1 id of the public key's bytes.
  summary->setServerId(tbxSha1Id(pair.publicKey().getKey(), pair.publicKey().getKeySize()));
  summary->setupFile(name, metadata, size);
  // A failed signature returns an empty pointer instead of an unsigned object.
  if (!summary->sign(pair)) summary.reset();
  return summary;
}

bool addFileSummary(TBXObjectStore& store, const TBXRSAPair& pair, const TBXOBJID& id, const std::wstring& name,
                    const std::wstring& metadata, uint64_t size) {
  auto summary = makeFileSummary(pair, store.getClock(), id, name, metadata, size);
  // An empty summary short-circuits the check, so store.add is never called with it.
  return summary && store.add(summary.get());
}

}  // namespace tbxtest
