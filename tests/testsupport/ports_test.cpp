// The ports tests give their nodes: tests run side by side in many
// processes, and each one's outgoing connections take ports of the system's
// own range at any moment.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

#include "support/testutil.h"

namespace {

using tbxtest::unusedTcpPort;
using tbxtest::unusedTcpPorts;

TEST(TestPorts, TwoProcessesAreNeverGivenOnePortAndNeitherGetsOneTheSystemHandsOut) {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  constexpr int kPorts = 300;

  // The child takes its ports and holds them until the parent has taken its own.
  int given[2], done[2];
  ASSERT_EQ(::pipe(given), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(given[0]);
    ::close(done[1]);
    for (int i = 0; i < kPorts; ++i) {
      const uint16_t port = unusedTcpPort();
      if (::write(given[1], &port, sizeof port) != sizeof port) ::_exit(1);
    }
    ::close(given[1]);
    char end;
    while (::read(done[0], &end, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(given[1]);
  ::close(done[0]);
  std::set<uint16_t> childs;
  for (uint16_t port; ::read(given[0], &port, sizeof port) == sizeof port;) childs.insert(port);
  ::close(given[0]);
  EXPECT_EQ(childs.size(), static_cast<size_t>(kPorts));

  std::set<uint16_t> ours;
  for (int i = 0; i < kPorts; ++i) ours.insert(unusedTcpPort());
  const uint16_t run = unusedTcpPorts(5);
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(ours.size(), static_cast<size_t>(kPorts)) << "one process was given a port twice";
  for (uint16_t port = run; port < run + 5; ++port) {
    EXPECT_EQ(ours.count(port) + childs.count(port), 0u) << port << " of the run was given before";
  }
  for (const uint16_t port : ours) {
    EXPECT_EQ(childs.count(port), 0u) << port << " was given to both processes";
  }
  for (const std::set<uint16_t>* ports : {&ours, &childs}) {
    for (const uint16_t port : *ports) {
      EXPECT_TRUE(port < low || port > high) << port << " lies in the system's range " << low << "-" << high;
    }
  }
}

}  // namespace
