#include "parse_url.h"

#include <cstring>
#include <strings.h>

namespace {

// Anonymous FTP asks for an e-mail address as password; this one names nobody.
constexpr const char* kAnonymousPassword = "anonymous@tamberix.invalid";

// Leading decimal digits of the text; 0 when there are none or when they
// exceed the largest port, so that no connection is attempted.
int parsePort(std::string_view text) {
  long value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 65535) return 0;
  }
  return i == 0 ? 0 : static_cast<int>(value);
}

bool sameScheme(const std::optional<std::string>& scheme, const char* name) {
  return scheme && strcasecmp(scheme->c_str(), name) == 0;
}

}  // namespace

ACE_HTTP_Parse_URL::ACE_HTTP_Parse_URL(const char* url) { init(url); }

void ACE_HTTP_Parse_URL::clear() {
  scheme_.reset();
  user_.reset();
  passwd_.reset();
  host_.reset();
  port_ = -1;
  path_.reset();
  cgi_ = false;
}

void ACE_HTTP_Parse_URL::init(const char* url) {
  if (!url) return;
  clear();
  std::string_view text(url);
  if (text.size() > 3 && text.find("://") != std::string_view::npos) {
    parse_url(text);
  } else {
    path_ = std::string(text);
    is_cgi(path_->c_str());
  }
}

const char* ACE_HTTP_Parse_URL::url_path() const {
  if (!path_) return "";
  const char* p = path_->c_str();
  while (*p == '/') ++p;
  return p;
}

void ACE_HTTP_Parse_URL::is_cgi(const char* path) {
  if (!path) {
    cgi_ = false;
    return;
  }
  cgi_ = std::strchr(path, '?') != nullptr ||
         (std::strlen(path) > 2 && std::strstr(path, "cgi") != nullptr) ||
         std::strstr(path, "asp") != nullptr;
}

void ACE_HTTP_Parse_URL::parse_url(std::string_view text) {
  // Whatever follows a line break must never reach a request line, whichever
  // of the two breaks comes first.
  text = text.substr(0, text.find_first_of("\r\n"));

  // The scheme ends at the first ":" after the first character.
  size_t colon = text.find(':', 1);
  if (colon == std::string_view::npos) {
    scheme_ = std::string(text);
    return;
  }
  scheme_ = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return;
  rest.remove_prefix(2);

  // The authority ends at a "/" (dropped) or at a "?" (kept: a query right
  // after the host still belongs to the request target).
  size_t end = rest.find_first_of("/?");
  parse_host(rest.substr(0, end));
  if (end == std::string_view::npos) return;
  rest = rest.substr(rest[end] == '/' ? end + 1 : end);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty()) {
    path_ = std::string(rest);
    is_cgi(path_->c_str());
  }
}

void ACE_HTTP_Parse_URL::parse_host(std::string_view authority) {
  size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    std::string_view name = userinfo.substr(0, colon);
    if (!name.empty()) user_ = std::string(name);
    if (colon != std::string_view::npos) passwd_ = std::string(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  size_t colon = authority.find(':');
  std::string_view name = authority.substr(0, colon);
  if (!name.empty()) host_ = std::string(name);
  if (colon != std::string_view::npos) port_ = parsePort(authority.substr(colon + 1));
  set_port_from_scheme();
}

void ACE_HTTP_Parse_URL::set_port_from_scheme() {
  if (sameScheme(scheme_, "ftp")) {
    if (port_ == -1) port_ = 21;
    if (!user_) {
      user_ = "anonymous";
      passwd_ = kAnonymousPassword;
    }
  } else if (sameScheme(scheme_, "http")) {
    if (port_ == -1) port_ = 80;
  }
}
