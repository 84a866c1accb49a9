/*
 * Checks the text that the info extracters for file summaries and file folders build for queries:
 * each extracter is found by the class name of the object it describes, is handed that object
 * through setObject, and returns a tagged string from getInfo. File text holds the escaped last
 * path component in a name tag, then the size, then the hex of a hash of the owner id, then the
 * summary's metadata unchanged. Folder text adds an excerpt listing member names before the
 * folder's own metadata. The fixture owns a manual clock and an object store from which folders
 * read their members.
 */
#include "FileShare/fsextracters.h"

#include <gtest/gtest.h>

#include <string>

#include "FileShare/filesummary.h"
#include "FileShare/fsfolder.h"
#include "MetaSearch/msquery.h"
#include "clock.h"
#include "objectstore.h"
#include "sha1id.h"
#include "support/fsobjects.h"
#include "support/keypairs.h"
#include "wtext.h"

namespace {

using FileSet = TBXFileFolderDirectoryObject::FileSet;

// Wide hex text of an id, in the form it takes inside the ownerid tag.
std::wstring hexOf(const TBXOBJID& id) { return cast_xstring(id.toString()); }

// Id made from the public key bytes of a pair; the ownerid expected for a summary made with pair A
// is the hash of this id.
TBXOBJID serverOf(const TBXRSAPair& pair) {
  return tbxSha1Id(pair.publicKey().getKey(), pair.publicKey().getKeySize());
}

class Extracters : public tbxtest::TwoKeyPairs {
 protected:
  // The clock is declared before the store, so it is already constructed when the store receives
  // it.
  Extracters() : store(tbxSha1Id(std::string("a node")), clock) {}

  // Builds a summary owned by pair A under one fixed id and returns what the file-summary
  // extracter makes of it; size defaults to 1234.
  std::wstring fileInfo(const std::wstring& name, const std::wstring& metadata, uint64_t size = 1234) {
    auto summary = tbxtest::makeFileSummary(*pairA, clock, tbxSha1Id(std::string("f")), name, metadata, size);
    auto extracter = tbxCreateInfoExtracter("TBXFileSummaryDirectoryObject");
    extracter->setObject(summary.get());
    return extracter->getInfo();
  }

  std::wstring folderInfo(const TBXFileFolderDirectoryObject& folder) {
    auto extracter = tbxCreateInfoExtracter("TBXFileFolderDirectoryObject");
    // setObject takes a non-const pointer while the folder arrives by const reference, hence the
    // cast.
    extracter->setObject(const_cast<TBXFileFolderDirectoryObject*>(&folder));
    return extracter->getInfo();
  }

  TBXManualClock clock;
  TBXObjectStore store;
};

}  // namespace

TEST_F(Extracters, FoundByTheClassNameTheyGive) {
  for (const char* cls : {"TBXFileSummaryDirectoryObject", "TBXFileFolderDirectoryObject"}) {
    auto extracter = tbxCreateInfoExtracter(cls);
    ASSERT_NE(extracter, nullptr) << cls;
    // Both extracters share one namespace path, apart from the objects they describe.
    EXPECT_STREQ(extracter->pomGetRuntimeClass()->namespacePath, "/tamberix/do/extracters");
    EXPECT_EQ(extracter->getClassName(), cls);
    // The name is the one the described objects are registered under.
    auto object = TBXDirectoryObjectPtr::adopt(
        dynamic_cast<TBXBaseDirectoryObject*>(pomCreateObjectFromClass(cls, pomKind::DirectoryObject)));
    ASSERT_TRUE(object) << cls;
    EXPECT_EQ(object->pomGetRuntimeClass()->className, extracter->getClassName());
    // Looking up the returned name again yields an extracter for the same class.
    EXPECT_EQ(tbxCreateInfoExtracter(extracter->getClassName())->getClassName(), cls);
  }
}

TEST_F(Extracters, AFileNamedAbGivesNothingAbcGivesTheFullText) {
  // A two-letter name yields an empty string while three letters give the full text; only the part
  // after the last slash is used as the name.
  EXPECT_EQ(fileInfo(L"ab", L"<artist>X</artist>"), L"");
  EXPECT_EQ(fileInfo(L"dir/abc", L"<artist>X</artist>", 1234),
            L"<name>abc</name><size>1234</size><ownerid>" + hexOf(tbxSha1Id(serverOf(*pairA).data(), 20)) +
                L"</ownerid><artist>X</artist>");
  // With empty metadata nothing follows the owner tag; "</ownerid>" is 10 characters, hence the
  // suffix length.
  const std::wstring bare = fileInfo(L"abc", L"", 0);
  EXPECT_EQ(bare.substr(bare.size() - 10), L"</ownerid>") << "empty metadata ends at the owner";
}

TEST_F(Extracters, FileNamesAreEscapedMetadataIsNot) {
  const std::wstring info = fileInfo(L"R&B <live> 1.ogg", L"<artist>A &amp; B</artist>", 5);
  // Ampersand and angle brackets in the name become entities, while the 26-character metadata tail
  // keeps its "&amp;" exactly as given.
  EXPECT_EQ(info.substr(0, 53), L"<name>R&amp;B &lt;live&gt; 1.ogg</name><size>5</size>");
  EXPECT_EQ(info.substr(info.size() - 26), L"<artist>A &amp; B</artist>");
  // A name that pretends to be a size cannot spoof the size tag: unescaped,
  // its "<size>" would come first.
  const std::wstring spoof = fileInfo(L"abc<size>999999", L"", 5);
  EXPECT_EQ(spoof.find(L"<size>999999"), std::wstring::npos);
  // The real size is 5, so a query for sizes above 1000 must fail on the spoofed text.
  TBXMSQuery big;
  big.addPart(L"size", TBXMSQuery::OP_GREATER, L"1000");
  EXPECT_FALSE(big.match(spoof, nullptr));
  // A name query still matches "<size>" inside the name, so the query reads the escaped name back
  // as the original text.
  TBXMSQuery named;
  named.addPart(L"name", TBXMSQuery::OP_CONTAINS, L"<size>");
  EXPECT_TRUE(named.match(spoof, nullptr)) << "the name is still found as it is";
}

