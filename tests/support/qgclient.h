// Runs a client program of the client interface (qgclient, qgalbum,
// qgrelay: tests/programs) against an interface on 127.0.0.1:port and
// collects its answer lines, one per command.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tbxtest {

std::vector<std::string> runQgProgram(const std::string& program, uint16_t port,
                                      const std::vector<std::string>& commands,
                                      std::chrono::seconds lineTimeout = std::chrono::seconds(60));

inline std::vector<std::string> runQgClient(uint16_t port, const std::vector<std::string>& commands) {
  return runQgProgram("qgclient", port, commands);
}

// The words of an answer line.
std::vector<std::string> words(const std::string& line);

}  // namespace tbxtest
