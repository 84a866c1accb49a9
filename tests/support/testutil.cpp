/*
 * Test helpers built on the OS and files: self-removing temporary directories, shell commands run
 * with files as standard input and output, hex and PEM conversions, and readings of a process's
 * descriptors, memory and processor time from /proc. The port picker holds a process-wide mutex, a
 * table of ports already handed out, and byte-range locks on one file shared by every test process
 * of the machine. Together these keep any two concurrent test programs from getting the same port.
 * The types that own a descriptor or directory release it in their destructors and cannot be
 * copied.
 */
#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tbxtest {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the string's own buffer, writable through
  // data(), becomes the created path.
  std::string tmpl = "/tmp/tbxtest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; whatever
  // cannot be removed stays in /tmp.
  std::filesystem::remove_all(path_, ec);
}

// Each embedded quote becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s', and an
// empty text gives ''.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string python() { return shellQuote(TBX_PYTHON); }

CommandResult runCommand(const std::string& command, const std::string& input) {
  CommandResult result;
  TempDir dir;
  std::string inPath = dir.file("in");
  std::string outPath = dir.file("out");
  {
    std::ofstream in(inPath, std::ios::binary);
    in << input;
  }
  // The parentheses make both redirections apply to the whole command, so a pipeline, or a command
  // ending in its own 2> redirection, still reads the input file and writes the output file.
  std::string full = "(" + command + ") <" + shellQuote(inPath) + " >" + shellQuote(outPath);
  int rc = std::system(full.c_str());
  // status keeps -1 when system itself fails or the shell ended by a signal rather than by
  // exiting.
  if (rc != -1 && WIFEXITED(rc)) result.status = WEXITSTATUS(rc);
  std::ifstream out(outPath, std::ios::binary);
  result.out.assign(std::istreambuf_iterator<char>(out), {});
  return result;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    // Once the deadline has passed, cond is asked one last time, so a condition that came true
    // during the last 5 ms sleep still counts.
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool setModificationTime(const std::string& path, time_t seconds) {
  // Entry 0 is the access time and entry 1 the modification time, both set to the same whole
  // second.
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  return ::utimes(path.c_str(), times) == 0;
}

// Bytes as lowercase digit pairs separated by blanks: {0xAB, 0x01} gives "ab 01", and n of 0 gives
// an empty text.
std::string hex(const uint8_t* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

std::string pemBlock(const std::string& label, const std::vector<uint8_t>& der) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 100 bytes reserve 137, and the returned length of 136 trims the NUL
  // away.
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  base64.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(), int(der.size()))));
  std::string out = "-----BEGIN " + label + "-----\n";
  // 136 characters make lines of 64, 64 and 8.
  for (size_t at = 0; at < base64.size(); at += 64) out += base64.substr(at, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

// Characters that are not hex digits are skipped, so "ab cd" and "ABCD" both give {0xAB, 0xCD}; a
// last lone digit is dropped.
std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  int pending = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending << 4 | v));
      pending = -1;
    }
  }
  return out;
}

std::string fixture(const std::string& name) { return std::string(TBX_FIXTURES_DIR) + "/" + name; }

namespace {

// The ports the system hands out itself: to outgoing connections and to
// listeners on port 0, any of which another test may open at any moment.
std::pair<int, int> systemPortRange() {
  int low = 32768, high = 60999;
  // The defaults stand when the file cannot be opened.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  return {low, high};
}

// Whether `port` is free on every local address, for TCP and for UDP: nothing
// bound to it, listening, connected from it or lingering in TIME_WAIT.
bool freeEverywhere(int port) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    // A socket of each type is bound to the port on every address and closed at once; failing to
    // make the socket counts the port as taken too.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!bound) return false;
  }
  return true;
}

