// The agent's client interface: started on the configured endpoint with the
// host's own arguments first, answering a client in another process, and
// stopped before the node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libtbxagent/agentfixture.h"
#include "support/logcapture.h"
#include "support/qgclient.h"
#include "support/testutil.h"

using namespace tbxtest;

namespace {

using AgentClientInterfaceTest = AgentFixture;

// A listener holding 127.0.0.1:port while it lives.
class PortHolder {
 public:
  // With SO_REUSEADDR a port that a closed listener left in TIME_WAIT still binds, so bound()
  // turns false only while another socket really listens on that address.
  explicit PortHolder(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bound_ is true only when both bind and listen succeed; a failed bind skips listen through
    // the short-circuit &&.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// The expected arguments follow a fixed order: the host name tbxhost first, then the arguments
// given to start, then an endpoint made from corbaBind and corbaPort, then fixed ORB options.
TEST_F(AgentClientInterfaceTest, ServesOnTheConfiguredEndpointWithTheHostsArguments) {
  const uint16_t port = unusedTcpPort();
  config->corbaPort = port;
  config->corbaBind = "localhost";
  // The node's TCP port is a second unused port, so the client's answer can match only the node's
  // port and never the CORBA one.
  config->options.tcpPort = unusedTcpPort();
  LogCapture log;
  auto agent = makeAgent();
  ASSERT_EQ(start(*agent, {"-ORBtraceLevel", "0"}), 1);
  ASSERT_TRUE(agent->clientInterfaceRunning());
  EXPECT_TRUE(log.has(LM_NOTICE, "TBXAgent : Corba Client Interface started on localhost:" + std::to_string(port) + "."));
  const std::vector<std::string> expected = {"tbxhost", "-ORBtraceLevel", "0", "-ORBEndpoint",
                                             "iiop://localhost:" + std::to_string(port),
                                             "-ORBDottedDecimalAddresses", "1", "-ORBGestalt", "Local"};
  EXPECT_EQ(agent->clientInterfaceArgs(), expected);

  const auto answer = runQgClient(port, {"agent", "port"});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0], std::to_string(agent->getConfig().options.tcpPort));

  EXPECT_EQ(agent->stop(), 1);
  EXPECT_FALSE(agent->clientInterfaceRunning());
  EXPECT_FALSE(agent->getNode().isRunning());
  // A fresh listener can bind the same port only once stop has closed the interface's listener.
  PortHolder after(port);
  EXPECT_TRUE(after.bound()) << "the endpoint is released";
}

// A refused endpoint does not fail start: it still returns 1, the node keeps running, and the
// cause stays readable through clientInterfaceRefusal.
TEST_F(AgentClientInterfaceTest, ATakenEndpointLeavesTheNodeRunningWithoutIt) {
  const uint16_t port = unusedTcpPort();
  // taken keeps listening for the whole test, so the agent's own bind meets Address already in
  // use.
  PortHolder taken(port);
  ASSERT_TRUE(taken.bound());
  config->corbaPort = port;
  config->corbaBind = "127.0.0.1";
  LogCapture log;
  auto agent = makeAgent();
  EXPECT_EQ(start(*agent, {}), 1);
  EXPECT_FALSE(agent->clientInterfaceRunning());
  EXPECT_TRUE(log.has(LM_ERROR, "TBXAgent : Corba Client Interface cannot be started on 127.0.0.1:" +
                                    std::to_string(port) + "."));
  // The cause named, as for a TCPPORT in use.
  const std::string cause =
      "cannot listen on 127.0.0.1:" + std::to_string(port) + " (Address already in use): is CORBA_PORT taken?";
  EXPECT_EQ(agent->clientInterfaceRefusal(), cause);
  EXPECT_TRUE(log.has(LM_ERROR, "TBXAgent : " + cause));
  EXPECT_TRUE(agent->getNode().isRunning());
  EXPECT_EQ(agent->stop(), 1);
}

}  // namespace
