// Which web origins may read the server's answers from a browser.
//
// Loopback origins are always allowed: "http" or "https", then
// "localhost", an IPv4 address in 127.0.0.0/8 or "[::1]", with any port or
// none. QUILLORY_CORS_ORIGINS adds origins (comma-separated, compared
// exactly, a trailing "/" ignored); an entry "*" allows every origin, which
// is how the server behaved before the list existed. An origin that is not
// allowed gets no Access-Control-Allow-Origin, on answers and preflights
// alike, so the browser keeps the answer from the page that asked.
//
// none() switches the layer off for programs that set their own
// cross-origin fields or none: no preflight answers, no Vary, nothing added
// to or replaced in an answer. with_hosts() also allows the origins, "http"
// or "https" with any port, whose host a program's allowed-hosts setting
// names (allowed_hosts.hpp): the pages of the names it answers under.
//
// Immutable after construction; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qy::http {

class AllowedHosts;

bool is_loopback_origin(std::string_view origin);

class CrossOrigin {
 public:
  CrossOrigin() = default;  // loopback origins only
  // From the text of the setting.
  static CrossOrigin from_setting(std::string_view list);
  // From QUILLORY_CORS_ORIGINS (unset or not UTF-8: loopback only).
  static CrossOrigin from_environment();
  // No cross-origin layer at all (see above).
  static CrossOrigin none();
  // This one, also allowing the origins of the names hosts allows.
  CrossOrigin with_hosts(const AllowedHosts& hosts) const;

  bool allows(std::string_view origin) const;
  bool allows_any() const { return any_; }
  // False for none(): the App leaves requests and answers as they are.
  bool enabled() const { return enabled_; }

 private:
  bool enabled_ = true;
  bool any_ = false;
  std::vector<std::string> extra_;
  std::vector<std::string> hosts_;  // lower case, no port, no brackets
};

}  // namespace qy::http
