// Node texts: the node lists of registration servers and the texts handed to
// the node by hand, one "<40 hex digits>:<address>:<port>" per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "objid.h"

struct TBXNodeTextEntry {
  TBXOBJID id;
  std::string address;  // dotted quad or host name, as written
  uint16_t port = 0;    // 1..65535

  friend bool operator==(const TBXNodeTextEntry& a, const TBXNodeTextEntry& b) {
    return a.id == b.id && a.address == b.address && a.port == b.port;
  }
};

// The node lines of a text, in order. Lines holding "<" or "/" (an HTML page
// around the list), lines whose first ":" is not the 41st character, whose id
// is not 40 hex digits, that lack the second ":", name no address, or whose
// port is not a number from 1 to 65535 are skipped. The port is read up to the
// first non-digit, so a trailing carriage return does no harm. Which of these
// nodes to keep (our own id, known nodes) is the caller's business.
std::vector<TBXNodeTextEntry> parseNodeText(std::string_view text);
