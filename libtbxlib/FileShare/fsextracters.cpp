/*
 * Turns a shared file's or shared folder's directory object into the text that search indexes and
 * shows. Each extracter keeps only an object of its own type from setObject, since the
 * dynamic_cast of any other object leaves null, and both getters then return empty text. getInfo
 * builds its elements through tbxAppendElement and ends with the object's metadata text as it
 * stands.
 */
#include "FileShare/fsextracters.h"

#include "FileShare/filesummary.h"
#include "FileShare/fsfolder.h"
#include "sha1id.h"
#include "wtext.h"

// The file extracter registers first, then the folder extracter.
POM_IMPLEMENT(TBXMSInfoExtracterForTBXFileSummaryDirectoryObject, "/tamberix/do/extracters", pooled)
POM_IMPLEMENT(TBXMSInfoExtracterForTBXFileFolderDirectoryObject, "/tamberix/do/extracters", pooled)

namespace {

// Where a name stops being searchable: shorter names match too much.
constexpr size_t kShortestFileName = 3;

// Writes the value in decimal, so a size of 4096 becomes the element text 4096.
void appendNumber(std::wstring& out, const wchar_t* tag, uint64_t value) {
  tbxAppendElement(out, tag, std::to_wstring(value));
}

void appendId(std::wstring& out, const wchar_t* tag, const TBXOBJID& id) {
  tbxAppendElement(out, tag, cast_xstring(id.toString()));
}

}  // namespace

void TBXMSInfoExtracterForTBXFileSummaryDirectoryObject::setObject(TBXBaseDirectoryObject* o) {
  object = dynamic_cast<TBXFileSummaryDirectoryObject*>(o);
}

std::wstring TBXMSInfoExtracterForTBXFileSummaryDirectoryObject::getShortName() const {
  return object ? object->getName() : std::wstring();
}

std::wstring TBXMSInfoExtracterForTBXFileSummaryDirectoryObject::getInfo() const {
  if (!object) return {};
  const std::wstring name = object->getName();
  if (name.size() < kShortestFileName) return {};
  std::wstring out;
  tbxAppendElement(out, L"name", name);
  appendNumber(out, L"size", object->getSize());
  const TBXOBJID server = object->getServerId();
  // The hash runs over the id's kSize raw bytes, not its text, so the element holds a digest of
  // the serving node's id rather than the id itself.
  appendId(out, L"ownerid", tbxSha1Id(server.data(), TBXOBJID::kSize));
  out += object->getMetaData();
  return out;
}

void TBXMSInfoExtracterForTBXFileFolderDirectoryObject::setObject(TBXBaseDirectoryObject* o) {
  object = dynamic_cast<TBXFileFolderDirectoryObject*>(o);
}

std::wstring TBXMSInfoExtracterForTBXFileFolderDirectoryObject::getShortName() const {
  return object ? object->getName() : std::wstring();
}

std::wstring TBXMSInfoExtracterForTBXFileFolderDirectoryObject::getInfo() const {
  if (!object) return {};
  std::wstring out;
  tbxAppendElement(out, L"name", object->getName());
  // The excerpt budget counts from here, so the folder's name, however long, uses none of it.
  const size_t sizeStart = out.size();
  appendNumber(out, L"size", object->getSize());
  appendId(out, L"ownerid", object->getOwnerHash());
  const TBXFileFolderDirectoryObject::FileSet& files = object->getFileSet();
  out += L"<excerpt>";
  out += std::to_wstring(files.size());
  out += L" files: -- ";
  for (const auto& member : files) {
    // The check comes before each name, so the last name taken can overrun: at 1000 characters
    // past sizeStart a 50-character name still goes in, reaching 1054 plus the separator, and the
    // next pass stops.
    if (out.size() - sizeStart > kExcerptLength) break;
    tbxAppendEscaped(out, member.second);
    out += L" -- ";
  }
  out += L"</excerpt>";
  out += object->getMetaData();
  return out;
}
