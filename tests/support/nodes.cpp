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
#include "tamberixnode.h"

namespace tbxtest {

namespace {
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
}  // namespace

NodeSetup::NodeSetup(unsigned bits, unsigned variant) {
  chmod(dir().c_str(), 0700);
  if (bits != 0) {
    const std::string key = file("secret.key");
    const std::string suffix = variant == 0 ? "" : "-" + std::to_string(variant);
    writeFile(key, readFile(fixture("rsa/secret" + std::to_string(bits) + suffix + ".key")));
    chmod(key.c_str(), 0600);
  }
  // A root CA of its own: self-signed with the 1024-bit fixture key.
  const auto signer = fixtureKeyPair(1024);
  if (!TBXX509Cert::generateSelfSignedCert(wide(file("rootca.cer")), signer->secretKey(),
                                           "Test Root")) {
    throw std::runtime_error("cannot write the test root CA");
  }
  options.privateDataDir = wide(dir());
  options.privateKeyLength = bits == 0 ? 1024 : bits;
  options.rootCAFile = wide(file("rootca.cer"));
  options.bindIP = "127.0.0.1";
  options.tcpPort = 0;
  options.udpPort = 0;
  options.lanBroadcastAddress = "127.255.255.255";
  options.publicIP = "127.0.0.1";
  for (auto& url : options.oobURL) url.clear();
  for (auto& url : options.statURL) url.clear();
  options.nbrReactorThreads = 2;
  options.nbrServiceThreads = 1;
  options.nbrSendThreads = 1;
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
  if (!helper || helper->acceptor->localAddress(address) == -1) return 0;
  return address.get_port_number();
}

TBXOBJID idBeside(const TBXOBJID& base, uint8_t offset, uint8_t fill) {
  TBXOBJID id;
  for (size_t i = 0; i < TBXOBJID::kSize; ++i) id[i] = fill;
  id[0] = static_cast<uint8_t>(base[0] + offset);
  return id;
}

bool addLiveHop(TamberixNode& node, const TBXOBJID& id, uint16_t port) {
  return node.getObjectStore()->addNode(id, TBXIPv4(0x7F000001, port), true, true) &&
         node.getRouter()->addHop(id);
}

bool holdsValidNode(TamberixNode& node, const TBXOBJID& id) {
  TBXIPv4 address;
  bool valid = false;
  return node.getObjectStore()->getNodeInfo(id, address, valid) && valid;
}

std::unique_ptr<TamberixNode> runJoinedNode(NodeSetup& setup) {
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
  node = manualClock ? std::make_unique<TamberixNode>(setup.options, clock)
                     : std::make_unique<TamberixNode>(setup.options);
  ASSERT_TRUE(node->run());
}

TBXAceHelper& NodeFixture::net() const { return *node->getAceHelper(); }
ACENetSendTask& NodeFixture::task() const { return *net().netSendTask; }
TBXObjectStore& NodeFixture::store() const { return *node->getObjectStore(); }
TBXStandardRouter& NodeFixture::router() const { return *node->getRouter(); }
TBXOBJID NodeFixture::self() const { return node->getNodeId(); }

MaintainedNode::MaintainedNode(unsigned variant) : setup(4096, variant) {
  TBXConfigOptions& o = setup.options;
  o.runMessageHandlers = true;
  o.runMaintenance = true;
  o.nbrSendThreads = 1;
  o.nbrPingSendThreads = 1;
  o.timings.processCycleBeforeJoinSeconds = 1;
  o.timings.processCycleSeconds = 2;
  o.timings.helloIntervalSeconds = 5;
}

void MaintainedNode::start() {
  node = std::make_unique<TamberixNode>(setup.options);
  if (!node->run()) throw std::runtime_error("node did not start");
}

void MaintainedNode::stop() {
  if (node) node->shutdown();
  node.reset();
}

bool MaintainedNode::joined() const { return node->initComplete(); }

std::string MaintainedNode::text() const {
  return node->getNodeId().toString() + ":127.0.0.1:" + std::to_string(listeningPort(*node));
}

}  // namespace tbxtest
