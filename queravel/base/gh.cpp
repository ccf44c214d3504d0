#include "queravel/base/gh.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "queravel/base/conf.hpp"
#include "queravel/base/cut.hpp"
#include "queravel/base/opts.hpp"

namespace queravel::gh {

std::string snippet(std::string_view text) {
  return first_chars(qy::text::join(opts::split_words(text), " "), 160);
}

std::string path_part(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '#' || c == '?' || c == '%' || c == ' ' || c < 0x20 || c == 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool sends_token(std::string_view root, std::string_view url) {
  return url == root || (url.starts_with(root) && url.substr(root.size()).starts_with('/'));
}

namespace {

// A decimal header value of at most 18 digits.
std::optional<std::int64_t> header_number(const qy::http::ClientResponse& r, std::string_view name) {
  auto h = r.header(name);
  if (!h || h->empty() || h->size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : *h) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Api::Api(std::string token, Options opts)
    : token_(std::move(token)), opts_(std::move(opts)), client_("queravel") {
  if (!opts_.sleep) opts_.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  if (!opts_.now)
    opts_.now = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
}

std::expected<Api, std::string> Api::make(std::string token, Options opts) {
  // A libcurl client holds no state until its first request, so building it
  // cannot fail; "http client: {}" stays for a client that could.
  return Api(std::move(token), std::move(opts));
}

std::expected<Reply, std::string> Api::get(std::string_view path) {
  using Clock = std::chrono::steady_clock;
  const std::string url =
      path.starts_with("https://") ? std::string(path) : opts_.root + std::string(path);
  // The token goes to the API root only, never to a host named by a link.
  const bool ours = sends_token(opts_.root, url);

  // The deadline counts the waits as asked for, so an injected sleep that
  // returns at once still spends the budget.
  const auto start = Clock::now();
  Clock::duration slept_real{0};
  std::chrono::seconds slept{0};
  auto elapsed = [&] { return Clock::now() - start - slept_real + slept; };
  auto wait = [&](std::chrono::seconds s) {
    if (elapsed() + s > opts_.overall) return false;
    const auto t0 = Clock::now();
    opts_.sleep(s);
    slept_real += Clock::now() - t0;
    slept += s;
    return true;
  };
  auto until_reset = [&](std::int64_t reset) {
    return std::chrono::seconds(std::max<std::int64_t>(reset - opts_.now(), 0) + 1);
  };

  if (remaining == 0u && reset_at_ && *reset_at_ >= opts_.now()) {
    if (!wait(until_reset(*reset_at_)))
      return std::unexpected(fmt::format("rate limit used up until {}", conf::iso_of(*reset_at_)));
  }

  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto left = opts_.overall - elapsed();
    if (left <= Clock::duration::zero()) break;
    qy::http::ClientRequest req;
    req.url = url;
    req.timeout = std::min(opts_.timeout, std::chrono::ceil<std::chrono::milliseconds>(left));
    req.max_body_length = opts_.max_body;
    if (ours) req.headers.emplace_back("Authorization", "Bearer " + token_);
    req.headers.emplace_back("Accept", "application/vnd.github+json");
    auto r = client_.send(req);
    if (!r) {
      last = r.error().message;
      if (attempt < 3 && !wait(std::chrono::seconds(5))) break;
      continue;
    }
    std::optional<std::string> link;
    if (auto l = r->header("link"); l && qy::text::visible_ascii(*l)) link = std::string(*l);
    const auto reset = header_number(*r, "x-ratelimit-reset");
    if (auto rem = header_number(*r, "x-ratelimit-remaining")) {
      remaining = static_cast<std::uint64_t>(*rem);
      if (*rem == 0) reset_at_ = reset;
      else reset_at_.reset();
    }
    if (r->status >= 200 && r->status <= 299) {
      auto j = qy::json::parse(r->body);
      if (!j) return std::unexpected(fmt::format("{}: not JSON ({}): {}", url, j.error(), snippet(r->body)));
      return Reply{std::move(*j), std::move(link)};
    }
    last = fmt::format("HTTP {}: {}", r->status, snippet(r->body));
    if ((r->status == 403 || r->status == 429) && attempt < 3) {
      // GitHub's own word on when to come back wins over the fixed waits.
      std::chrono::seconds w(attempt == 1 ? 20 : 40);
      if (auto after = header_number(*r, "retry-after")) w = std::max(w, std::chrono::seconds(*after));
      if (remaining == 0u && reset) w = std::max(w, until_reset(*reset));
      if (!wait(w)) break;
      continue;
    }
    return std::unexpected(last);
  }
  if (last.empty()) last = fmt::format("{}: no answer within {}s", url, opts_.overall.count());
  return std::unexpected(last);
}

}  // namespace queravel::gh
