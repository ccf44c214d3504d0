/*
 * Finds a GitHub token, runs curl as a child process for each request and turns the answers into
 * Batch and ApiReadme values. A batch goes from batch_query through curl to read_batch, tied
 * together by the alias a{i}, where i is the key's place in the list. A single README goes from
 * Readmes::get through fetch and curl to readme_from_json, and the answer is kept in a map with
 * its time. split_key guards both paths, since keys are pasted into query text and URLs. Failures
 * come back as std::unexpected or as an empty optional.
 */
#include "harrowell/src/github/fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace harrowell::github {
namespace {

std::atomic<std::uint64_t> SEQ{0};

// Longer than the 45 s curl gets through --max-time, so a slow request is normally ended by curl
// itself, with its own message, before this deadline matters.
constexpr auto kCurlDeadline = std::chrono::seconds(50);
constexpr std::size_t kCurlOutCap = 32u << 20;
constexpr std::size_t kCurlErrCap = 64u << 10;
constexpr auto kGhDeadline = std::chrono::seconds(10);
constexpr std::size_t kGhOutCap = 4u << 10;
constexpr std::size_t kReadmeTextCap = 262144;
constexpr std::int64_t kReadmeFreshSeconds = 21600;

// A quote or a line break would end the config file's header value and
// let the rest be read as curl options.
bool safe_token(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t)
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') return false;
  return true;
}

std::int64_t system_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

// A signal is reported first; without one the exit code is used, and -1 when there is neither.
std::string status_text(const qy::proc::ExitStatus& st) {
  if (st.signal) return "signal: " + std::to_string(*st.signal);
  return "exit status: " + std::to_string(st.code.value_or(-1));
}

// The candidate's trimmed text when it counts as a token.
std::optional<std::string> candidate(std::string_view raw, std::string_view source) {
  // Trimming comes before the character check, so the line break that ends a command's output does
  // not disqualify its token.
  auto t = qy::text::trim(raw);
  if (t.empty()) return std::nullopt;
  if (!safe_token(t)) {
    std::string line = fmt::format(
        "harrowell: ignoring the GitHub token from {}: it holds characters other than visible ASCII "
        "(or a quote or backslash)\n",
        source);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return std::nullopt;
  }
  return std::string(t);
}

std::optional<std::string> from_env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one that is not UTF-8 are both passed over without a message.
  if (!v || !qy::text::is_valid_utf8(v)) return std::nullopt;
  return candidate(v, name);
}

std::optional<std::string> from_gh() {
  qy::proc::Command cmd("gh", {"auth", "token"});
  cmd.search_path = true;
  qy::proc::RunOptions opts;
  opts.timeout = kGhDeadline;
  opts.stdout_cap = kGhOutCap;
  opts.stderr_cap = 4096;
  auto r = qy::proc::run(cmd, opts);
  // Output cut at the cap is refused, since part of a token could still pass candidate's character
  // check.
  if (!r || !r->success() || r->out.truncated) return std::nullopt;
  return candidate(qy::text::utf8_lossy(r->out.bytes), "gh auth token");
}

// Empty for an absent member and for a null, negative or fractional one, so callers choose the
// default with value_or. A j that is no object, such as a null repository in a GraphQL answer,
// gives an empty result too.
std::optional<std::uint64_t> unsigned_at(const nlohmann::json& j, const char* name) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> text_at(const nlohmann::json& j, const char* name) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

