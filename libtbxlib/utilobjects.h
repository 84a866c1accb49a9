// User objects of the directory: generic user data that clients store as
// signed objects, and torrent metainfo published so that search finds it.
// Each class comes with its search-info extracter and its property adapter,
// registered by the naming rules of both interfaces.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "MetaSearch/msinfoextracter.h"
#include "dirobjects.h"
#include "propsadapter.h"

// Up to 128 KiB of client data, named and signed by the node that stored it.
// The id is the SHA-1 of the data, so the same data has the same id whatever
// its name.
class TBXUserGenericDirectoryObject : public TBXBaseDirectoryObject {
  POM_DECLARE(TBXUserGenericDirectoryObject)

  static constexpr uint32_t kMaxDataLength = 0x20000;
  static constexpr uint32_t kDefaultAging = 604800;  // seven days

  TBXUserGenericDirectoryObject();
  ~TBXUserGenericDirectoryObject() override;

  // Sets the data once and derives the id from it; no data (length 0) leaves
  // the id Null, which the store refuses. A null pointer does nothing. Throws
  // std::runtime_error, leaving the object as it was, when data is already
  // set or length is above kMaxDataLength.
  void setData(const uint8_t* data, uint32_t length);
  const std::string& getData() const { return data; }
  uint32_t getDataLength() const { return static_cast<uint32_t>(data.size()); }

  const std::wstring& getName() const { return name; }
  void setName(const std::wstring& n) { name = n; }
  // Search-info text appended to the object's own; only records made
  // elsewhere carry one.
  const std::wstring& getExtraInfo() const { return extraInfo; }

  // The base bytes, then name and extra info as UTF-8, with nothing between.
  void buildSignature(std::string& out) const override;
  // The node whose key signed the object counts as its origin.
  bool isLocal(const TBXOBJID& nodeId) const override;
  // The base record, u32 data length and the data, the name and the extra
  // info; a length above kMaxDataLength throws "TBXUserGenericDirectoryObject:
  // invalid length => object corrupted ?".
  TBXStream& serial(TBXStream& s) override;
  using TBXBaseDirectoryObject::serial;
  // The base checks, then the id against the data.
  void validate() override;
  uint32_t getSizeOnWire() const override;

 private:
  std::string data;
  std::wstring name;
  std::wstring extraInfo;
};

// One torrent's metainfo (the bencoded ".torrent" content). The id is the
// SHA-1 of the "info" dictionary's bytes as they stand in the metainfo, that
// is the torrent's info-hash, so every node gives a torrent the same id.
// Only the id and the owner are signed: tracker, comment and names are
// untrusted text from whoever relayed the object.
class TBXTorrentDirectoryObject : public TBXOwnedDirectoryObject {
  POM_DECLARE(TBXTorrentDirectoryObject)

  static constexpr uint32_t kMaxMetainfoLength = 0x80000;
  static constexpr uint32_t kDefaultAging = 86400;  // one day
  // How long after its creation date a torrent stays in the directory.
  static constexpr int64_t kLifetime = 15552000;  // 180 days

  TBXTorrentDirectoryObject();
  // Loads the metainfo (loadData); refusals throw.
  TBXTorrentDirectoryObject(const std::wstring& name, const uint8_t* data, uint32_t length);
  // Loads the metainfo read from the stream, reading no more than one byte
  // past kMaxMetainfoLength. Throws "TBXTorrentDirectoryObject::Invalid
  // torrent stream" for a stream in an error state, or loadData's refusals.
  explicit TBXTorrentDirectoryObject(std::istream& in);
  ~TBXTorrentDirectoryObject() override;

  // Parses and keeps a copy of the metainfo; the id, name and creation date
  // come from it (the given name only until the metainfo's own replaces it).
  // Throws std::runtime_error for no data, an empty name, an object already
  // loaded, more than kMaxMetainfoLength bytes or metainfo that does not
  // parse; the metainfo and the id then stay as they were.
  void loadData(const std::wstring& name, const uint8_t* data, uint32_t length);
  // Parses metainfo and answers the bytes of its "info" dictionary; sets the
  // name and the creation date on the way. Throws "TBXTorrentDirectoryObject::
  // Invalid torrent map" for bytes that are no bencoded dictionary, and the
  // bencode reader's error for a missing or mistyped "info" or name.
  std::string getTorrentInfo(const uint8_t* data, uint32_t length);

