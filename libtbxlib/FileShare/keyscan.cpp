#include "FileShare/keyscan.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "cryptokeys.h"

namespace {

constexpr std::string_view kMarker = "PRIVATE KEY-----";
constexpr std::string_view kBegin = "-----BEGIN ";
// A label longer than this before "PRIVATE KEY" is no PEM label.
constexpr size_t kLongestLabel = 40;
// Enough of two neighbouring pieces to hold a whole begin line across them.
constexpr size_t kCarry = kBegin.size() + kLongestLabel + kMarker.size();
// Key files are far smaller; see TBXRSASecretKey::isKeyEncoding.
constexpr size_t kLongestKeyFile = 0x20000;

}  // namespace

bool TBXPrivateKeyScan::beginsKeyBlock(const char* text, size_t marker) {
  const size_t from = marker > kBegin.size() + kLongestLabel ? marker - kBegin.size() - kLongestLabel : 0;
  const std::string_view before(text + from, marker - from);
  const size_t begin = before.rfind(kBegin);
  if (begin == std::string_view::npos) return false;
  const std::string_view label = before.substr(begin + kBegin.size());
  // The label is upper-case words ("RSA ", "EC ", ...) on the begin line.
  if (!std::all_of(label.begin(), label.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == ' '; }))
    return false;
  return label != "ENCRYPTED ";
}

void TBXPrivateKeyScan::search(const char* text, size_t n) {
  const char* end = text + n;
  for (const char* at = text; !pemFound_ && at < end;) {
    const void* hit = ::memmem(at, size_t(end - at), kMarker.data(), kMarker.size());
    if (hit == nullptr) return;
    const char* marker = static_cast<const char*>(hit);
    pemFound_ = beginsKeyBlock(text, size_t(marker - text));
    at = marker + 1;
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
  if (pemFound_) return;
  const char* text = reinterpret_cast<const char*>(data);
  // Where the last piece ends and this one begins, then this one alone.
  std::string seam = carry_;
  seam.append(text, std::min(n, kCarry));
  search(seam.data(), seam.size());
  search(text, n);
  if (n >= kCarry) {
    carry_.assign(text + n - kCarry, kCarry);
  } else {
    carry_ = seam.substr(seam.size() - std::min(seam.size(), kCarry));
  }
}

bool TBXPrivateKeyScan::found() const {
  return pemFound_ || (fed_ <= kLongestKeyFile && TBXRSASecretKey::isKeyEncoding(head_.data(), head_.size()));
}
