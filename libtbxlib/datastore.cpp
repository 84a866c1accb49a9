/*
 * Writes the store's persistent objects to the datastore file and reads them back. persist
 * collects objects under the store's lock and skips blacklisted shortcuts, non-persistent objects
 * and remote objects past 70% of their aging. Each kept object is marshaled into a marker-led
 * record padded to 8 bytes, scrambled with the cipher and written in runs, and the file is
 * committed at the end. loadFromBytes checks the version, unscrambles the body as that version
 * requires, then goes from marker to marker, creating each object from its class name and adding
 * it in load mode. A record that fails is logged and skipped.
 */
#include "datastore.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "cdr.h"
#include "datastore_keystream.h"
#include "dirobjects.h"
#include "fileutil.h"
#include "message.h"
#include "objectstore.h"
#include "stream.h"
#include "wtext.h"

namespace {

// Records are written out in runs of about this size.
constexpr size_t kWriteRun = 256 * 1024;

void logMarshalingDrop(const char* what) {
  ACE_DEBUG((LM_CRITICAL, ACE_TEXT("Dropping one persistent object, exception during marshaling %C\n"),
             what));
}

// Found leaves the input just past a marker; End means no marker is left and all input is
// consumed; TooLong means a run between "@"s exceeded the scan limit.
enum class Scan { Found, End, TooLong };

// Consumes input up to and including the next marker. Byte by byte, the
// reader collects characters and starts a new collection at every "@" that
// arrives after others; it gives up when a collection grows beyond
// TBX_DATASTORE_MAX_SCAN. The collections are the runs between "@"s.
Scan scanToMarker(TBXInputCDR& in) {
  const uint8_t* p = in.current();
  const size_t n = in.remaining();
  const size_t at = tbxFindMarker(p, n);
  size_t runStart = 0;
  // Starting at 1 keeps an "@" at offset 0 from opening a new run. Example: with the first "@"
  // after it at 0x90000, the run 0 to 0x90000 exceeds 0x80000 and the scan returns TooLong.
  for (size_t pos = 1; pos < at;) {
    const void* hit = std::memchr(p + pos, '@', at - pos);
    const size_t next = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - p) : at;
    if (next - runStart > TBX_DATASTORE_MAX_SCAN) return Scan::TooLong;
    runStart = next;
    pos = next + 1;
  }
  // The last run, from the final "@" to the marker or the end, is checked too.
  if (at - runStart > TBX_DATASTORE_MAX_SCAN) return Scan::TooLong;
  if (at == n) {
    in.take(n);
    return Scan::End;
  }
  // Skips the marker itself, so the input sits at the record's class name.
  in.take(at + TBX_MARKER_SIZE);
  return Scan::Found;
}

std::wstring joinPath(const std::wstring& dir, const char* name) {
  return dir + L"/" + cast_xstring(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing.

bool TBXObjectStore::persist(const std::wstring& path) {
  TBXAtomicFileWriter file;
  if (!file.open(tbxNarrow(path), 0600)) return false;

  // The version word is written unscrambled; only the body goes through the cipher, whose word
  // index runs on from one record to the next.
  TBXDatastoreCipher cipher(localId);
  std::vector<uint8_t> run;
  // One full run plus one largest record fits without reallocating before the flush check.
  run.reserve(kWriteRun + TBX_DATASTORE_MAX_RECORD);
  const uint32_t version = tbx::cdr::toLittle(TBX_DATASTORE_VERSION);
  const uint8_t* v = reinterpret_cast<const uint8_t*>(&version);
  run.insert(run.end(), v, v + sizeof version);

  std::vector<TBXDirectoryObjectPtr> held;
  NodeBlacklist blacklist;
  // Without the lock nothing is known: an empty file would lose everything.
  if (!collect(held, blacklist)) return false;

  TBXOutputCDR record(TBX_DATASTORE_MAX_RECORD);
  size_t written = 0;
  for (TBXDirectoryObjectPtr& object : held) {
    std::lock_guard<std::recursive_mutex> objectLock(object->pomGetTransactionLock());
    if (auto* sc = dynamic_cast<TBXShortCutDirectoryObject*>(object.get())) {
      if (blacklist.count(sc->getServerId()) != 0) {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("Store: Node blacklisted %C !!!!\n"),
                   sc->getServerId().toString().c_str()));
        sc->setValid(false);
        continue;
      }
    }
    if (!object->isPersistent()) continue;
    if (!object->isLocal(localId)) {
      const double age = static_cast<double>(getTime() - object->getLastSeenAliveTime());
      // Example: with aging 100, a remote object last seen 69 ago is kept (70 > 69), and one last
      // seen 70 ago is dropped.
      if (!(object->getAging() * 0.7 > age)) continue;
    }
    record.clear();
    try {
      TBXStream s(record);
      record.writeBytes(TBX_MARKER, TBX_MARKER_SIZE);
      object->serial(s);
      // The padding makes every record a multiple of 8 bytes, so the cipher's whole-word XOR
      // covers each record completely and the next record starts on a word boundary.
      record.align(8);
    } catch (const std::exception& e) {
      logMarshalingDrop(e.what());
      continue;
    } catch (...) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("Dropping one persistent object, exception during marshaling\n")));
      continue;
    }
    if (record.length() > TBX_DATASTORE_MAX_RECORD) {
      const std::string why = "record of " + std::to_string(record.length()) +
                              " bytes is larger than " +
                              std::to_string(TBX_DATASTORE_MAX_RECORD) + " (" +
                              object->getObjId(0).toString() + ")";
      logMarshalingDrop(why.c_str());
      continue;
    }
    const size_t at = run.size();
    run.insert(run.end(), record.data(), record.data() + record.length());
    cipher.apply(run.data() + at, record.length());
    ++written;
    // With a persistHook_ set, each record is flushed at once and the hook gets the count of
    // records written so far.
    if (run.size() >= kWriteRun || persistHook_) {
      if (!file.write(run.data(), run.size())) return false;
      run.clear();
      if (persistHook_) persistHook_(written);
    }
  }
  if (!run.empty() && !file.write(run.data(), run.size())) return false;
  return file.commit();
}

