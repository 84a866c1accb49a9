// Search-info extracters of the file-sharing objects: what search matches
// and shows for a shared file and for a shared folder. Names are escaped;
// the objects' metadata texts are elements already and pass unchanged.
#pragma once

#include <string>

#include "MetaSearch/msinfoextracter.h"

class TBXFileSummaryDirectoryObject;
class TBXFileFolderDirectoryObject;

class TBXMSInfoExtracterForTBXFileSummaryDirectoryObject : public TBXMSInfoExtracterAdpater {
  POM_DECLARE(TBXMSInfoExtracterForTBXFileSummaryDirectoryObject)

  void setObject(TBXBaseDirectoryObject* object) override;
  std::string getClassName() const override { return "TBXFileSummaryDirectoryObject"; }
  // The file's name.
  std::wstring getShortName() const override;
  // "<name>", "<size>", "<ownerid>" (SHA-1 of the serving node's id), then
  // the file's metadata. Empty for a name under 3 characters.
  std::wstring getInfo() const override;

 private:
  TBXFileSummaryDirectoryObject* object = nullptr;
};

class TBXMSInfoExtracterForTBXFileFolderDirectoryObject : public TBXMSInfoExtracterAdpater {
  POM_DECLARE(TBXMSInfoExtracterForTBXFileFolderDirectoryObject)

  // Longest run from "<size>" on after which the excerpt takes no more names.
  static constexpr size_t kExcerptLength = 1023;

  void setObject(TBXBaseDirectoryObject* object) override;
  std::string getClassName() const override { return "TBXFileFolderDirectoryObject"; }
  // The folder's name.
  std::wstring getShortName() const override;
  // "<name>", "<size>", "<ownerid>" (the owner hash), "<excerpt>" with the
  // member count, " files: -- " and member names each followed by " -- "
  // until the text from "<size>" on passes kExcerptLength, then the
  // folder's metadata.
  std::wstring getInfo() const override;

 private:
  TBXFileFolderDirectoryObject* object = nullptr;
};
