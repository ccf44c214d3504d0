/*
 * Splits a paste through a remote paste server: it fetches the raw text, posts it to the split
 * endpoint and prints the answer. split_url_targets derives both addresses from the one the user
 * gave, exchange carries out each request under the limits set by bounded, and split_url_report
 * formats the answer. Any failing step returns its text at once, and printing is the last step, so
 * a failed run leaves standard output empty.
 */
#include <chrono>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/http/client.hpp"
#include "lib/http/outbound.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/cli/runners.hpp"

namespace quillory {
namespace {

constexpr std::string_view kNoRawUrl = "could not derive /raw/ URL from split URL";
constexpr std::string_view kDefaultProfile = "notebooklm";
// The server splits at most 64 MiB of text; its answer carries the chunks
// (with their overlap) as JSON, so it gets more room.
constexpr std::uint64_t kRawCap = 64ull << 20;
constexpr std::uint64_t kAnswerCap = 512ull << 20;
constexpr std::chrono::seconds kDeadline{120};
constexpr std::size_t kShownChunks = 3;
constexpr std::size_t kShownChars = 1000;

// The cap is set twice: once for the length the server declares and once for the body received,
// since a declared length may be absent or wrong.
qy::http::ClientRequest bounded(std::string method, std::string url, std::uint64_t cap) {
  qy::http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = kDeadline;
  req.max_declared_length = cap;
  req.max_body_length = cap;
  return req;
}

// The exchange's body as text, or the client's error in one line.
std::expected<std::string, std::string> exchange(const qy::http::ClientRequest& req) {
  std::expected<qy::http::ClientResponse, qy::http::ClientError> r;
  {
    // Lives for the send alone; the inner block ends it before the answer is examined.
    qy::http::OutboundWait wait;
    r = qy::http::Client().send(req);
  }
  if (!r) return std::unexpected(fmt::format("{} {}: {}", req.method, req.url, r.error().message));
  // Client and server error statuses become failures here, so their bodies are never taken for
  // paste text or a split answer.
  if (r->status >= 400 && r->status <= 599)
    return std::unexpected(fmt::format("{} {}: HTTP status {}", req.method, req.url, qy::http::status_line(r->status)));
  if (!qy::text::is_valid_utf8(r->body))
    return std::unexpected(fmt::format("{} {}: the answer is not valid UTF-8", req.method, req.url));
  return std::move(r->body);
}

// Reads a count leniently: a missing member, a negative number, a fraction or a string gives 0, so
// an odd answer still yields a summary line. Signed and unsigned integers are tested apart because
// the JSON library stores them as different types.
std::uint64_t count_member(const nlohmann::json& answer, const char* name) {
  if (!answer.is_object()) return 0;
  auto it = answer.find(name);
  if (it == answer.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// The first `limit` characters of a text, and whether anything was left.
std::pair<std::string_view, bool> first_chars(std::string_view s, std::size_t limit) {
  const std::string_view shown = qy::text::cut_chars(s, limit);
  return {shown, shown.size() < s.size()};
}

}  // namespace

std::expected<SplitUrlTargets, std::string> split_url_targets(std::string_view url) {
  // The query is dropped first, so slashes in front of it count as trailing and are removed too.
  std::string_view base = url.substr(0, url.find('?'));
  while (base.ends_with('/')) base.remove_suffix(1);
  std::vector<std::string_view> segments;
  for (std::string_view rest = base;;) {
    auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // {base}/paste/{id}, {base}/paste/{id}/split or {base}/{id}/split, the
  // base holding at least scheme and host: the server's routes under it.
  const std::size_t n = segments.size();
  std::size_t base_segments = 0;
  std::string_view id;
  // Segments "https:", "", "host", "paste", "ab", "split" make n 6: the id is "ab" and the base is
  // the first three. Without "paste" n is 5 and the base is again three. The n >= 6 test keeps a
  // host from being lost when the base would shrink below three segments.
  if (n >= 5 && segments[n - 1] == "split") {
    id = segments[n - 2];
    base_segments = n >= 6 && segments[n - 3] == "paste" ? n - 3 : n - 2;
  } else if (n >= 5 && segments[n - 2] == "paste") {
    id = segments[n - 1];
    base_segments = n - 2;
  } else {
    return std::unexpected(std::string(kNoRawUrl));
  }
  // Doubled slashes leave empty segments; an empty id or an empty last base segment, such as a
  // missing host, is refused.
  if (id.empty() || base_segments < 3 || segments[base_segments - 1].empty())
    return std::unexpected(std::string(kNoRawUrl));
  std::string site;
  // The empty second segment is kept, so joining with single slashes restores the double slash
  // after the scheme.
  for (std::size_t i = 0; i < base_segments; ++i) site += std::string(segments[i]) + (i + 1 < base_segments ? "/" : "");
  return SplitUrlTargets{fmt::format("{}/raw/{}", site, id), site + "/api/split"};
}

// Text that does not parse is an error in both forms. In the summary form, an answer without a
// contents array still gives its first line.
std::expected<std::string, std::string> split_url_report(std::string_view url, const SplitUrlTargets& targets,
                                                         std::string_view answer_text, bool json) {
  auto answer = qy::json::parse(answer_text);
  if (!answer) return std::unexpected(answer.error());
  if (json) return qy::json::dump(*answer, qy::json::Style::pretty) + "\n";
  const std::uint64_t chunks = count_member(*answer, "chunks");
  std::string text = fmt::format("split-url: {} | raw: {} | api: {} | chunks: {} | words: {} | est_tokens: {}\n",
                                 url, targets.raw, targets.split, chunks, count_member(*answer, "word_count"),
                                 count_member(*answer, "estimated_tokens"));
  if (!answer->is_object()) return text;
  auto contents = answer->find("contents");
  if (contents == answer->end() || !contents->is_array()) return text;
  std::size_t i = 0;
  for (const auto& element : *contents) {
    if (i == kShownChunks) break;
    static const std::string kEmpty;
    // Elements that are not strings are shown as empty chunks, so numbering stays in step with the
    // array. Both branches are references to existing strings, which avoids copying a large chunk.
    const std::string& chunk = element.is_string() ? element.get_ref<const std::string&>() : kEmpty;
    auto [shown, cut] = first_chars(chunk, kShownChars);
    // The total is the server's own "chunks" figure, not the number shown: an answer with five
    // prints "1 / 5" to "3 / 5".
    text += fmt::format("\n===== chunk {} / {} =====\n", ++i, chunks);
    text.append(shown);
    text += '\n';
    if (cut) text += "\u2026 truncated\n";
  }
  return text;
}

RunOutcome run_split_url_cli(const SplitUrlArgs& a, Output& out) {
  auto targets = split_url_targets(a.url);
  if (!targets) return std::unexpected(targets.error());

  auto fetch = bounded("GET", targets->raw, kRawCap);
  // Set for the fetch alone; the POST below keeps the client's default.
  fetch.follow_redirects = true;
  auto content = exchange(fetch);
  if (!content) return std::unexpected(content.error());
  if (qy::text::trim(*content).empty()) return std::unexpected(std::string("empty paste content"));

  nlohmann::ordered_json body;
  body["content"] = std::move(*content);
  body["profile"] = a.profile ? *a.profile : std::string(kDefaultProfile);
  auto post = bounded("POST", targets->split, kAnswerCap);
  post.headers = {{"Content-Type", "application/json"}};
  post.body = qy::json::dump(body);
  // Frees the paste text, which post.body already holds in encoded form, before the wait for the
  // answer.
  body = nullptr;
  auto answer_text = exchange(post);
  if (!answer_text) return std::unexpected(answer_text.error());
  auto shown = split_url_report(a.url, *targets, *answer_text, a.json);
  if (!shown) return std::unexpected(shown.error());
  out.print(*shown);
  return Outcome::finished;
}

}  // namespace quillory
