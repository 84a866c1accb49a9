/*
 * Converts the node state to and from its CDR record through one TBXStream, writing the current
 * version and reading either version.
 */
#include "nodestate.h"

#include <iterator>
#include <stdexcept>

#include "cdr.h"
#include "stream.h"

namespace {
std::set<TBXOBJID> capped(const std::set<TBXOBJID>& ids) {
  // The set is ordered, so the ids kept are the kMaxIds smallest.
  if (ids.size() <= TBXNodeState::kMaxIds) return ids;
  auto end = ids.begin();
  std::advance(end, TBXNodeState::kMaxIds);
  return std::set<TBXOBJID>(ids.begin(), end);
}
}  // namespace

std::string TBXNodeState::encode() const {
  TBXOutputCDR out(kMaxBytes);
  TBXStream s(out);
  // The same serial calls both read and write, so the const members are copied into locals first.
  uint32_t v = kVersion;
  float up = uploadLimit;
  float down = downloadLimit;
  std::set<TBXOBJID> nodes = capped(nodeBlacklist);
  std::set<TBXOBJID> objects = capped(objectBlacklist);
  bool bidir = bidirMode;
  s.serial(v).serial(up).serial(down);
  s.serialSTLiterator(nodes);
  s.serialSTLiterator(objects);
  s.serial(bidir);
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

TBXNodeState TBXNodeState::decode(const std::string& bytes) {
  TBXInputCDR in(bytes.data(), bytes.size());
  TBXStream s(in);
  TBXNodeState state;
  state.bidirMode = false;
  s.serial(state.version).serial(state.uploadLimit).serial(state.downloadLimit);
  s.serialSTLiterator(state.nodeBlacklist);
  s.serialSTLiterator(state.objectBlacklist);
  // A version 0 record ends after the blacklists, which leaves bidirMode false.
  if (state.version == 1) s.serial(state.bidirMode);
  // This one check after all reads covers a shortage anywhere in the record.
  if (!s.good()) throw std::runtime_error("TBXNodeState: state ends early => corrupted ?");
  return state;
}
