/*
 * Finds GitHub links, IPFS content ids and tile documents in free text and turns them into a
 * bounded, duplicate-free Links value. extract cuts the text into tokens and hands each one to the
 * collector's github and ipfs steps, then runs tiles once over the whole text, because token
 * breaks would cut JSON apart. The collector holds the result and the sets of keys seen so far.
 * Separate helpers score a Links value, strip the header block from a paste file, and convert
 * Links to and from JSON.
 */
#include "server/work/links.hpp"

#include <array>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "lib/json/reader.hpp"
#include "lib/json/record.hpp"
#include "lib/text/text.hpp"
#include "server/work/record_readers.hpp"

namespace j = qy::json;

namespace quillory::priority {

namespace {

// "/" and ":" are absent from this set, so a URL stays in one token.
constexpr std::string_view kBreakers = "\"'(),;<>[]`{|}";

// GitHub's own site paths, never an owner.
constexpr std::array<std::string_view, 26> kStopOwners = {
    "new",      "orgs",     "join",     "site",     "apps",        "team",          "about",
    "login",    "users",    "topics",   "events",   "readme",      "search",        "pricing",
    "explore",  "contact",  "features", "sponsors", "settings",    "trending",      "security",
    "enterprise", "marketplace", "collections", "organizations", "notifications"};

bool segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The alphabet of lower-case base32: no 0, 1, 8 or 9.
bool base32_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

bool base58(char c) { return ascii_alnum(c) && c != '0' && c != 'O' && c != 'I' && c != 'l'; }

// Serves a single extract call. A kept link has its key in the matching set, and each list stops
// at Links::kMostPerKind, after which only out.more grows.
class Collector {
 public:
  void github(std::string_view token) {
    static constexpr std::string_view host = "github.com";
    if (token.find(host) == std::string_view::npos) return;
    // The slash form is preferred over the "github.com:o/r" form of ssh remotes. One link is taken
    // per token, and the +1 below skips the separator.
    std::size_t at = token.find("github.com/");
    if (at == std::string_view::npos) at = token.find("github.com:");
    if (at == std::string_view::npos) return;
    std::string_view rest = token.substr(at + host.size() + 1);

    // "o/r/tree/main" gives four segments. Doubled slashes give empty ones, which clean_segment
    // later refuses as owner or name.
    std::vector<std::string_view> seg;
    for (std::size_t start = 0;;) {
      const std::size_t slash = rest.find('/', start);
      seg.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (seg.size() < 2) return;
    // Compared before cleaning and with case, so "github.com/topics/x" is dropped here.
    for (auto stop : kStopOwners)
      if (seg[0] == stop) return;
    auto owner = clean_segment(seg[0]);
    auto name = clean_segment(seg[1]);
    if (!owner || !name) return;

    GithubRef ref;
    ref.repo = *owner + "/" + *name;
    ref.kind = "repo";
    if (seg.size() >= 3) {
      const std::string_view word = seg[2];
      // Plural forms share the singular kind. Another word, such as "issues", leaves the link a
      // plain repo without a reference.
      const char* kind = word == "tree"                        ? "tree"
                         : word == "blob"                      ? "blob"
                         : word == "pull" || word == "pulls"   ? "pull"
                         : word == "commit" || word == "commits" ? "commit"
                                                               : nullptr;
      if (kind) {
        ref.kind = kind;
        if (seg.size() >= 4) ref.reference = clean_segment(seg[3]);
      }
    }
    // The kind and reference are part of the key, so a repo and one of its commits are kept as two
    // entries.
    std::string key = ref.repo + "/" + ref.kind + "/" + ref.reference.value_or("");
    // Past the cap the set stops growing too: what is not kept is counted.
    if (out.github.size() >= Links::kMostPerKind) {
      // Adds 0 or 1. As the set is frozen by now, a dropped link that appears twice is counted
      // twice.
      out.more += !github_keys_.contains(key);
      return;
    }
    if (!github_keys_.insert(std::move(key)).second) return;
    out.github.push_back(std::move(ref));
  }

  void ipfs(std::string_view token) {
    const std::size_t slash = token.rfind('/');
    std::string_view c = slash == std::string_view::npos ? token : token.substr(slash + 1);
    while (!c.empty() && !ascii_alnum(c.back())) c.remove_suffix(1);
    if (c.size() < 40 || c.size() > 130) return;
    bool ok = false;
    // A leading "b" marks a base32 CID, and the letter itself belongs to the alphabet, so the loop
    // can test the whole string.
    if (c.front() == 'b') {
      ok = true;
      for (char ch : c) ok = ok && base32_lower(ch);
    }
    // The older CID form: 46 base58 characters starting with "Qm".
    if (!ok && c.size() == 46 && c.starts_with("Qm")) {
      ok = true;
      for (char ch : c) ok = ok && base58(ch);
    }
    if (!ok) return;
    if (out.ipfs.size() >= Links::kMostPerKind) {
      out.more += !cids_.contains(std::string(c));
      return;
    }
    if (!cids_.insert(std::string(c)).second) return;
    // "bafkrei" begins a CID for raw bytes with a SHA-256 hash, hence "block"; the others, "Qm"
    // ones included, are filed as "dir".
    out.ipfs.push_back({std::string(c), c.starts_with("bafkrei") ? "block" : "dir"});
  }

  // Mount documents: consecutive JSON values from the first "{", up to the
  // first one that does not parse.
  void tiles(std::string_view text) {
    // A cheap search that spares most texts the JSON parse. The protocol member is still checked
    // on each value below.
    if (text.find("jolv-tile/1") == std::string_view::npos) return;
    const std::size_t brace = text.find('{');
    if (brace == std::string_view::npos) return;
    j::Reader r(text.substr(brace));
    std::unordered_set<std::string> names;
    while (r.peek() != j::Kind::end) {
      nlohmann::json v;
      if (!r.read_value(v)) break;
      // A value that parses but is not a usable tile is passed over, and reading goes on with the
      // next one.
      if (!v.is_object()) continue;
      auto proto = v.find("protocol");
      if (proto == v.end() || !proto->is_string() || proto->get_ref<const std::string&>() != "jolv-tile/1") continue;
      auto name = v.find("name");
      if (name == v.end() || !name->is_string()) continue;
      const std::string trimmed(qy::text::trim(name->get_ref<const std::string&>()));
      if (trimmed.empty()) continue;
      auto provider = v.find("provider");
      if (provider == v.end() || !provider->is_object()) continue;
      auto kind = provider->find("kind");
      if (kind == provider->end() || !kind->is_string()) continue;
      std::string detail;
      // The first of these keys that holds a string wins, in this order; with none of them the
      // detail stays empty.
      for (const char* key : {"route", "base", "dir"}) {
        auto d = provider->find(key);
        if (d != provider->end() && d->is_string()) {
          detail = d->get<std::string>();
          break;
        }
      }
      if (out.tiles.size() >= Links::kMostPerKind) {
        out.more += !names.contains(trimmed);
        continue;
      }
      // The first document with a given trimmed name is kept, and later ones are ignored even if
      // their provider differs.
      if (!names.insert(trimmed).second) continue;
      out.tiles.push_back({trimmed, kind->get<std::string>(), std::move(detail)});
    }
  }

  Links out;

 private:
  std::unordered_set<std::string> github_keys_;
  std::unordered_set<std::string> cids_;
};

// Moves pos past one whole character whether or not it breaks, which is what lets the loop in
// extract end. pos must be below text.size() on entry. Non-ASCII characters break a token only
// when they are Unicode spaces.
bool breaks_token(std::string_view text, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return kBreakers.find(static_cast<char>(b)) != std::string_view::npos || b == ' ' || (b >= 0x09 && b <= 0x0d);
  }
  return qy::text::is_unicode_space(qy::text::next_code_point(text, pos));
}

// Header block of a paste file: "Name: value" with a capitalised name of
// at most 23 letters, digits, "_" or "-".
bool header_line(std::string_view line) {
  if (line.empty() || line[0] < 'A' || line[0] > 'Z') return false;
  const std::size_t colon = line.find(':');
  // The colon's index equals the name's length, so 23 still passes.
  if (colon == std::string_view::npos || colon > 23) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = line[i];
    if (!ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> clean_segment(std::string_view s) {
  while (!s.empty() && !segment_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && !segment_char(s.back())) s.remove_suffix(1);
  while (s.ends_with(".git")) s.remove_suffix(4);
  while (s.ends_with('.')) s.remove_suffix(1);
  // What is left must be 1 to 100 characters: "r.git?" has become "r", while ".." has become empty
  // and gives none.
  if (s.empty() || s.size() > 100) return std::nullopt;
  // The trimming worked on the ends alone, so a foreign character inside, as in "a?b", refuses the
  // segment.
  for (char c : s)
    if (!segment_char(c)) return std::nullopt;
  return std::string(s);
}

// Runs in one pass over the text. stop may be empty; otherwise it is asked about once per MiB, so
// a text shorter than that never calls it.
Links extract(std::string_view text, const std::function<bool()>& stop) {
  Collector c;
  std::size_t start = 0, pos = 0;
  constexpr std::size_t kStopEvery = std::size_t{1} << 20;
  std::size_t next_stop = kStopEvery;
  auto token = [&](std::size_t end) {
    if (end > start) {
      const std::string_view t = text.substr(start, end - start);
      c.github(t);
      c.ipfs(t);
    }
  };
  while (pos < text.size()) {
    if (stop && pos >= next_stop) {
      // Stopping early returns what was gathered so far, without the unfinished token and without
      // any tiles.
      if (stop()) return std::move(c.out);
      next_stop = pos + kStopEvery;
    }
    // Keeps the position before the character, since breaks_token moves pos: the token ends at the
    // break, and the next one starts after it.
    const std::size_t at = pos;
    if (breaks_token(text, pos)) {
      token(at);
      start = pos;
    }
  }
  // The last token has no break behind it, so it is handed over here.
  token(text.size());
  c.tiles(text);
  return std::move(c.out);
}

std::uint32_t Links::priority() const {
  std::uint32_t score = 0;
  for (const auto& g : github) {
    // A commit (40), a pull (25), two "dir" ids (30) and a tile (18) sum to 113 and are capped to
    // 100. The collector never sets a reference on a "repo" entry, but one read from JSON can have
    // it.
    if (g.kind == "commit") score += 40;
    else if (g.kind == "tree" || g.kind == "blob") score += 30;
    else if (g.kind == "pull" || (g.kind == "repo" && g.reference)) score += 25;
    else score += 20;
  }
  for (const auto& i : ipfs) score += i.kind == "block" ? 1 : 15;
  score += 18 * static_cast<std::uint32_t>(tiles.size());
  return score < 100 ? score : 100;
}

// The result is a view into file, so file must outlive it. "--- x ---", "Title: a", an empty line
// and "text" give "text"; header lines are dropped even without the "---" line.
std::string_view body_of(std::string_view file) {
  std::size_t pos = 0;
  auto line_at = [&](std::size_t p) {
    const std::size_t nl = file.find('\n', p);
    return file.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
  };
  auto after = [&](std::size_t p, std::string_view line) {
    // Steps over the newline, or stops at the end when the last line has none, so pos never passes
    // file.size().
    return p + line.size() < file.size() ? p + line.size() + 1 : file.size();
  };
  const std::string_view first = line_at(0);
  if (first.size() >= 4 && first.starts_with("--- ") && first.ends_with(" ---")) pos = after(0, first);
  while (pos < file.size()) {
    const std::string_view line = line_at(pos);
    // An empty line closes the header and is itself dropped, whereas a line that is no header
    // already belongs to the body and is kept.
    if (line.empty()) return file.substr(pos + 1);
    if (!header_line(line)) return file.substr(pos);
    pos = after(pos, line);
  }
  return file.substr(file.size());
}

const j::Record<GithubRef>& github_ref_record() {
  static const j::Record<GithubRef> r{"GithubRef",
                                      {
                                          j::required("repo", &GithubRef::repo),
                                          j::optional("reference", &GithubRef::reference),
                                          j::required("kind", &GithubRef::kind),
                                      }};
  return r;
}

const j::Record<IpfsRef>& ipfs_ref_record() {
  static const j::Record<IpfsRef> r{"IpfsRef",
                                    {
                                        j::required("cid", &IpfsRef::cid),
                                        j::required("kind", &IpfsRef::kind),
                                    }};
  return r;
}

// tiles has a default, so JSON without that member can still be read. The more count is not listed
// here and so does not survive writing and reading back.
const j::Record<Links>& links_record() {
  static const j::Record<Links> r{"Links",
                                  {
                                      j::required("github", &Links::github, github_ref_record()),
                                      j::required("ipfs", &Links::ipfs, ipfs_ref_record()),
                                      j::with_default("tiles", &Links::tiles, tile_ref_record()),
                                  }};
  return r;
}

std::expected<Links, std::string> read_links(std::string_view json) { return links_record().read(json); }

std::string write_links(const Links& links) { return links_record().write(links); }

}  // namespace quillory::priority
