// The shared-document service, "TamberixSharedDocument1.0", and the entries
// that writers put into shared documents. A node writes by sending an update
// to the document's id; the update is applied to the writer's own copy and
// at the id's target. The one kind of entry so far is the rating of a shared
// file: a grade and a comment as one data text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SharedDoc/sdobjs.h"
#include "servicehandler.h"

// What a writer hands over to be written into a document.
class TBXSTEntry {
 public:
  virtual ~TBXSTEntry() = default;
  // (user id, data text); an empty user id is never written.
  virtual std::pair<std::wstring, std::wstring> getData() const = 0;
};

class TBXFileShareFileRatingEntry : public TBXSTEntry {
 public:
  TBXFileShareFileRatingEntry() = default;
  // Reads user id, grade and comment back from a stored record.
  explicit TBXFileShareFileRatingEntry(const TBXSharedDocumentEntry& entry);

  // (userId, "<grade>N</grade><comment>C</comment>"); two empty texts when
  // the grade is 0, which is no rating.
  std::pair<std::wstring, std::wstring> getData() const override;

  std::wstring userId;
  std::wstring comment;
  uint32_t grade = 0;
};

class TBXSharedDocumentService : public TBXServiceHandler {
 public:
  static constexpr const char* kServiceName = "TamberixSharedDocument1.0";
  enum Command : uint32_t { SD_CMD_UPDATE = 1 };
  using dataEntryType = TBXSharedDocumentEntry;
  // How long a handled update waits for the document to arrive before it
  // creates one.
  static constexpr uint32_t kFetchWaitSeconds = 30;

  // Registers with the node.
  explicit TBXSharedDocumentService(TamberixNode& node, uint32_t fetchWaitSeconds = kFetchWaitSeconds);
  ~TBXSharedDocumentService() override;

  bool init() override { return true; }
  bool finish() override { return true; }
  // An update applied where it is written and at its target; passing copies
  // are left alone. False when the id names an object of another class.
  bool handleMessage(TBXMessage& message, bool& isTarget) override;
  // The service adds nothing to the status document.
  std::string getXMLInfoString() override { return std::string(); }

  // Sends the entry's record to the document. False before the node has
  // joined, for an entry without a user id (a grade-0 rating: no rating at
  // all) and when the node refuses the message.
  bool updateSharedDoc(const TBXOBJID& documentId, const TBXSTEntry& entry);
  // Fetches the document (waiting up to waitSeconds) and appends its records
  // to out in key order; false when no shared document of that id came.
  bool getSharedDocContent(const TBXOBJID& documentId, std::vector<dataEntryType>& out,
                           uint32_t waitSeconds);

 private:
  const uint32_t fetchWaitSeconds;
};