std::expected<std::string, std::string> check_api_base(std::string_view base) {
  auto refuse = [&] {
    return std::unexpected(fmt::format("github api base must be https (or http on loopback): {}", base));
  };
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  for (unsigned char c : b)
    if (c <= 0x20 || c == 0x7F) return refuse();
  std::string_view rest;
  bool https = false;
  if (b.starts_with("https://")) {
    rest = std::string_view(b).substr(8);
    https = true;
  } else if (b.starts_with("http://")) {
    rest = std::string_view(b).substr(7);
  } else {
    return refuse();
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // What stands before an "@" is user information, not the host. For "localhost:1@other" the cut
  // at ":" below would give localhost, while curl would connect to other.
  if (authority.find('@') != std::string_view::npos) return refuse();
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return refuse();
  if (!https && !loopback_host(host)) return refuse();
  return b;
}

// A source that is set but unusable does not end the search; the next one is tried. Asking gh
// comes last, as it is the one step that starts a process and may wait.
std::optional<std::string> token(std::optional<std::string_view> configured) {
  if (configured)
    if (auto t = candidate(*configured, "the configured token")) return t;
  if (auto t = from_env("GITHUB_TOKEN")) return t;
  if (auto t = from_env("GH_TOKEN")) return t;
  return from_gh();
}

// Writes the headers to a config file, runs curl on it and splits the output into body and status.
// The token is checked here whatever the caller did, because it lands between quotes in that file.
// media lands there unchecked, so callers must pass text without quotes or line breaks.
std::expected<Reply, std::string> curl(std::string_view token, std::string_view url, std::string_view media,
                                       std::optional<std::string_view> body) {
  if (!safe_token(token)) return std::unexpected(std::string("the GitHub token holds characters curl cannot take"));
  // The counter keeps the names of concurrent requests in this process apart; the process id does
  // so between processes.
  const std::uint64_t seq = SEQ.fetch_add(1);
  // A private directory: the config name cannot be planted or raced for in
  // a shared folder. Its destructor removes it on every path below.
  auto dir = qy::fs::PrivateDir::create("onboard-gh");
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path cfg =
      dir->path() / fmt::format("onboard-gh-{}-{}.cfg", static_cast<long>(::getpid()), seq);
  const std::string shown = store_kit::display_path(cfg);
  {
    std::string text = fmt::format(
        "header = \"Authorization: bearer {}\"\nheader = \"Accept: {}\"\n"
        "header = \"Content-Type: application/json\"\nheader = \"User-Agent: harrowell\"\n",
        token, media);
    // An existing file is reported as a value, not as an error, so it needs its own test below to
    // become a failure with EEXIST's text.
    auto made = qy::fs::create_exclusive(cfg, text, 0600);
    if (!made) return std::unexpected(fmt::format("{}: {}", shown, made.error()));
    if (*made == qy::fs::CreateOutcome::already_exists)
      return std::unexpected(fmt::format("{}: {}", shown, qy::text::os_error_text(EEXIST)));
  }
  // -w appends a line break and the HTTP status to the body, so one stream carries both. -s hides
  // the progress meter, while -S keeps the error messages that the failure text below quotes.
  std::vector<std::string> args = {"-sS", "--max-time", "45", "-K", cfg.string(), "-w", "\n%{http_code}"};
  if (body) {
    // --data-binary makes the request a POST and sends the bytes unchanged; "@-" reads them from
    // standard input, which is filled from opts.stdin_data.
    args.emplace_back("--data-binary");
    args.emplace_back("@-");
  }
  args.emplace_back(url);
  qy::proc::Command cmd("curl", std::move(args));
  cmd.search_path = true;
  qy::proc::RunOptions opts;
  if (body) opts.stdin_data = std::string(*body);
  opts.timeout = kCurlDeadline;
  opts.stdout_cap = kCurlOutCap;
  opts.stderr_cap = kCurlErrCap;
  auto run = qy::proc::run(cmd, opts);
  std::error_code ec;
  // The token file goes as soon as curl has ended, before the result is looked at, so it does not
  // wait for the parsing below.
  std::filesystem::remove(cfg, ec);
  (void)dir->remove();
  if (!run) return std::unexpected("could not run curl: " + run.error());
  const auto& out = *run;
  // The status comes last in the output, so truncated output has lost it and counts as a failure
  // whatever the exit code.
  if (!out.status.success() || out.timed_out || out.out.truncated) {
    std::string err(qy::text::trim(qy::text::utf8_lossy(out.err.bytes)));
    if (out.out.truncated && err.empty()) err = fmt::format("output over {} bytes", kCurlOutCap);
    return std::unexpected(fmt::format("curl failed ({}): {}", status_text(out.status), err));
  }
  std::string text = qy::text::utf8_lossy(out.out.bytes);
  std::string status_part;
  Reply reply;
  // The last line break is the one -w added, so breaks inside the body stay in it: "x\ny\n200"
  // gives the body "x\ny" and the status 200.
  if (auto nl = text.rfind('\n'); nl == std::string::npos) {
    status_part = std::move(text);
  } else {
    status_part = text.substr(nl + 1);
    text.resize(nl);
    reply.body = std::move(text);
  }
  auto status = qy::text::parse_unsigned<std::uint16_t>(qy::text::trim(status_part));
  if (!status) return std::unexpected(std::string("no status from curl"));
  if (*status == 401) return std::unexpected(std::string("GitHub rejected the token (401)"));
  reply.status = *status;
  return reply;
}

// The views point into key's characters, so those must outlive the result. The first slash splits,
// and a second one fails the character check: "a/b/c" gives the name "b/c", which is refused. This
// narrow alphabet is what lets batch_query and Readmes::fetch insert keys without escaping.
std::optional<std::pair<std::string_view, std::string_view>> split_key(std::string_view key) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto owner = key.substr(0, slash), name = key.substr(slash + 1);
  if (owner.empty() || name.empty()) return std::nullopt;
  auto ok = [](std::string_view part) {
    for (unsigned char c : part)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_'))
        return false;
    return true;
  };
  if (!ok(owner) || !ok(name)) return std::nullopt;
  return std::pair{owner, name};
}

