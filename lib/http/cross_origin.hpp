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
// Immutable after construction; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qy::http {

bool is_loopback_origin(std::string_view origin);

class CrossOrigin {
 public:
  CrossOrigin() = default;  // loopback origins only
  // From the text of the setting.
  static CrossOrigin from_setting(std::string_view list);
  // From QUILLORY_CORS_ORIGINS (unset or not UTF-8: loopback only).
  static CrossOrigin from_environment();

  bool allows(std::string_view origin) const;
  bool allows_any() const { return any_; }

 private:
  bool any_ = false;
  std::vector<std::string> extra_;
};

}  // namespace qy::http
