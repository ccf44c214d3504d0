// The Host check: which names a program answers under. A page on a name
// that the attacker's DNS points at 127.0.0.1 is same-origin to the browser
// with the program (DNS rebinding), so it could read every answer and post
// with an Origin of its own name; the Host field it sends still names the
// attacker's host, and that is what is checked.
//
// A Host passes when, compared without its port and ignoring case, it is a
// loopback literal (127.0.0.0/8, [::1]), "localhost", an address the
// program is bound to (for a wildcard bind: the address the connection came
// in on), or a name of the program's allowed-hosts setting (comma-separated,
// blanks dropped, a port in an entry ignored). Every other Host gets 403
// "host not allowed: {host} (allowed hosts: {SETTING})". The server answers
// an HTTP/1.1 request without a Host field (or with two) 400 before this
// check; an HTTP/1.0 one without passes.
//
// The server applies it (ServerOptions::hosts); the satellite profile and
// the paste server turn it on. Immutable once built; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/response.hpp"

namespace qy::http {

// A host without its port ("localhost", "127.0.0.3", "[::1]" or "::1"),
// ignoring case.
bool is_loopback_host(std::string_view host);

// "host:port" taken apart ("[::1]:80" keeps the brackets on the host); port
// is the digits after ":" (possibly none), absent without ":". Nothing when
// what follows the host is not ":" and digits.
struct Authority {
  std::string_view host;
  std::optional<std::string_view> port;
};
std::optional<Authority> split_authority(std::string_view authority);

// The host part of a Host field value: "[::1]:80" gives "[::1]",
// "Name:8080" gives "Name", a value that is no host:port stays whole.
std::string_view host_without_port(std::string_view host_field);

class AllowedHosts {
 public:
  // Loopback names only; `setting` is the name refusals point to.
  explicit AllowedHosts(std::string setting = {});
  // The setting's text: comma-separated host names.
  static AllowedHosts from_setting(std::string setting, std::string_view list);
  // The environment variable `setting` (unset or not UTF-8: no names).
  static AllowedHosts from_environment(std::string setting);

  // One more allowed name (a port is ignored), such as the host of the base
  // URL a program is reached under. It does not count as listed().
  void add(std::string_view host);
  // The host of a URL ("https://user@paste.example.org:8443/pastebin"
  // adds "paste.example.org"); a text without "://" adds nothing.
  void add_url(std::string_view url);
  // The setting named at least one host.
  bool listed() const { return listed_; }
  const std::string& setting() const { return setting_; }
  const std::vector<std::string>& names() const { return names_; }

  // Whether the Host field value passes, for a program bound to `bound`
  // (addresses as the resolver writes them: "127.0.0.1", "::1", "0.0.0.0")
  // and a connection that came in on `local` ("[::1]:8090", "10.0.0.2:80";
  // may be empty).
  bool allows(std::string_view host_field, std::span<const std::string> bound = {},
              std::string_view local = {}) const;
  // 403, plain text.
  Response refusal(std::string_view host_field) const;

 private:
  std::string setting_;
  std::vector<std::string> names_;  // lower case, no port, no brackets
  bool listed_ = false;
};

}  // namespace qy::http