// For the keys "a/b", "bad" and "c/d" the clauses are a0 and a2. The index is not closed up,
// because read_batch finds each key's answer by it. Doubled braces in the format string print as
// single ones.
std::string batch_query(const std::vector<std::string>& keys) {
  std::string q = "query{ ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto parts = split_key(keys[i]);
    if (!parts) continue;
    q += fmt::format(
        "a{}: repository(owner:\"{}\", name:\"{}\"){{nameWithOwner stargazerCount forkCount pushedAt "
        "isArchived diskUsage primaryLanguage{{name}} description}} ",
        i, parts->first, parts->second);
  }
  q += " rateLimit{cost remaining resetAt} }";
  // Owners and names hold no quote or backslash, so quotes are the only
  // characters to escape.
  std::string body = "{\"query\":\"";
  for (char c : q) {
    if (c == '"') body += '\\';
    body += c;
  }
  body += "\"}";
  return body;
}

// The clock is read after curl has returned, so the stamp is the time of the answer. api.base must
// not end in "/".
std::expected<Batch, std::string> run_batch(const Api& api, std::string_view token,
                                            const std::vector<std::string>& keys) {
  auto reply = curl(token, api.base + "/graphql", "application/json", batch_query(keys));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_batch(keys, *reply, api.now_seconds ? api.now_seconds() : system_seconds());
}

// keys must be the list batch_query was given, in the same order, since answers are matched by
// index alone.
std::expected<Batch, std::string> read_batch(const std::vector<std::string>& keys, const Reply& reply,
                                             std::int64_t now) {
  const std::string& body = reply.body;
  // Store::work_on looks for the words "rate limited" in this error to choose its longer pause, so
  // the two must change together.
  if (reply.status == 403 || reply.status == 429)
    return std::unexpected(
        fmt::format("rate limited (HTTP {}): {}", reply.status, qy::text::cut_chars(body, 160)));
  if (reply.status != 200)
    return std::unexpected(fmt::format("HTTP {}: {}", reply.status, qy::text::cut_chars(body, 200)));
  auto doc = qy::json::parse(body);
  if (!doc) return std::unexpected("GraphQL: " + doc.error());
  auto data = doc->is_object() ? doc->find("data") : doc->end();
  if (!doc->is_object() || data == doc->end() || !data->is_object())
    return std::unexpected(fmt::format("GraphQL: no data ({})", qy::text::cut_chars(body, 200)));
  Batch out;
  if (auto rl = data->find("rateLimit"); rl != data->end())
    out.rate_remaining = unsigned_at(*rl, "remaining").value_or(0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto v = data->find("a" + std::to_string(i));
    std::optional<std::uint64_t> stars;
    if (v != data->end()) stars = unsigned_at(*v, "stargazerCount");
    // The star count decides whether a repository was found. A null answer and an absent alias
    // both lead to gone, so every key ends up in exactly one of the two lists. Past this test v is
    // known to be an object, which the lookups below rely on.
    if (!stars) {
      out.gone.push_back(keys[i]);
      continue;
    }
    Gh g;
    g.stars = *stars;
    g.forks = unsigned_at(*v, "forkCount").value_or(0);
    g.pushed = text_at(*v, "pushedAt").value_or("");
    if (auto a = v->find("isArchived"); a != v->end() && a->is_boolean()) g.archived = a->get<bool>();
    if (auto l = v->find("primaryLanguage"); l != v->end()) g.language = text_at(*l, "name");
    g.size_kb = unsigned_at(*v, "diskUsage").value_or(0);
    g.description = text_at(*v, "description");
    g.fetched = static_cast<std::uint64_t>(now < 0 ? 0 : now);
    out.found.emplace_back(keys[i], std::move(g));
  }
  return out;
}