TEST_F(Extracters, ShortNamesAndAnotherClass) {
  auto summary = tbxtest::makeFileSummary(*pairA, clock, tbxSha1Id(std::string("f")), L"a/b/song.ogg", L"");
  auto extracter = tbxCreateInfoExtracter("TBXFileSummaryDirectoryObject");
  extracter->setObject(summary.get());
  // The short name drops every directory component.
  EXPECT_EQ(extracter->getShortName(), L"song.ogg");
  TBXFileFolderDirectoryObject folder(FileSet{{tbxSha1Id(std::string("1")), L"x"}, {tbxSha1Id(std::string("2")), L"y"}},
                                      0, L"some/where", store);
  extracter->setObject(&folder);
  EXPECT_EQ(extracter->getInfo(), L"") << "a folder handed to the file extracter shows nothing";
  auto folderExtracter = tbxCreateInfoExtracter("TBXFileFolderDirectoryObject");
  folderExtracter->setObject(&folder);
  // A folder's short name is the last component of its path.
  EXPECT_EQ(folderExtracter->getShortName(), L"where");
}

TEST_F(Extracters, FolderTextOfTheExample) {
  const TBXOBJID ids[] = {tbxSha1Id(std::string("a")), tbxSha1Id(std::string("b")), tbxSha1Id(std::string("c"))};
  const wchar_t* names[] = {L"a.ogg", L"b.ogg", L"c.ogg"};
  FileSet files;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tbxtest::addFileSummary(store, *pairA, ids[i], names[i], L"<artist>X</artist>"));
    files.emplace(ids[i], names[i]);
  }
  TBXFileFolderDirectoryObject folder(files, 3000, L"music/rock", store);
  const TBXOBJID owner = tbxSha1Id(std::string("owner node"));
  folder.setOwner(owner);
  std::wstring listed;
  // The expected excerpt follows the order getFileSet yields, so the test assumes no order of its
  // own.
  for (const auto& member : folder.getFileSet()) listed += member.second + L" -- ";
  // All three members carry artist X, so that tag survives into the folder metadata written after
  // the excerpt.
  EXPECT_EQ(folderInfo(folder), L"<name>rock</name><size>3000</size><ownerid>" +
                                    hexOf(tbxSha1Id(owner.data(), 20)) + L"</ownerid><excerpt>3 files: -- " + listed +
                                    L"</excerpt><artist>X</artist>");
}

TEST_F(Extracters, FolderTextEscapesNamesAndIsBuiltWhateverTheNameLength) {
  FileSet files{{tbxSha1Id(std::string("1")), L"a<b>"}, {tbxSha1Id(std::string("2")), L"c&d"}};
  TBXFileFolderDirectoryObject folder(files, 7, L"x/&", store);
  const std::wstring info = folderInfo(folder);
  // The folder name is the single character "&", escaped to "&amp;"; unlike file text, a name
  // under three characters still gives the full text, checked by this 32-character prefix.
  EXPECT_EQ(info.substr(0, 32), L"<name>&amp;</name><size>7</size>");
  EXPECT_NE(info.find(L"<excerpt>2 files: -- "), std::wstring::npos);
  EXPECT_NE(info.find(L"a&lt;b&gt; -- "), std::wstring::npos);
  EXPECT_NE(info.find(L"c&amp;d -- "), std::wstring::npos);
  EXPECT_EQ(info.find(L"a<b>"), std::wstring::npos);
}

TEST_F(Extracters, FolderExcerptStopsOnceTheTextPasses1023Characters) {
  FileSet files;
  // A hundred 40-character names, far more than fit the bound.
  for (int i = 0; i < 100; ++i) files.emplace(tbxSha1Id("m" + std::to_string(i)), std::wstring(40, L'a' + i % 26));
  TBXFileFolderDirectoryObject folder(files, 1, L"big", store);
  const std::wstring info = folderInfo(folder);
  const size_t sizeAt = info.find(L"<size>");
  const size_t excerptEnd = info.find(L"</excerpt>");
  ASSERT_NE(excerptEnd, std::wstring::npos);
  EXPECT_NE(info.find(L"<excerpt>100 files: -- "), std::wstring::npos) << "the full count";
  // Length is measured from the start of the size tag to the end of the excerpt; the name being
  // written when the bound is passed is kept whole.
  EXPECT_GT(excerptEnd - sizeAt, 1023u) << "the last name started is written whole";
  // Before the last name written the text was still within the bound.
  const size_t lastNameAt = excerptEnd - 4 - 40;
  EXPECT_LE(lastNameAt - sizeAt, 1023u);
  EXPECT_EQ(info.substr(lastNameAt - 4, 4), L" -- ");
  size_t written = 0;
  // Counts separators after the count; the first one follows "files:", so written - 1 is the
  // number of names listed.
  for (size_t at = info.find(L" -- ", info.find(L"files:")); at < excerptEnd; at = info.find(L" -- ", at + 4)) ++written;
  EXPECT_LT(written - 1, 100u) << "not every name fits";
  EXPECT_GT(written - 1, 10u);
}
