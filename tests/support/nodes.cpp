/*
 * Prepares and runs nodes for tests. NodeSetup fills a private temporary directory with a key
 * fixture and a freshly signed root CA and points loopback options at it, with handlers and
 * maintenance off. Fixtures and MaintainedNode adjust those options before building a
 * TamberixNode, so changes must come before startNode or start. Free helpers wire nodes together
 * by writing live hops into store and router, and JoiningNodeProgram follows a node program in a
 * child process through the lines it prints.
 */
#include "support/nodes.h"

#include <ace/INET_Addr.h>
#include <sys/stat.h>

#include <stdexcept>

#include "acehelper.h"
#include "acenetsend.h"
#include "cert.h"
#include "objectstore.h"
#include "router.h"
#include "support/keypairs.h"
#include "support/loopbacknode.h"
#include "tamberixnode.h"

namespace tbxtest {

namespace {
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
}  // namespace

NodeSetup::NodeSetup(unsigned bits, unsigned variant) {
  // The directory is 0700 and the key 0600, readable by the owner only.
  chmod(dir().c_str(), 0700);
  // With bits 0 no key is copied, and privateKeyLength falls back to 1024.
  if (bits != 0) {
    const std::string key = file("secret.key");
    writeFile(key, readFile(fixtureKeyFile(bits, variant)));
    chmod(key.c_str(), 0600);
  }
  // A root CA of its own: self-signed with the 1024-bit fixture key.
  const auto signer = fixtureKeyPair(1024);
  // The root CA is always signed with the 1024-bit fixture key, whatever key the node uses.
  if (!TBXX509Cert::generateSelfSignedCert(wide(file("rootca.cer")), signer->secretKey(),
                                           "Test Root")) {
    throw std::runtime_error("cannot write the test root CA");
  }
  options.privateDataDir = wide(dir());
  options.privateKeyLength = bits == 0 ? 1024 : bits;
  options.rootCAFile = wide(file("rootca.cer"));
  useLoopback(options);
  // What reaches the node stays in its message queues for the test to look
  // at; tests of the handling turn the handlers on.
  options.runMessageHandlers = false;
  // Nor does the node do its periodic work unasked: tests of a whole overlay
  // turn it on.
  options.runMaintenance = false;
}

uint16_t listeningPort(TamberixNode& node) {
  TBXAceHelper* helper = node.getAceHelper();
  ACE_INET_Addr address;
  // No helper or a failed address lookup both give 0.
  if (!helper || helper->acceptor->localAddress(address) == -1) return 0;
  return address.get_port_number();
}

TBXOBJID idBeside(const TBXOBJID& base, uint8_t offset, uint8_t fill) {
  TBXOBJID id;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = fill;
  // The cast wraps: a base byte of 0xF0 with offset 0x20 gives 0x10.
  id[0] = static_cast<uint8_t>(base[0] + offset);
  return id;
}

bool addLiveHop(TamberixNode& node, const TBXOBJID& id, uint16_t port) {
  // The && short-circuits: the router gets the hop only when the store accepted the node.
  return node.getObjectStore()->addNode(id, TBXIPv4(0x7F000001, port), true, true) &&
         node.getRouter()->addHop(id);
}

bool linkEveryPair(const std::vector<TamberixNode*>& nodes) {
  bool all = true;
  for (TamberixNode* from : nodes) {
    for (TamberixNode* to : nodes) {
      // addLiveHop is evaluated before && all, so every pair is tried even after a failure; three
      // nodes get six hops.
      if (from != to) all = addLiveHop(*from, to->getNodeId(), listeningPort(*to)) && all;
    }
  }
  return all;
}

bool holdsValidNode(TamberixNode& node, const TBXOBJID& id) {
  TBXIPv4 address;
  bool valid = false;
  // The lookup must succeed and the entry must be marked valid.
  return node.getObjectStore()->getNodeInfo(id, address, valid) && valid;
}

std::unique_ptr<TamberixNode> runJoinedNode(NodeSetup& setup) {
  // These settings are written into setup.options and remain there for any later node built from
  // it.
  setup.options.startJoined = true;
  setup.options.nbrSendThreads = 1;
  setup.options.nbrPingSendThreads = 1;
  auto node = std::make_unique<TamberixNode>(setup.options);
  if (!node->run()) throw std::runtime_error("node did not start");
  return node;
}

void NodeFixture::withoutSendThreads() {
  setup.options.nbrSendThreads = 0;
  setup.options.nbrPingSendThreads = 0;
}

void NodeFixture::startNode(bool manualClock) {
  // The manual clock is a member declared before node, so it outlives the node that may keep using
  // it.
  node = manualClock ? std::make_unique<TamberixNode>(setup.options, clock)
                     : std::make_unique<TamberixNode>(setup.options);
  // A failed run ends only this helper; the calling test continues unless it checks for a fatal
  // failure.
  ASSERT_TRUE(node->run());
}

TBXAceHelper& NodeFixture::net() const { return *node->getAceHelper(); }
ACENetSendTask& NodeFixture::task() const { return *net().netSendTask; }
TBXObjectStore& NodeFixture::store() const { return *node->getObjectStore(); }
TBXStandardRouter& NodeFixture::router() const { return *node->getRouter(); }
TBXOBJID NodeFixture::self() const { return node->getNodeId(); }

// Each variant gives a distinct 4096-bit key and so a distinct node id.
MaintainedNode::MaintainedNode(unsigned variant) : setup(4096, variant) {
  TBXConfigOptions& o = setup.options;
  o.runMessageHandlers = true;
  o.runMaintenance = true;
  o.nbrSendThreads = 1;
  o.nbrPingSendThreads = 1;
  useShortPeriods(o.timings);
}

void MaintainedNode::start() {
  node = std::make_unique<TamberixNode>(setup.options);
  if (!node->run()) throw std::runtime_error("node did not start");
}

void MaintainedNode::stop() {
  // Shutdown comes before the node is destroyed; with no node, nothing happens, so calling it
  // again or from the destructor is harmless.
  if (node) node->shutdown();
  node.reset();
}

// Requires a started node; node is dereferenced unchecked.
bool MaintainedNode::joined() const { return node->initComplete(); }

std::string MaintainedNode::text() const {
  return node->getNodeId().toString() + ":127.0.0.1:" + std::to_string(listeningPort(*node));
}

JoiningNodeProgram::JoiningNodeProgram(const std::string& seed)
    : process(programPath("tbxnode"),
              {"--dir", setup.dir(), "--known", seed, "--join", "--short-periods"}) {}

::testing::AssertionResult JoiningNodeProgram::joined(std::chrono::seconds deadline) {
  const auto line = process.readLine();
  // The first line must begin with the 40-character text of an id; that read uses readLine's
  // default wait.
  if (!line || !id.fromString(line->substr(0, 40))) {
    return ::testing::AssertionFailure() << "no node text: " << process.errorOutput();
  }
  text = *line;
  const auto said = process.readLine(deadline);
  // The second line must read exactly "joined" within the deadline.
  if (!said || *said != "joined") {
    return ::testing::AssertionFailure() << "not joined: " << process.errorOutput();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tbxtest
