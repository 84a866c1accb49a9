// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "sanitizers.h"

namespace tbxtest {

// A fresh directory under /tmp, removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CommandResult {
  int status = -1;  // exit code, or -1 when the command could not run
  std::string out;  // standard output
};

// Runs a shell command, feeding `input` to its standard input.
CommandResult runCommand(const std::string& command, const std::string& input = "");
// The Python interpreter that oracles run under, as a command word: the
// system's own, which the setup script installs (a version manager's shim
// found first on PATH can cost seconds a start).
std::string python();

// Quotes a text for the shell.
std::string shellQuote(const std::string& s);

// Waits until `cond` holds, polling; false when the deadline passes first.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));

std::vector<uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Sets the file's access and modification times to `seconds`; false when
// they cannot be set.
bool setModificationTime(const std::string& path, time_t seconds);
std::string hex(const uint8_t* data, size_t n);
inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }
std::vector<uint8_t> unhex(const std::string& text);
// `der` as a PEM block: "-----BEGIN " + label + "-----", the Base64 text in
// lines of 64 characters, "-----END " + label + "-----", each line ended.
std::string pemBlock(const std::string& label, const std::vector<uint8_t>& der);

// Built with a sanitizer, whose allocator and shadow memory make resident
// memory figures meaningless.
inline constexpr bool kUnderSanitizer = TBX_UNDER_ASAN || TBX_UNDER_TSAN;

// What a process holds (the calling one for pid 0): open descriptors,
// resident bytes, and processor seconds used so far (user and system).
size_t openDescriptors(int pid = 0);
size_t residentBytes();
double cpuSeconds(int pid);

// How many times `fragment` stands in `text` (a program's log, say).
size_t occurrences(const std::string& text, const std::string& fragment);

// A port free on every local address, for TCP and UDP, outside the range the
// system hands out to outgoing connections, and held for this process while
// it lives: no other test process of the machine is given it meanwhile.
uint16_t unusedTcpPort();
// The first of `count` such ports in a row.
uint16_t unusedTcpPorts(int count);

// A UDP port of the system's choice, bound on every local address with
// address reuse and broadcast allowed for as long as this lives: sockets that
// share ports the way LAN discovery does can bind it as well, while no other
// test's pick of a free port lands on it.
class ReservedUdpPort {
 public:
  ReservedUdpPort();
  ~ReservedUdpPort();
  ReservedUdpPort(const ReservedUdpPort&) = delete;
  ReservedUdpPort& operator=(const ReservedUdpPort&) = delete;
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Path of a file under tests/fixtures.
std::string fixture(const std::string& name);

}  // namespace tbxtest
