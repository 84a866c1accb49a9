/*
 * Implements the relay: its file format, its start and stop, persisting and removal, and the
 * accessors the servants call. Both public constructors delegate to one private constructor that
 * takes a Saved record, so the const members are filled the same way from fresh values or from a
 * file. Every method except destroyAll and isUPBandwidthOK does all its work under one hold of
 * lock_. destroyAll sets destroyed_, after which persist and start both refuse.
 */
#include "tbxrtprelay.h"

#include <ace/INET_Addr.h>

#include <cerrno>
#include <cstdio>
#include <istream>
#include <sstream>
#include <stdexcept>

#include "options.h"
#include "persistedtext.h"
#include "tamberixnode.h"
#include "wtext.h"

// Starts at 0, which isUPBandwidthOK reads as no cap; one value is shared by every relay in the
// process.
ACE_Atomic_Op<ACE_Thread_Mutex, long> TBXRTPRelay::maxBWUp(0);

namespace {

// First word of every relay file, followed by kFormat; read rejects a file whose first two words
// differ.
const char kMagic[] = "TBXRTPRelay";
const int kFormat = 1;
// No metadata text is longer; a file claiming more is corrupt.
const size_t kMaxMetaChars = 1 << 16;

}  // namespace

// Everything a relay file holds, in the order persist writes it, so the private constructor can
// fill the const members from its initializer list.
struct TBXRTPRelay::Saved {
  uint16_t streamPort = 0;
  uint16_t controlPort = 0;
  bool master = false;
  TBXOBJID id;
  bool hasMetadata = false;
  std::wstring meta[4];
};

// Parses what persist writes. Ports and flags go into unsigned locals first so out-of-range values
// are rejected before narrowing: a stream port of 70000 throws rather than wrapping to 4464. Only
// the stream port may not be 0; a control port of 0 is accepted.
TBXRTPRelay::Saved TBXRTPRelay::read(std::istream& in) {
  if (!in) throw std::runtime_error("relay file unreadable");
  std::string magic, idText;
  int format = 0;
  unsigned stream = 0, control = 0, master = 0, hasMeta = 0;
  Saved s;
  if (!(in >> magic >> format) || magic != kMagic || format != kFormat)
    throw std::runtime_error("not a relay file");
  if (!(in >> stream >> control >> master >> idText >> hasMeta) || stream == 0 || stream > 0xFFFF ||
      control > 0xFFFF || master > 1 || hasMeta > 1 || !s.id.fromString(idText))
    throw std::runtime_error("corrupt relay file");
  // All four texts are read even when hasMeta is 0, since persist writes all four either way.
  for (auto& m : s.meta)
    if (!tbxplatform::readText(in, m, kMaxMetaChars)) throw std::runtime_error("corrupt relay file");
  s.streamPort = static_cast<uint16_t>(stream);
  s.controlPort = static_cast<uint16_t>(control);
  s.master = master == 1;
  s.hasMetadata = hasMeta == 1;
  return s;
}

TBXRTPRelay::TBXRTPRelay(TamberixNode& node, uint16_t streamPort, uint16_t controlPort, bool master)
    : TBXRTPRelay(node, Saved{streamPort, controlPort, master, tbxplatform::randomId(), false, {}}) {
  // Runs after the delegated constructor has finished, so the throw runs the destructor, whose
  // stop call returns false on a relay that never started.
  if (streamPort == 0) throw std::invalid_argument("relay stream port 0");
}

TBXRTPRelay::TBXRTPRelay(TamberixNode& node, std::istream& in) : TBXRTPRelay(node, read(in)) {}

TBXRTPRelay::TBXRTPRelay(TamberixNode& node, const Saved& saved)
    : streamPort(saved.streamPort),
      controlPort(saved.controlPort),
      master(saved.master ? 1 : 0),
      relayId(saved.id),
      node_(node),
      hasMetadata_(saved.hasMetadata) {
  for (int i = 0; i < 4; ++i) meta_[i] = saved.meta[i];
}

TBXRTPRelay::~TBXRTPRelay() { stop(); }

std::wstring TBXRTPRelay::getPersistDir(TamberixNode& node) {
  return node.getOptions().privateDataDir + L"/relays";
}

std::wstring TBXRTPRelay::persistPath(TamberixNode& node, const TBXOBJID& id) {
  return getPersistDir(node) + L"/" + cast_xstring(id.toString());
}

// A second call on a running relay returns true without reopening the socket or moving startedAt_.
bool TBXRTPRelay::start(ACE_Reactor*) {
  std::lock_guard<std::mutex> hold(lock_);
  if (destroyed_) return false;
  if (running_) return true;
  ACE_INET_Addr where(streamPort, "127.0.0.1");
  if (socket_.open(where) == -1) return false;
  running_ = true;
  // Reset on every start after a stop, so getUpTime counts from the latest start.
  startedAt_ = std::chrono::steady_clock::now();
  return true;
}

