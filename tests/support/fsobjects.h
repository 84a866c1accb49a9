// File-sharing directory objects for tests.
#pragma once

#include <cstdint>
#include <string>

#include "FileShare/filesummary.h"
#include "objid.h"

class TBXObjectStore;
class TBXRSAPair;
class TBXClock;

namespace tbxtest {

// A summary of file `id` named `name` (the part after the last "/") with
// this metadata and size, served by the node of `pair` and signed by it.
pomTransactionPtrManager<TBXFileSummaryDirectoryObject> makeFileSummary(const TBXRSAPair& pair, const TBXClock& clock,
                                                                        const TBXOBJID& id, const std::wstring& name,
                                                                        const std::wstring& metadata,
                                                                        uint64_t size = 100);

// The same summary put into the store; false when the store refuses it.
bool addFileSummary(TBXObjectStore& store, const TBXRSAPair& pair, const TBXOBJID& id, const std::wstring& name,
                    const std::wstring& metadata, uint64_t size = 100);

}  // namespace tbxtest
