// Nodes for tests: a private data directory holding the 1024-bit fixture key
// and a root CA certificate, and options for a node that listens on
// 127.0.0.1 (a port of the system's choice) and reports that address, talks
// to no registration or statistics server, broadcasts only on loopback and
// runs few threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "objid.h"
#include "options.h"
#include "support/childprocess.h"
#include "support/testutil.h"

class TamberixNode;
class TBXAceHelper;
class ACENetSendTask;
class TBXObjectStore;
class TBXStandardRouter;

namespace tbxtest {

class NodeSetup {
 public:
  // bits: the key fixture copied in as "secret.key" (0 copies none);
  // variant 2 to 64 picks one of the further 4096-bit keys (distinct node ids).
  explicit NodeSetup(unsigned bits = 1024, unsigned variant = 0);

  const std::string& dir() const { return temp_.path(); }
  std::string file(const std::string& name) const { return temp_.file(name); }

  TBXConfigOptions options;

 private:
  TempDir temp_;
};

// The port the node's acceptor listens on; 0 when it does not listen.
uint16_t listeningPort(TamberixNode& node);

// An id whose first byte is base's first byte plus `offset`, the others
// `fill`: beside base's own id, it sorts into a column of its own at the
// first level of base's router.
TBXOBJID idBeside(const TBXOBJID& base, uint8_t offset, uint8_t fill = 0x33);
// Records id in the node's store as a live node at 127.0.0.1:port and makes
// it a hop of the node's router; false when either refuses.
bool addLiveHop(TamberixNode& node, const TBXOBJID& id, uint16_t port);
// Makes every node a live hop of every other; false when one refuses.
bool linkEveryPair(const std::vector<TamberixNode*>& nodes);
// Whether the node's store holds id as a valid node.
bool holdsValidNode(TamberixNode& node, const TBXOBJID& id);

// A node of `setup` that counts as joined from the start, with one send
// thread and one ping thread, running; throws std::runtime_error when it does
// not start.
std::unique_ptr<TamberixNode> runJoinedNode(NodeSetup& setup);

// A test around one node: its setup, a clock the test moves by hand, and the
// node once started. A derived fixture whose members the node uses (services)
// resets `node` in its destructor.
class NodeFixture : public ::testing::Test {
 protected:
  explicit NodeFixture(unsigned bits = 1024) : setup(bits) {}

  // Without send threads, what the node queues for the network stays in the
  // send task's queues for the test to look at.
  void withoutSendThreads();
  // Builds and runs the node, on `clock` or on the real clock.
  void startNode(bool manualClock);

  TBXAceHelper& net() const;
  ACENetSendTask& task() const;
  TBXObjectStore& store() const;
  TBXStandardRouter& router() const;
  TBXOBJID self() const;
  TBXOBJID near(uint8_t offset, uint8_t fill = 0x33) const { return idBeside(self(), offset, fill); }

  NodeSetup setup;
  TBXManualClock clock;  // before the node, which may keep using it
  std::unique_ptr<TamberixNode> node;
};

// A node of a whole overlay over TLS on 127.0.0.1 whose upkeep runs on short
// periods: the join is retried every second and a HELLO may leave every five
// (time enough for one to be answered on a loaded machine).
struct MaintainedNode {
  explicit MaintainedNode(unsigned variant);
  ~MaintainedNode() { stop(); }
  void start();
  void stop();
  bool joined() const;
  // "id:127.0.0.1:port", for manualAddNode.
  std::string text() const;

  NodeSetup setup;
  std::unique_ptr<TamberixNode> node;
};

// A node program (tests/programs/tbxnode) in a process of its own, with a
// 4096-bit key and a data directory of its own, that joins through the node
// text `seed` on the periods of test overlays.
struct JoiningNodeProgram {
  explicit JoiningNodeProgram(const std::string& seed);
  // Reads its node text, then waits until it says it joined; why not, when
  // either does not come within the deadline.
  ::testing::AssertionResult joined(std::chrono::seconds deadline);

  NodeSetup setup{4096};
  ChildProcess process;
  std::string text;  // "<id>:<address>:<port>", read by joined()
  TBXOBJID id;
};

}  // namespace tbxtest
