// Splits a URL text into scheme, user, password, host, port and path, the way
// the registration and statistics requests need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class ACE_HTTP_Parse_URL {
 public:
  explicit ACE_HTTP_Parse_URL(const char* url = nullptr);
  ~ACE_HTTP_Parse_URL() = default;

  // A null text is ignored; any other replaces what an earlier text gave.
  void init(const char* url);

  // Each part, or null when the URL has none.
  const char* scheme() const { return part(scheme_); }
  const char* user() const { return part(user_); }
  const char* passwd() const { return part(passwd_); }
  const char* host() const { return part(host_); }
  // -1 when absent; 0 when the text after ":" is not a port (no digits, or
  // above 65535), which no request accepts.
  int port() const { return port_; }
  // The path without its leading "/" characters; empty when absent.
  const char* url_path() const;

  bool is_cgi() const { return cgi_; }
  void is_cgi(const char* path);

 private:
  static const char* part(const std::optional<std::string>& p) {
    return p ? p->c_str() : nullptr;
  }
  void clear();
  void parse_url(std::string_view text);
  void parse_host(std::string_view authority);
  void set_port_from_scheme();

  std::optional<std::string> scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> passwd_;
  std::optional<std::string> host_;
  int port_ = -1;
  std::optional<std::string> path_;
  bool cgi_ = false;
};