  // Null while nothing is loaded.
  const uint8_t* torrentData() const { return bytesOf(metainfo); }
  uint32_t torrentSize() const { return static_cast<uint32_t>(metainfo.size()); }
  std::wstring torrentName() const { return name; }
  // Seconds since the epoch (low 32 bits of "creation date"); 0 when unknown.
  uint32_t getCreationDate() const { return creationDate; }

  // Once kLifetime has passed since the creation date. A torrent without a
  // creation date expires as any object does, when it has not been seen
  // alive within its aging.
  bool isExpired() const override;
  // The base checks, then re-derives name and creation date from the
  // metainfo and checks the id against its "info" dictionary.
  void validate() override;
  // The owned record, u32 metainfo length (above kMaxMetainfoLength: throws
  // "TBXTorrentDirectoryObject: invalid length => object corrupted ?"), the
  // metainfo and the name.
  TBXStream& serial(TBXStream& s) override;
  using TBXBaseDirectoryObject::serial;
  uint32_t getSizeOnWire() const override;

 private:
  void init();

  std::string metainfo;
  std::wstring name;
  uint32_t creationDate = 0;
};

// -- search-info extracters ------------------------------------------------------

class TBXMSInfoExtracterForTBXUserGenericDirectoryObject : public TBXMSInfoExtracterAdpater {
  POM_DECLARE(TBXMSInfoExtracterForTBXUserGenericDirectoryObject)

  void setObject(TBXBaseDirectoryObject* object) override;
  std::string getClassName() const override { return "TBXUserGenericDirectoryObject"; }
  std::wstring getShortName() const override;
  // "<size>" data length "</size>", then the object's extra info unchanged.
  std::wstring getInfo() const override;

 private:
  TBXUserGenericDirectoryObject* object = nullptr;
};

class TBXMSInfoExtracterForTBXTorrentDirectoryObject : public TBXMSInfoExtracterAdpater {
  POM_DECLARE(TBXMSInfoExtracterForTBXTorrentDirectoryObject)

  void setObject(TBXBaseDirectoryObject* object) override;
  std::string getClassName() const override { return "TBXTorrentDirectoryObject"; }
  std::wstring getShortName() const override;
  // The owner, then tracker ("albumid"), creator ("artist"), creation date,
  // total size and an excerpt of comment and file names of about 1024
  // characters. An element whose key is missing or mistyped is left out;
  // metainfo that breaks the walk ends it (logged) with what was gathered.
  // Empty without metainfo.
  std::wstring getInfo() const override;

 private:
  TBXTorrentDirectoryObject* object = nullptr;
};

// -- property adapters -------------------------------------------------------------

// Keys "binary" (the data), "name" (UTF-8) and "version" (decimal, read only:
// the caller versions the object itself).
class TBXPropsAdapterForTBXUserGenericDirectoryObject : public TBXPropertiesAdapterInterface {
  POM_DECLARE(TBXPropsAdapterForTBXUserGenericDirectoryObject)

  void setObject(TBXBaseDirectoryObject* object) override;
  Props getProps() const override;
  bool setProps(const Props& props) const override;

 private:
  TBXUserGenericDirectoryObject* object = nullptr;
};

// Keys "binary" (the metainfo) and "name" (UTF-8, read only: the name always
// comes from the metainfo).
class TBXPropsAdapterForTBXTorrentDirectoryObject : public TBXPropertiesAdapterInterface {
  POM_DECLARE(TBXPropsAdapterForTBXTorrentDirectoryObject)

  void setObject(TBXBaseDirectoryObject* object) override;
  Props getProps() const override;
  bool setProps(const Props& props) const override;

 private:
  TBXTorrentDirectoryObject* object = nullptr;
};
