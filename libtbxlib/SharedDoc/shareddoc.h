// Entries that writers put into shared documents. The one kind so far is the
// rating of a shared file: a grade and a comment as one data text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "SharedDoc/sdobjs.h"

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