bool TBXRTPRelay::stop() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!running_) return false;
  socket_.close();
  running_ = false;
  return true;
}

// The destroyed_ check is what keeps a file removed by destroyAll from being written back.
bool TBXRTPRelay::persist() {
  std::lock_guard<std::mutex> hold(lock_);
  if (destroyed_) return false;
  std::ostringstream out;
  // master is a uint8_t; the unsigned cast writes it as the digit 0 or 1 rather than as a raw
  // character.
  out << kMagic << ' ' << kFormat << '\n'
      << streamPort << ' ' << controlPort << ' ' << unsigned(master) << ' ' << relayId.toString() << ' '
      << (hasMetadata_ ? 1 : 0) << '\n';
  for (const auto& m : meta_) tbxplatform::writeText(out, m);
  return tbxplatform::saveWhole(node_.getOptions().privateDataDir, getPersistDir(node_),
                                persistPath(node_, relayId), out.str());
}

bool TBXRTPRelay::destroyAll() {
  // stop takes lock_ itself, so it must run before this lock_guard; std::mutex is not recursive.
  stop();
  std::lock_guard<std::mutex> hold(lock_);
  destroyed_ = true;
  const std::string path = tbxNarrow(persistPath(node_, relayId));
  // A file that is already missing (ENOENT) counts as success, so destroying a relay that was
  // never persisted returns true.
  return std::remove(path.c_str()) == 0 || errno == ENOENT;
}

bool TBXRTPRelay::connectToStream(const TBXOBJID& streamId, int port) {
  std::lock_guard<std::mutex> hold(lock_);
  // A master is the source of its stream and follows none.
  if (!running_ || master || streamId.isNull() || port <= 0 || port > 0xFFFF) return false;
  upstream_ = streamId;
  return true;
}

bool TBXRTPRelay::publishStream(const std::string& name, uint16_t port) {
  std::lock_guard<std::mutex> hold(lock_);
  // Only a running master can publish; a later call replaces the name.
  if (!running_ || !master || name.empty() || port == 0) return false;
  published_ = name;
  return true;
}

bool TBXRTPRelay::addLocalClient(uint16_t port) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!running_ || port == 0) return false;
  // Each call adds one client, even for a port already added, while locallyPlayedPort keeps only
  // the latest port.
  locallyPlayedPort = port;
  ++localClients_;
  return true;
}

bool TBXRTPRelay::getMetadata(std::wstring& meta1, std::wstring& meta2, std::wstring& meta3, std::wstring& meta4) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!hasMetadata_) return false;
  meta1 = meta_[0];
  meta2 = meta_[1];
  meta3 = meta_[2];
  meta4 = meta_[3];
  return true;
}

bool TBXRTPRelay::updateMetadata(std::wstring meta1, std::wstring meta2, std::wstring meta3, std::wstring meta4) {
  std::lock_guard<std::mutex> hold(lock_);
  // All four sizes are checked before any is assigned, so one over-long text leaves every stored
  // text as it was. The limit matches what read accepts back from a file, and nothing is written
  // until persist is called.
  for (const auto* m : {&meta1, &meta2, &meta3, &meta4})
    if (m->size() > kMaxMetaChars) return false;
  meta_[0] = std::move(meta1);
  meta_[1] = std::move(meta2);
  meta_[2] = std::move(meta3);
  meta_[3] = std::move(meta4);
  hasMetadata_ = true;
  return true;
}

bool TBXRTPRelay::badAuthenticate() { return false; }

// True for a master itself, or for a relay linked to a stream by connectToStream.
bool TBXRTPRelay::hasMaster() {
  std::lock_guard<std::mutex> hold(lock_);
  return master || !upstream_.isNull();
}

bool TBXRTPRelay::isUPBandwidthOK() {
  // The cap is read from the atomic before lock_ is taken. With a cap of 500, an uploadBW of 500
  // passes and 500.5 fails.
  const long cap = maxBWUp.value();
  std::lock_guard<std::mutex> hold(lock_);
  return cap <= 0 || !(uploadBW > static_cast<float>(cap));
}

bool TBXRTPRelay::isReceivingData() {
  std::lock_guard<std::mutex> hold(lock_);
  return running_ && downloadBW > 0;
}

uint32_t TBXRTPRelay::getUpTime() const {
  std::lock_guard<std::mutex> hold(lock_);
  if (!running_) return 0;
  // Uses steady_clock, so changes to the wall clock do not affect the result; the count is cut to
  // whole seconds.
  const auto up = std::chrono::steady_clock::now() - startedAt_;
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
}

uint32_t TBXRTPRelay::getTotalKnownPeers() {
  std::lock_guard<std::mutex> hold(lock_);
  // Local clients plus one for the upstream stream, if any: 3 clients with an upstream give 4.
  return localClients_ + (upstream_.isNull() ? 0 : 1);
}

void TBXRTPRelay::setBandwidth(float upload, float download) {
  std::lock_guard<std::mutex> hold(lock_);
  uploadBW = upload;
  downloadBW = download;
}
