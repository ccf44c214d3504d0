// The GitHub REST client of one queue run: fixed headers, the bearer token
// (sent only to the API root), three attempts with waits for transport
// failures (5 s) and rate limiting (20 s, 40 s, or longer when GitHub's
// retry-after or rate-limit reset says so), and the last rate-limit
// remainder GitHub reported. Once the remainder is 0 the next call waits
// for the reset first. Every call, attempts and waits together, ends by an
// overall deadline, and bodies are capped. Answers parsed JSON with the
// "link" header, or a one-line error text. One Api serves one thread at a
// time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"

namespace queravel::gh {

inline constexpr std::string_view kApiRoot = "https://api.github.com";

struct Options {
  // An origin without a trailing slash; tests point it at a stand-in.
  std::string root = std::string(kApiRoot);
  // How the client waits between attempts; tests record instead of sleeping.
  std::function<void(std::chrono::seconds)> sleep;
  std::chrono::milliseconds timeout{30000};
  // Larger bodies are a transport failure, not memory exhaustion.
  std::uint64_t max_body = 64u << 20;
  // One get(), all attempts and waits included; a wait that would pass it
  // is not taken and the call answers its last error.
  std::chrono::seconds overall{180};
  // Seconds since the epoch, to read x-ratelimit-reset; tests fix it.
  std::function<std::int64_t()> now;
};

struct Reply {
  nlohmann::json json;
  std::optional<std::string> link;
};

class Api {
 public:
  // "http client: {}" when the client cannot be built.
  static std::expected<Api, std::string> make(std::string token, Options opts = {});

  // A path beginning with "/" (appended to the root) or a whole https URL.
  std::expected<Reply, std::string> get(std::string_view path_or_url);

  std::optional<std::uint64_t> remaining;

 private:
  Api(std::string token, Options opts);
  std::string token_;
  Options opts_;
  // When the remainder reached 0: the reset GitHub announced.
  std::optional<std::int64_t> reset_at_;
  qy::http::Client client_;
};

// Runs of white space made one blank, then the first 160 characters.
std::string snippet(std::string_view text);

// Whether a request URL gets the token: only the root itself or a path
// under it.
bool sends_token(std::string_view root, std::string_view url);

// One part of an API path (an owner, a name, a branch) with the characters
// that would change what the path means percent-encoded; "/" and ":" stay.
std::string path_part(std::string_view s);

}  // namespace queravel::gh
