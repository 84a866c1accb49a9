// What the host tells its user about the node's place in an overlay: at the
// start what the node waits for, every minute while it waits how far it got,
// and the moment it joins an overlay or starts one of its own. A node set up
// by hand may wait for minutes (the first node of an overlay waits for the
// "alone" period), and nothing else on the terminal says why.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

class TamberixNode;

class TBXJoinReport {
 public:
  // `given`: nodes to join through that the node was given (-A, OOBID).
  TBXJoinReport(TamberixNode& node, size_t given);

  // The line that says what the node waits for; nothing when it has joined.
  void started();
  // Called now and then: a line when the node has joined, and one a minute
  // while it has not.
  void check();

 private:
  // "N nodes known, M connections from other nodes"
  std::string progress() const;

  TamberixNode& node_;
  const size_t given_;
  const bool registrationServers_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastSaid_;
  bool joined_ = false;
};
