#include "support/qgclient.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/childprocess.h"

namespace tbxtest {

std::vector<std::string> runQgProgram(const std::string& program, uint16_t port,
                                      const std::vector<std::string>& commands, std::chrono::seconds lineTimeout) {
  std::vector<std::string> args = {"corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), commands.begin(), commands.end());
  ChildProcess child(programPath(program), args);
  std::vector<std::string> lines;
  while (auto line = child.readLine(lineTimeout)) lines.push_back(*line);
  EXPECT_EQ(child.wait(), 0) << child.errorOutput();
  return lines;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace tbxtest
