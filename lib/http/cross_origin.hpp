// Which web origins may read the server's answers from a browser.
//
// Only the origins a list names: another program on another port of the
// same host is a stranger like any other site, so no loopback origin is
// allowed for being loopback. QUILLORY_CORS_ORIGINS names the origins
// (comma-separated; compared as origins: scheme and host in any case, a
// default port or a trailing "/" make no difference); an entry "*" allows
// every origin, which is how the server behaved before the list existed. An
// origin that is not allowed gets no Access-Control-Allow-Origin, on
// answers and preflights alike, so the browser keeps the answer from the
// page that asked. A program's own pages need no entry: their requests are
// same-origin.
//
// none() switches the layer off for programs that set their own
// cross-origin fields or none: no preflight answers, no Vary, no
// Access-Control field added to or replaced in an answer (the App's framing
// fields still go on, see App::set_framing). with_hosts() also allows the origins, "http"
// or "https" with any port, whose host a program's allowed-hosts setting
// names (allowed_hosts.hpp): the pages of the names it answers under.
//
// Immutable after construction; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qy::http {

class AllowedHosts;

bool is_loopback_origin(std::string_view origin);

// "scheme://host[:port]" with scheme and host lower-cased and a default
// port (80 for http, 443 for https) dropped; none for anything that is no
// http or https origin ("null", a path, credentials, a bad port).
std::optional<std::string> normal_origin(std::string_view origin);

// The origins a program's pages at url are seen under, comma-separated: the
// url's origin, and for a host of "127.0.0.1" or "localhost" the same with
// the other name (the operator may type either). "" for a text that is no
// http or https URL.
std::string page_origins(std::string_view url);

// The origins of the paste server's pages at its default address, for the
// programs whose cards those pages show and whose routes they call from
// the browser: always in their origin lists.
inline constexpr std::string_view kPasteServerPages = "http://127.0.0.1:8090,http://localhost:8090";

class CrossOrigin {
 public:
  CrossOrigin() = default;  // no origin allowed
  // From the text of the setting.
  static CrossOrigin from_setting(std::string_view list);
  // From QUILLORY_CORS_ORIGINS (unset or not UTF-8: none).
  static CrossOrigin from_environment();
  // No cross-origin layer at all (see above).
  static CrossOrigin none();
  // This one, also allowing the origins of the names hosts allows.
  CrossOrigin with_hosts(const AllowedHosts& hosts) const;

  bool allows(std::string_view origin) const;
  bool allows_any() const { return any_; }
  // The frame-ancestors sources of a program whose own pages and these
  // origins may frame its pages: "'self'" and each listed origin, a host
  // of with_hosts() under "http" and "https" with any port, "*" for "*".
  // none() lists nothing: "'self'" alone.
  std::string frame_sources() const;
  // False for none(): the App leaves requests and answers as they are.
  bool enabled() const { return enabled_; }

 private:
  bool enabled_ = true;
  bool any_ = false;
  std::vector<std::string> extra_;  // normal_origin() of each entry (else the entry)
  std::vector<std::string> hosts_;  // lower case, no port, no brackets
};

}  // namespace qy::http
