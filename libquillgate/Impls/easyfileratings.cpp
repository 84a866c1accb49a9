/*
 * Connects CORBA clients to the rating service: both methods turn the client's file id into a
 * document id by reversing its bytes, then either store one rating or fetch the stored entries as
 * result records.
 */
#include "Impls/easyfileratings.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <vector>

#include "SharedDoc/shareddoc.h"
#include "corbaobjid.h"
#include "corbatext.h"

using Results = KorvantelEasy::EasyFileRatings::results;

TBXOBJID EasyFileRatings::reverseID(const TBXOBJID& fileId) {
  TBXOBJID out = fileId;
  // The first byte becomes the last: for example, 01 02 … 10 turns into 10 … 02 01.
  std::reverse(out.data(), out.data() + TBXOBJID::kSize);
  return out;
}

CORBA::Boolean EasyFileRatings::updateSharedDoc(const KorvantelEasy::TBXOBJID fileId, const CORBA::WChar* userId,
                                                CORBA::UShort grade, const CORBA::WChar* comment) {
  TBXFileShareFileRatingEntry entry;
  const TBXOBJID documentId = reverseID(fromCorbaObjId(fileId));
  entry.userId = fromCorbaWString(userId);
  entry.grade = grade;
  entry.comment = fromCorbaWString(comment);
  ACE_DEBUG((LM_DEBUG, "EasyFileRatings: added %W, %u, %W (%C).\n", entry.userId.c_str(), entry.grade,
             entry.comment.c_str(), documentId.toString().c_str()));
  return service_.updateSharedDoc(documentId, entry);
}

CORBA::Boolean EasyFileRatings::getSharedDocContent(const KorvantelEasy::TBXOBJID fileId,
                                                    KorvantelEasy::EasyFileRatings::results_out entries) {
  std::vector<TBXSharedDocumentService::dataEntryType> list;
  // When the document is not found, the list is cleared, so the client gets an empty sequence
  // along with false.
  const bool found = service_.getSharedDocContent(reverseID(fromCorbaObjId(fileId)), list, kFetchSeconds);
  KorvantelEasy::EasyFileRatings::results_var out = new Results();
  if (!found) list.clear();
  out->length(static_cast<CORBA::ULong>(list.size()));
  for (CORBA::ULong i = 0; i < list.size(); ++i) {
    const TBXFileShareFileRatingEntry rating(list[i]);
    auto& record = out[i];
    record.userId = toCorbaWString(rating.userId);
    record.comment = toCorbaWString(rating.comment);
    // Only the low 16 bits survive: a grade of 0x10003 becomes 3.
    record.grade = static_cast<CORBA::UShort>(rating.grade & 0xFFFF);
    record.time = static_cast<CORBA::ULong>(list[i].time);
  }
  // _retn gives ownership of the sequence to the caller's out parameter.
  entries = out._retn();
  return found;
}