// Ports this process has handed out, as write locks on bytes of one file that
// every test process of the machine shares: no two hand out the same port,
// and the system drops a process's locks when it ends, however it ends.
class PortClaims {
 public:
  // fd_ is -1 when the file cannot be opened, and claim then always succeeds.
  PortClaims() : fd_(::open("/tmp/tbxtest-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    // The mode passed to open is reduced by the umask; fchmod sets it exactly.
    if (fd_ >= 0) ::fchmod(fd_, 0666);  // whoever runs the next test may claim too
  }
  ~PortClaims() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortClaims(const PortClaims&) = delete;
  PortClaims& operator=(const PortClaims&) = delete;

  // Without the shared file the bind check alone has to do.
  bool claim(int first, int count) { return fd_ < 0 || lock(F_WRLCK, first, count); }
  void release(int first, int count) {
    if (fd_ >= 0) lock(F_UNLCK, first, count);
  }

 private:
  // The byte offset is the port number and the length the count; the file need not be that long.
  // F_SETLK does not wait: it fails at once when another process holds any byte of the range.
  bool lock(short type, int first, int count) {
    struct flock range{};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = first;
    range.l_len = count;
    return ::fcntl(fd_, F_SETLK, &range) == 0;
  }

  int fd_;
};

}  // namespace

uint16_t unusedTcpPorts(int count) {
  static std::mutex mutex;
  static PortClaims claims;
  // The system merges a process's own locks, so it would let this process
  // claim a port it handed out before: that it remembers itself.
  static std::vector<bool> handedOut(65536);
  // The mutex orders the table, the lock calls and the scan between threads of this process.
  const std::lock_guard<std::mutex> hold(mutex);
  // Below the system's own range where there is room, else above it.
  const auto [systemLow, systemHigh] = systemPortRange();
  int low = 10000, high = systemLow;
  // The usual 32768–60999 range leaves 10000–32767; were systemLow 10500, the 500 ports below it
  // are too few and the search moves to 61000–65535.
  if (high - low < 1000) low = systemHigh + 1, high = 65536;
  if (high - low < 1000 + count) throw std::runtime_error("no room for test ports beside the system's own range");
  std::random_device random;
  // First ports come from [low, low + span), so a run always ends below high; the random start,
  // wrapping modulo span, spreads processes over the range.
  const int span = high - low - count;
  const int start = static_cast<int>(random() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int first = low + (start + i) % span;
    // A run touching a port this process handed out is skipped before locking, since the process's
    // own locks would be granted again.
    if (std::find(handedOut.begin() + first, handedOut.begin() + first + count, true) !=
            handedOut.begin() + first + count ||
        !claims.claim(first, count)) {
      continue;
    }
    bool free = true;
    for (int port = first; free && port < first + count; ++port) free = freeEverywhere(port);
    if (free) {
      std::fill(handedOut.begin() + first, handedOut.begin() + first + count, true);
      return static_cast<uint16_t>(first);
    }
    // A busy run is unlocked for other processes to try later; a run handed out stays locked and
    // marked until the process ends.
    claims.release(first, count);
  }
  throw std::runtime_error("no free run of " + std::to_string(count) + " test ports");
}

uint16_t unusedTcpPort() { return unusedTcpPorts(1); }

ReservedUdpPort::ReservedUdpPort() {
  // Binding to port 0 lets the system choose; getsockname then reads back which. On failure the
  // descriptor is closed here, since the destructor does not run when the constructor throws.
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("cannot make a UDP socket");
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind a UDP port");
  }
  port_ = ntohs(addr.sin_port);
}

ReservedUdpPort::~ReservedUdpPort() { ::close(fd_); }

size_t openDescriptors(int pid) {
  // A read error stops the count with what was counted, and a directory that cannot be opened
  // gives 0.
  const std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}

size_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t total = 0;
  size_t resident = 0;
  in >> total >> resident;
  // The second statm field is resident pages: 1000 pages of 4096 bytes give 4096000.
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks, ends with ')'.
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  // end + 2 skips ')' and the blank after it, so counting starts at field 3; fields 14 and 15 are
  // user and system time in clock ticks.
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long user = 0;
  unsigned long system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoul(field);
    if (i == 15) system = std::stoul(field);
  }
  // 250 ticks at 100 per second give 2.5 seconds; an unreadable stat file gives 0.
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t occurrences(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  // The search resumes one past each match, so overlapping matches count: "aa" stands twice in
  // "aaa".
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

}  // namespace tbxtest