// Gathers six bits per character and writes a byte whenever eight are there. "TQ==" gives 19 and
// 16, twelve bits in all: the top eight are 77, "M", and the last four are dropped.
std::optional<std::string> b64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '=') break;
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    std::uint32_t v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    // acc is not cleared between bytes. bits counts the low bits still unwritten, at most 12 here,
    // and older ones are masked off or shift out at the top.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Only a missing name or undecodable base64 rejects an answer that is a JSON object. An absent
// encoding is taken as base64, and content under another encoding is used as it stands.
std::optional<ApiReadme> readme_from_json(std::string_view body) {
  auto doc = qy::json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto name = text_at(*doc, "name");
  if (!name) return std::nullopt;
  std::uint64_t size = unsigned_at(*doc, "size").value_or(0);
  std::string content = text_at(*doc, "content").value_or("");
  std::string encoding = text_at(*doc, "encoding").value_or("base64");
  std::string bytes;
  if (encoding == "base64") {
    auto d = b64_decode(content);
    if (!d) return std::nullopt;
    bytes = std::move(*d);
  } else {
    bytes = std::move(content);
  }
  ApiReadme r;
  r.name = std::move(*name);
  // The cut is made on bytes before the conversion, so a character split at the limit is handled
  // by utf8_lossy. The size below still counts all decoded bytes when the answer gives none or 0.
  r.text = qy::text::utf8_lossy(std::string_view(bytes).substr(0, kReadmeTextCap));
  r.size = size != 0 ? size : bytes.size();
  return r;
}

Readmes::Readmes(std::optional<std::string> token, Api api, std::function<store_kit::Instant()> monotonic)
    : token_(std::move(token)), api_(std::move(api)), monotonic_(std::move(monotonic)) {
  // A steady clock does not jump when the system time is set, so cached ages stay right.
  if (!monotonic_) monotonic_ = [] { return std::chrono::steady_clock::now(); };
}

// An error, a status other than 200 and an unreadable answer all look the same to the caller:
// empty.
std::optional<ApiReadme> Readmes::fetch(const std::string& key) const {
  if (!token_ || !split_key(key)) return std::nullopt;
  auto reply = curl(*token_, api_.base + "/repos/" + key + "/readme", "application/vnd.github+json", std::nullopt);
  if (!reply || reply->status != 200) return std::nullopt;
  return readme_from_json(reply->body);
}

// Looks in the map under the lock, fetches without it, then locks again to store. Two threads may
// therefore fetch the same key at once, and the later one to finish overwrites the entry. An entry
// aged 21599 s is still served; at 21600 s it is fetched again.
std::optional<ApiReadme> Readmes::get(const std::string& key) {
  try {
    std::lock_guard lk(mu_);
    if (faulted_) return std::nullopt;
    if (auto it = map_.find(key); it != map_.end()) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(monotonic_() - it->second.second).count();
      if (age < kReadmeFreshSeconds) return it->second.first;
    }
  } catch (...) {
    // The first lock was released when the exception left the try block, so locking again here
    // cannot block on itself. faulted_ is not reset in this class: from now on get answers empty.
    std::lock_guard lk(mu_);
    faulted_ = true;
    return std::nullopt;
  }
  std::optional<ApiReadme> answer;
  try {
    answer = fetch(key);
  } catch (...) {
    answer.reset();
  }
  std::lock_guard lk(mu_);
  if (faulted_) return std::nullopt;
  try {
    // Empty answers are stored too, whatever their cause, so the key is not asked about again
    // until the entry has aged out.
    map_.insert_or_assign(key, std::pair{answer, monotonic_()});
  } catch (...) {
    faulted_ = true;
    return std::nullopt;
  }
  return answer;
}

std::size_t Readmes::len() const {
  std::lock_guard lk(mu_);
  return faulted_ ? 0 : map_.size();
}

}  // namespace harrowell::github
