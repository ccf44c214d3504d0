#include "queravel/base/gh.hpp"

#include <thread>

#include <fmt/format.h>

#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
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

Api::Api(std::string token, Options opts)
    : token_(std::move(token)), opts_(std::move(opts)), client_("queravel") {
  if (!opts_.sleep) opts_.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
}

std::expected<Api, std::string> Api::make(std::string token, Options opts) {
  // A libcurl client holds no state until its first request, so building it
  // cannot fail; "http client: {}" stays for a client that could.
  return Api(std::move(token), std::move(opts));
}

std::expected<Reply, std::string> Api::get(std::string_view path) {
  const std::string url =
      path.starts_with("https://") ? std::string(path) : opts_.root + std::string(path);
  // The token goes to the API root only, never to a host named by a link.
  const bool ours = sends_token(opts_.root, url);
  std::string last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    qy::http::ClientRequest req;
    req.url = url;
    req.timeout = opts_.timeout;
    req.max_body_length = opts_.max_body;
    if (ours) req.headers.emplace_back("Authorization", "Bearer " + token_);
    req.headers.emplace_back("Accept", "application/vnd.github+json");
    auto r = client_.send(req);
    if (!r) {
      last = r.error().message;
      if (attempt < 3) opts_.sleep(std::chrono::seconds(5));
      continue;
    }
    std::optional<std::string> link;
    if (auto l = r->header("link"); l && qy::text::visible_ascii(*l)) link = std::string(*l);
    if (auto rem = r->header("x-ratelimit-remaining")) {
      std::uint64_t v = 0;
      bool ok = !rem->empty() && rem->size() <= 19;
      for (char c : *rem) {
        if (c < '0' || c > '9') ok = false;
        else v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) remaining = v;
    }
    if (r->status >= 200 && r->status <= 299) {
      auto j = qy::json::parse(r->body);
      if (!j) return std::unexpected(fmt::format("{}: not JSON ({}): {}", url, j.error(), snippet(r->body)));
      return Reply{std::move(*j), std::move(link)};
    }
    last = fmt::format("HTTP {}: {}", r->status, snippet(r->body));
    if ((r->status == 403 || r->status == 429) && attempt < 3) {
      opts_.sleep(std::chrono::seconds(attempt == 1 ? 20 : 40));
      continue;
    }
    return std::unexpected(last);
  }
  return std::unexpected(last);
}

}  // namespace queravel::gh
