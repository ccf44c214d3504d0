// How harrowell talks to GitHub: the token found once at start-up, one
// request by running curl (the token only in a private 0600 config file that
// lives while curl runs), the GraphQL batch of up to 50 repositories, and a
// cache of single READMEs from the REST API.
//
// Thread-safety: every function is safe from any thread; `curl`,
// `run_batch` and `Readmes::get` block their caller until curl has ended
// (at most about 50 s). `Readmes` guards its map with one lock, never held
// during a request.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harrowell/src/github/gh.hpp"
#include "harrowell/src/store_kit/store_kit.hpp"

namespace harrowell::github {

inline constexpr std::string_view kPublicApi = "https://api.github.com";

// The API base as the requests use it (no trailing "/"). Only "https://",
// or "http://" to a loopback host, since the bearer token goes there; else
// "github api base must be https (or http on loopback): {base}".
std::expected<std::string, std::string> check_api_base(std::string_view base);

// Where requests go and the wall clock that stamps `fetched`.
struct Api {
  std::string base = std::string(kPublicApi);
  std::function<std::int64_t()> now_seconds = {};  // system clock when unset
};

// The first of: the configured token, GITHUB_TOKEN, GH_TOKEN, the output of
// `gh auth token` (10 s, 4 KiB). Each is trimmed and counts when not empty
// and made only of visible ASCII other than '"' and '\'; one that is not is
// skipped with a line on standard error that does not show it.
std::optional<std::string> token(std::optional<std::string_view> configured);

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// One request through curl (found on PATH): a GET, or a POST of `body`.
// 401 is the error "GitHub rejected the token (401)"; any other status is
// the caller's to judge.
std::expected<Reply, std::string> curl(std::string_view token, std::string_view url, std::string_view media,
                                       std::optional<std::string_view> body);

// (owner, name) when the key is "owner/name" of ASCII letters, digits, "-",
// "." and "_" with both parts non-empty.
std::optional<std::pair<std::string_view, std::string_view>> split_key(std::string_view key);

struct Batch {
  std::vector<std::pair<std::string, Gh>> found;  // list order
  std::vector<std::string> gone;                  // list order
  std::uint64_t rate_remaining = 0;
};

// The GraphQL body asking about the keys (aliases a{i}; keys split_key
// refuses get no clause but keep their number).
std::string batch_query(const std::vector<std::string>& keys);

// Asks GraphQL about the keys. Errors: curl's, "rate limited (HTTP {}): {}",
// "HTTP {}: {}", "GraphQL: {}", "GraphQL: no data ({})".
std::expected<Batch, std::string> run_batch(const Api& api, std::string_view token,
                                            const std::vector<std::string>& keys);

// The reading of one GraphQL answer for the keys (run_batch after curl);
// found facts are stamped with `now`.
std::expected<Batch, std::string> read_batch(const std::vector<std::string>& keys, const Reply& reply,
                                             std::int64_t now);

// Standard-alphabet base64: tab, LF, CR and space skipped, stopping at the
// first "=", any other character invalid; leftover bits are dropped.
std::optional<std::string> b64_decode(std::string_view text);

struct ApiReadme {
  std::string name;
  std::string text;  // the first 262144 bytes as UTF-8 (invalid sequences replaced)
  std::uint64_t size = 0;
  bool operator==(const ApiReadme&) const = default;
};

// README answers of the REST API per key, absent READMEs too, kept 6 hours.
class Readmes {
 public:
  explicit Readmes(std::optional<std::string> token, Api api = {},
                   std::function<store_kit::Instant()> monotonic = {});

  std::optional<ApiReadme> get(const std::string& key);
  // Keys with a recorded answer; 0 after a fault under the lock.
  std::size_t len() const;

 private:
  std::optional<ApiReadme> fetch(const std::string& key) const;

  std::optional<std::string> token_;
  Api api_;
  std::function<store_kit::Instant()> monotonic_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::optional<ApiReadme>, store_kit::Instant>> map_;
  bool faulted_ = false;
};

// The README answer's JSON as Readmes keeps it (exposed for tests).
std::optional<ApiReadme> readme_from_json(std::string_view body);

}  // namespace harrowell::github
