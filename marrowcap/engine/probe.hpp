// The probe client of a proof run: every question to the launch dialog goes
// through these calls, each on a connection of its own (nothing is shared
// between two probes), with redirects followed (at most 10), a connect and
// a whole-exchange deadline and a cap on the answer. They judge nothing and
// never fail: a failure is "nothing" for the GET calls and status 0 for
// the POST calls.
//
// The GET calls send "authorization: Bearer {token}" with LAUNCH_DIALOG_TOKEN,
// read anew for every request and trimmed (blank: no header); the POST calls
// take their token as given. A redirect to another host or port never
// carries the bearer on.
//
// Safe from any thread; each call blocks until its answer or its deadline.
#pragma once

#include <chrono>
#include <expected>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"

namespace marrowcap {

struct ProbeLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds exchange{std::chrono::seconds(15)};
  std::uint64_t max_body = 16u << 20;
};

// The trimmed LAUNCH_DIALOG_TOKEN, none when unset, not text or blank.
std::optional<std::string> get_token();

// A GET of url with the bearer of get_token() when there is one.
qy::http::ClientRequest authed_get(const std::string& url, const ProbeLimits& limits = {});

// GET {base}{path}: the body of a 2xx answer parsed as JSON, else nothing.
std::optional<nlohmann::json> fetch_json(std::string_view base, std::string_view path, const ProbeLimits& limits = {});
// The same for a service other than the dialog: never an Authorization header.
std::optional<nlohmann::json> fetch_json_plain(const std::string& url, const ProbeLimits& limits = {});
// GET {base}{path}: the body of a 2xx answer as text (byte-order mark, then
// the declared charset by its web label, else UTF-8), else nothing.
std::optional<std::string> fetch_text(std::string_view base, std::string_view path, const ProbeLimits& limits = {});

// POST {base}{path} with the JSON body written compactly; the bearer when the
// token is not empty. The final answer's status, 0 without one.
std::uint16_t post_json_status(std::string_view base, std::string_view path, const nlohmann::json& body,
                               std::string_view token, const ProbeLimits& limits = {});
// The same without any Authorization header.
std::uint16_t client_post_status(std::string_view base, std::string_view path, const nlohmann::json& body,
                                 const ProbeLimits& limits = {});

struct PostAnswer {
  std::uint16_t status = 0;
  std::string body;  // empty without an answer
};
// post_json_status that also keeps the answer's body.
PostAnswer post_json_status_with_body(std::string_view base, std::string_view path, const nlohmann::json& body,
                                      std::string_view token, const ProbeLimits& limits = {});

}  // namespace marrowcap

namespace marrowcap::engine {

// True when a TCP connection to "{ip}:{port}" (dotted IPv4, or IPv6 in
// brackets) was made within timeout_ms; it is closed at once.
bool addr_reachable(std::string_view ip, std::uint16_t port, std::uint64_t timeout_ms);

// The addresses of the "inet " lines of `ip -4 addr show` output, without
// 127.* and 0.0.0.0, in order, duplicates kept.
std::vector<std::string> parse_ipv4_addrs(std::string_view ip_output);

// Runs "ip -4 addr show" (found through PATH, 5 s deadline) and parses it;
// "could not list interfaces: {why}" when it cannot be started, runs out of
// time or fails, so that no caller takes "no answer" for "no interfaces".
std::expected<std::vector<std::string>, std::string> external_ipv4_addrs(
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace marrowcap::engine