bool tbxPersistDatastore(TBXObjectStore& store, const std::wstring& dir) {
  return store.persist(joinPath(dir, TBX_DATASTORE_FILE));
}

// ---------------------------------------------------------------------------
// Reading.

bool TBXObjectStore::loadFromFile(const std::wstring& path) {
  const std::string narrow = tbxNarrow(path);
  std::vector<uint8_t> file;
  if (!tbxReadFile(narrow, file, TBX_DATASTORE_MAX_FILE)) {
    if (errno != ENOENT) {
      ACE_DEBUG((LM_ERROR, ACE_TEXT("Store: cannot read datastore %C (%C)\n"), narrow.c_str(),
                 std::strerror(errno)));
    }
    return false;
  }
  return loadFromBytes(file);
}

bool TBXObjectStore::loadFromBytes(std::vector<uint8_t>& file) {
  uint32_t version = 0;
  if (file.size() >= sizeof version) {
    std::memcpy(&version, file.data(), sizeof version);
    version = tbx::cdr::toLittle(version);
  }
  // Files shorter than 4 bytes keep version 0 and are refused here.
  if (version < 1 || version > TBX_DATASTORE_VERSION) return false;
  // A file holding only the version word has no records and loads nothing.
  if (file.size() <= sizeof version) return false;

  uint8_t* body = file.data() + sizeof version;
  size_t bodyLength = file.size() - sizeof version;
  if (version == 3) {
    // Writers end on whole words; 1 to 3 bytes more mean the file was cut
    // there. They would stay scrambled, so they are left out: the record they
    // belong to is then cut short and dropped whole, never loaded garbled.
    bodyLength &= ~size_t{3};
    TBXDatastoreCipher(localId).apply(body, bodyLength);
  } else if (version == 2) {
    TBXKeystreamGenerator(localId).xorInto(body, bodyLength);
  }

  TBXInputCDR in(body, bodyLength);
  TBXStream s(in);
  while (in.remaining() > 0 && in.good()) {
    const Scan scan = scanToMarker(in);
    if (scan == Scan::TooLong) return false;
    // A marker at the very end leaves no record to read.
    if (scan == Scan::End || in.remaining() == 0) break;

    std::string className;
    s.serial(className);
    if (!in.good()) break;
    auto object = TBXDirectoryObjectPtr::adopt(static_cast<TBXBaseDirectoryObject*>(
        pomCreateObjectFromClass(className, pomKind::DirectoryObject)));
    // A null object means the class was not created as a directory object; the scan moves on to
    // the next marker.
    if (!object) continue;  // not ours to read: look for the next record
    if (!object->isPersistent()) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("Datastore contained objects not persistent: Dropped (%C)\n"),
                 className.c_str()));
      continue;
    }
    try {
      object->setClock(clock_);
      // A loaded object counts as seen 0.3 of its aging ago. With aging 100 it is last seen 30
      // ago, so persist keeps a remote copy for 40 more before the 70% cut.
      object->setLastSeenAliveTime(getTime() -
                                   static_cast<int64_t>(0.3 * object->getAging()));
      object->serial(s);
      // A record cut by the end of the file: nothing of it is kept.
      if (!in.good()) throw std::runtime_error("record runs past the end of the file");
      object->validate();
      if (object->isPublishable() || object->isLocal(localId)) {
        // An object carrying this node's own id is read but not added.
        if (object->getObjId(0) != localId) addObject(object.get(), AddMode::Load);
      } else {
        throw std::runtime_error(
            "TBXBaseDirectoryObject::validate() remote object came without publish.");
      }
    } catch (const std::exception& e) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("Datastore corrupted: Exception (%C)\n"), e.what()));
    } catch (...) {
      ACE_DEBUG((LM_CRITICAL, ACE_TEXT("Datastore corrupted\n")));
    }
  }
  // A record cut by the end of the file leaves the input bad, so the result is false even though
  // the earlier records were added.
  return in.good();
}

bool tbxLoadDatastore(TBXObjectStore& store, const std::wstring& dir) {
  // The temporary's result is ignored: only the main file's load decides what start-up reports.
  store.loadFromFile(joinPath(dir, TBX_DATASTORE_TMP_FILE));
  return store.loadFromFile(joinPath(dir, TBX_DATASTORE_FILE));
}
