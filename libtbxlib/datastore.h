// The datastore file: the store's persistent objects across restarts.
//
// Layout: a raw little-endian u32 version (3 when written; 1, 2 and 3 read),
// then the body, a run of records, each starting at a multiple of 8 bytes
// from the body start: "@TBXMARK", the object's own record (class name
// first), zero padding to the next multiple of 8. Each record is encoded by
// TBXStream with alignment counted from its start, which is the same as
// counting from the body start. The body is scrambled with the keystream of
// the node id (datastore_keystream.h): version 3 XORs its words with the
// 2048-byte keystream cycled, version 2 with one long run of the generator,
// version 1 is plain. The node id is public, so this hides nothing from
// anyone who looks; the file is created 0600 for that reason.
//
// Writing goes through TBXObjectStore::persist(path), which writes
// path + ".tmp" and renames it over path once it is whole and on disk. For
// path "datastore.bin" that temporary is "datastore.bin.tmp", the file the
// start-up load reads first: a persist cut short leaves the old main file
// whole, and loading both keeps the newer copy of every object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TBXObjectStore;

inline constexpr uint32_t TBX_DATASTORE_VERSION = 3;
// Largest record (marker and padding included) the writer produces; larger
// objects are dropped with a log line.
inline constexpr size_t TBX_DATASTORE_MAX_RECORD = 0x80000;
// The reader gives up when this many bytes pass without an "@".
inline constexpr size_t TBX_DATASTORE_MAX_SCAN = 0x80000;
// Larger files are refused rather than read into memory.
inline constexpr size_t TBX_DATASTORE_MAX_FILE = size_t{1} << 30;

inline constexpr char TBX_DATASTORE_FILE[] = "datastore.bin";
inline constexpr char TBX_DATASTORE_TMP_FILE[] = "datastore.bin.tmp";

// Start-up: loads dir/"datastore.bin.tmp", then dir/"datastore.bin", both
// through the store's add, so the newer version of every object wins. True
// when the main file loaded whole.
bool tbxLoadDatastore(TBXObjectStore& store, const std::wstring& dir);
// Writes the store to dir/"datastore.bin" (by way of "datastore.bin.tmp").
bool tbxPersistDatastore(TBXObjectStore& store, const std::wstring& dir);
