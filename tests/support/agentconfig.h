// Configuration files for agents in tests: a node of the setup's that
// listens on 127.0.0.1 and sends nothing beyond it (no registration or
// statistics server, no LAN discovery, crash reports to a closed local port).
#pragma once

#include <string>

#include "support/nodes.h"

namespace tbxtest {

// Writes the file into the setup's directory and returns its path; `extra`
// is appended as is (sections and keys of the test's own; a key given again
// replaces the earlier value).
std::string writeAgentConfig(const NodeSetup& setup, const std::string& extra = "");

}  // namespace tbxtest
