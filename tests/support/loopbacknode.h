// The settings of a node that a test, a benchmark or a helper program runs:
// everything on 127.0.0.1, nothing looked up or sent beyond it. Header-only,
// so that the helper programs, which link no test framework, share it.
#pragma once

#include "options.h"

namespace tbxtest {

// Listens on 127.0.0.1 on a port the system picks and reports 127.0.0.1 as
// its address; no registration or statistics server, no LAN discovery
// (broadcasts would stay on the loopback network); few threads.
inline void useLoopback(TBXConfigOptions& o) {
  o.bindIP = "127.0.0.1";
  o.publicIP = "127.0.0.1";
  o.tcpPort = 0;
  o.udpPort = 0;
  o.lanBroadcastAddress = "127.255.255.255";
  for (auto& url : o.oobURL) url.clear();
  for (auto& url : o.statURL) url.clear();
  o.nbrReactorThreads = 2;
  o.nbrServiceThreads = 1;
  o.nbrSendThreads = 1;
}

// The periods of an overlay of tests: the join retried every second, and a
// HELLO leaving at most every five (time enough for one to be answered on a
// loaded machine).
inline void useShortPeriods(TBXTimings& t) {
  t.processCycleBeforeJoinSeconds = 1;
  t.processCycleSeconds = 2;
  t.helloIntervalSeconds = 5;
}

}  // namespace tbxtest
