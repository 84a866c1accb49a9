// Runs the qgclient program against a client interface on 127.0.0.1:port
// and collects its answer lines, one per command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tbxtest {

std::vector<std::string> runQgClient(uint16_t port, const std::vector<std::string>& commands);

}  // namespace tbxtest
