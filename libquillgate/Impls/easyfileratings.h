// Root object "EasyFileRatings": this node's rating of a shared file, and all
// ratings of a file, kept in one shared document per file.
#pragma once

#include "KorvantelEasy.h"
#include "upcallgate.h"
#include "objid.h"

class TBXSharedDocumentService;

class EasyFileRatings : public virtual Gated<POA_KorvantelEasy::EasyFileRatings> {
 public:
  explicit EasyFileRatings(TBXSharedDocumentService& service) : service_(service) {}

  // Sends the rating to the file's document; false before the node has
  // joined or when the update is not sent (a grade of 0 is no rating).
  CORBA::Boolean updateSharedDoc(const KorvantelEasy::TBXOBJID fileId, const CORBA::WChar* userId,
                                 CORBA::UShort grade, const CORBA::WChar* comment) override;
  // The file's ratings in the document's order, fetched for up to 10 s;
  // false with none when the document does not come.
  CORBA::Boolean getSharedDocContent(const KorvantelEasy::TBXOBJID fileId,
                                     KorvantelEasy::EasyFileRatings::results_out entries) override;

  // The document of a file has the file's id with its bytes reversed.
  static TBXOBJID reverseID(const TBXOBJID& fileId);

  static constexpr uint32_t kFetchSeconds = 10;

 private:
  TBXSharedDocumentService& service_;
};
