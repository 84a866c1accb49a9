#include "FileShare/keyscan.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "cryptokeys.h"

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kMarker = "PRIVATE KEY-----";
constexpr std::string_view kProcType = "Proc-Type:";
// A label longer than this before "PRIVATE KEY" is no PEM label.
constexpr size_t kLongestLabel = 40;
// Longer than any begin, end or header line; the rest of a line is not kept.
constexpr size_t kLongestLine = 128;
// Key files are far smaller; see TBXRSASecretKey::isKeyEncoding.
constexpr size_t kLongestKeyFile = 0x20000;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool startsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

}  // namespace

bool TBXPrivateKeyScan::PemLines::beginLabel(std::string& out) const {
  const std::string_view line(text);
  if (textCut || line.size() < kBegin.size() + kMarker.size() || !startsWith(line, kBegin) ||
      line.substr(line.size() - kMarker.size()) != kMarker)
    return false;
  const std::string_view label = line.substr(kBegin.size(), line.size() - kBegin.size() - kMarker.size());
  // Upper-case words, each followed by one blank ("RSA ", "EC ", ...).
  if (label.size() > kLongestLabel || (!label.empty() && label.back() != ' ') ||
      !std::all_of(label.begin(), label.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == ' '; }))
    return false;
  if (label == "ENCRYPTED ") return false;
  out.assign(label);
  return true;
}

void TBXPrivateKeyScan::PemLines::newLine() {
  text.clear();
  textCut = false;
  blankAfterText = false;
  base64 = true;
  base64Chars = 0;
  padding = 0;
  skipping = false;
}

void TBXPrivateKeyScan::PemLines::take(char c) {
  const bool blank = isBlank(c);
  if (blank && text.empty()) return;
  if (blank) {
    blankAfterText = true;
  } else if (blankAfterText) {
    // Words, not a base64 line (a label may still hold blanks).
    base64 = false;
  } else if (c == '=') {
    ++padding;
  } else if (!isBase64(c) || padding > 0) {
    base64 = false;
  } else {
    ++base64Chars;
  }
  if (text.size() < kLongestLine) {
    text.push_back(c);
  } else {
    textCut = true;
  }
}

void TBXPrivateKeyScan::PemLines::endLine() {
  while (!text.empty() && isBlank(text.back())) text.pop_back();
  const bool isEnd = !textCut && text.size() == kEnd.size() + label.size() + kMarker.size() &&
                     startsWith(text, kEnd) && std::string_view(text).substr(kEnd.size(), label.size()) == label &&
                     std::string_view(text).substr(kEnd.size() + label.size()) == kMarker;
  if (block != Block::none && !text.empty()) {
    if (block == Block::headers && text.find(':') != std::string::npos) {
      // A traditional block's headers; "Proc-Type: 4,ENCRYPTED" says the
      // body is enciphered.
      if (startsWith(text, kProcType) && text.find("ENCRYPTED") != std::string::npos) block = Block::none;
    } else if (isEnd) {
      if (bodyChars > 0 && bodyChars % 4 == 0) found = true;
      block = Block::none;
    } else if (base64 && block != Block::padded) {
      bodyChars += base64Chars + padding;
      block = padding > 0 ? Block::padded : Block::body;
    } else {
      block = Block::none;
    }
  }
  // A line that broke a block may begin another.
  if (block == Block::none && beginLabel(label)) {
    block = Block::headers;
    bodyChars = 0;
  }
  newLine();
}

void TBXPrivateKeyScan::PemLines::feed(const char* data, size_t n) {
  const char* end = data + n;
  for (const char* at = data; at < end && !found;) {
    if (skipping) {
      // The rest of a line that cannot begin a block.
      const char* lineEnd = std::find_if(at, end, [](char c) { return c == '\n' || c == '\0'; });
      if (lineEnd == end) return;
      at = lineEnd;
    }
    const char c = *at++;
    // A NUL ends a line too: an archive (tar) pads a member's header with
    // NULs up to its content.
    if (c == '\n' || c == '\0') {
      endLine();
      continue;
    }
    take(c);
    if (block == Block::none && !text.empty()) {
      const size_t last = text.size() - 1;
      if (last < kBegin.size() && text[last] != kBegin[last]) skipping = true;
    }
  }
}

void TBXPrivateKeyScan::feed(const uint8_t* data, size_t n) {
  if (n == 0) return;
  fed_ += n;
  if (fed_ <= kLongestKeyFile) {
    head_.insert(head_.end(), data, data + n);
  } else {
    head_.clear();
  }
  pem_.feed(reinterpret_cast<const char*>(data), n);
}

bool TBXPrivateKeyScan::found() const {
  // The last line may end with the content rather than a line end.
  PemLines atEnd = pem_;
  atEnd.endLine();
  return atEnd.found || (fed_ <= kLongestKeyFile && TBXRSASecretKey::isKeyEncoding(head_.data(), head_.size()));
}
