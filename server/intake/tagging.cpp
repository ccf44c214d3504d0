/*
 * Derives tags, descriptions and CID links from pasted text by plain substring searches, with one
 * RE2 pattern for CIDs. auto_tag lower-cases the text once for the keyword table, then goes back
 * to the original for titles, meta attributes and repository names, whose case must survive.
 * auto_link_cids builds on extract_cids: it first gathers the distinct matches, then makes a
 * single pass that swaps them for anchors. The functions returning views point into the caller's
 * text, which must outlive them.
 */
#include "server/intake/tagging.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <unordered_map>
#include <unordered_set>

#include <re2/re2.h>

#include "lib/text/text.hpp"

namespace quillory::tagging {

namespace {

constexpr std::string_view kGithubDomain = "github.com";
constexpr std::string_view kGitlabDomain = "gitlab.com";

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// A row with two words leaves the third slot an empty view. Readers must skip it: an empty needle
// is found in any text, so the row would hit each time.
struct KeywordRow {
  std::array<std::string_view, 3> words;
  std::string_view tag;
};
const KeywordRow kKeywordTable[] = {
    {{"rust", "cargo"}, "rust"},
    {{"python", "pip"}, "python"},
    {{"javascript", "npm"}, "javascript"},
    {{"fn ", "impl "}, "code"},
    {{"error", "exception"}, "error"},
    {{"todo", "fixme"}, "todo"},
    {{"http", "api"}, "api"},
    {{"docker", "kubernetes"}, "devops"},
    {{"http://", "https://"}, "url"},
    {{kGithubDomain, kGitlabDomain, "git@"}, "git"},
};

// Skips leading white space and returns the run up to the next, as a view into s; empty when s
// holds nothing else. It moves by whole code points, since some Unicode spaces take several bytes.
std::string_view first_word(std::string_view s) {
  std::size_t pos = 0;
  // Unicode white space separates words.
  auto is_space_at = [&](std::size_t at, std::size_t& next) {
    std::size_t p = at;
    char32_t cp = qy::text::next_code_point(s, p);
    next = p;
    return qy::text::is_unicode_space(cp);
  };
  std::size_t next = 0;
  while (pos < s.size() && is_space_at(pos, next)) pos = next;
  std::size_t end = pos;
  while (end < s.size() && !is_space_at(end, next)) end = next;
  return s.substr(pos, end - pos);
}

// Tries the web form first: "see github.com/ann/tool/issues" is split from the host on into
// "github.com", "ann", "tool", "issues" and gives "repo:ann/tool". With fewer than three parts it
// falls back to the ssh form, where "git@host:ann/tool.git" gives "repo:ann/tool".
std::optional<std::string> repo_tag(std::string_view line) {
  std::string github = std::string(kGithubDomain) + "/";
  std::string gitlab = std::string(kGitlabDomain) + "/";
  auto at = line.find(github);
  if (at == std::string_view::npos) at = line.find(gitlab);
  if (at != std::string_view::npos) {
    std::vector<std::string_view> parts;
    std::string_view rest = line.substr(at);
    std::size_t start = 0;
    for (;;) {
      auto slash = rest.find('/', start);
      parts.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (parts.size() >= 3) {
      auto word = first_word(parts[2]);
      // An empty third part, as in "github.com/ann/", ends the search; the ssh form is not tried.
      if (word.empty()) return std::nullopt;
      return "repo:" + std::string(parts[1]) + "/" + std::string(word);
    }
  }
  auto git = line.find("git@");
  if (git == std::string_view::npos) return std::nullopt;
  auto colon = line.find(':', git + 4);
  if (colon == std::string_view::npos) return std::nullopt;
  auto word = first_word(line.substr(colon + 1));
  while (word.ends_with(".git")) word.remove_suffix(4);
  if (word.empty()) return std::nullopt;
  return "repo:" + std::string(word);
}

// The static initialiser runs once even when several threads arrive together, and the object is
// never freed, so the reference stays valid until the process ends. The pattern counts characters,
// not bytes: a match is 46 or 48 bytes in ASCII and longer otherwise.
const re2::RE2& cid_regex() {
  static const re2::RE2* re = [] {
    auto* r = new re2::RE2("(?:Qm|baf[ya])[^ ]{44}");
    if (!r->ok()) {
      std::fprintf(stderr, "CID pattern is valid: %s\n", r->error().c_str());
      std::abort();
    }
    return r;
  }();
  return *re;
}

// UTF-8 continuation bytes look like 10xxxxxx, so a byte masked to 0x80 lies inside a character.
// The end of the string counts as a boundary.
bool char_boundary(std::string_view s, std::size_t at) {
  return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> auto_tag(std::string_view text) {
  std::vector<std::string> tags;
  const std::string lower = qy::text::to_lower(text);
  // Detection reads the lower-cased copy but extraction the original, so an upper-case title
  // element still earns "html" and yields no "title:" tag. A meta element counts when its name and
  // content stand on one line.
  if (contains(lower, "<html") || contains(lower, "<!doctype")) {
    tags.emplace_back("html");
    if (auto t = extract_html_title(text)) tags.push_back("title:" + *t);
    std::vector<std::string> metas;
    for (auto line : split_lines(text)) {
      if (!contains(line, "<meta") || !contains(line, "name=") || !contains(line, "content=")) continue;
      auto name = extract_attr(line, "name");
      auto content = extract_attr(line, "content");
      if (name && content) metas.push_back(*name + ":" + *content);
    }
    for (auto& m : metas) tags.push_back("meta:" + m);
  }
  bool git = false;
  for (const auto& row : kKeywordTable) {
    bool hit = false;
    for (auto w : row.words) hit = hit || (!w.empty() && contains(lower, w));
    if (!hit) continue;
    tags.emplace_back(row.tag);
    if (row.tag == "git") git = true;
  }
  if (git) {
    for (auto line : split_lines(text))
      if (auto t = repo_tag(line)) tags.push_back(std::move(*t));
  }
  return tags;
}

std::string auto_describe(std::string_view text) {
  // Only the first three lines are read, and of them no more than the 100
  // characters kept can take (4 bytes each): a large text is not copied.
  constexpr std::size_t kKeep = 400;
  std::string joined;
  std::size_t start = 0;
  for (int i = 0; i < 3 && start < text.size() && joined.size() < kKeep; ++i) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (i) joined += ' ';
    // With 399 bytes held, the joining space makes 400 and this line adds nothing; the room left
    // never goes below zero.
    joined += line.substr(0, kKeep - std::min(kKeep, joined.size()));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Steps over up to 100 code points; pos is then the byte length to keep, so the cut falls
  // between characters.
  std::size_t pos = 0;
  for (int n = 0; n < 100 && pos < joined.size(); ++n) qy::text::next_code_point(joined, pos);
  joined.resize(pos);
  // Dropped line endings count as well: "hi\n" is 3 bytes against 2 and becomes "hi...".
  if (joined.size() < text.size()) joined += "...";
  return joined;
}

std::optional<std::string> extract_html_title(std::string_view text) {
  auto open = text.find("<title>");
  if (open == std::string_view::npos) return std::nullopt;
  auto start = open + 7;
  auto close = text.find("</title>", start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(qy::text::trim(text.substr(start, close - start)));
}

std::optional<std::string> extract_attr(std::string_view line, std::string_view name) {
  std::string key = std::string(name) + "=\"";
  auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + key.size();
  auto end = line.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(start, end - start));
}

std::vector<std::string> extract_cids(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  const auto& re = cid_regex();
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    out.emplace_back(match.data(), match.size());
    // The match points into text, so the difference is its offset. The pattern cannot match an
    // empty string, so pos grows on each round and the loop ends.
    pos = static_cast<std::size_t>(match.data() - text.data()) + match.size();
  }
  return out;
}

std::string auto_link_cids(std::string_view text, std::string_view prefix) {
  // The keys of anchors are views of these strings, so matches must stay unchanged while the map
  // is in use.
  auto matches = extract_cids(text);
  if (matches.empty()) return std::string(text);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  // One pass over the text replaces every occurrence of every linkable
  // match, so a text full of distinct CIDs costs one scan, not one scan per
  // CID, and an anchor is never rewritten into a nested one.
  std::unordered_map<std::string_view, std::string> anchors;
  // The distinct byte lengths of the linkable matches; the scan tries just these at a candidate
  // position instead of comparing with each CID.
  std::vector<std::size_t> lengths;
  for (const auto& m : matches) {
    if (m.size() < 46 || anchors.contains(m)) continue;
    std::string_view head = std::string_view(m).substr(0, 9);
    if (head == "bafybeiem" || head == "bafybeian" || head == "bafybeibm") continue;
    // The label is the first 16 bytes, or the whole match when byte 16 would split a character.
    std::string label = char_boundary(m, 16) ? m.substr(0, 16) : m;
    anchors.emplace(m, "<a href=\"" + std::string(prefix) + "/ipfs/" + m + "\" target=\"_blank\" class=\"cid-link\">" +
                           label + "</a>");
    if (std::find(lengths.begin(), lengths.end(), m.size()) == lengths.end()) lengths.push_back(m.size());
  }
  if (anchors.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + anchors.size() * 96);
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    // The pattern starts with "Qm" or "baf", so other bytes need no lookup.
    if (text[i] == 'Q' || text[i] == 'b') {
      for (std::size_t len : lengths) {
        if (i + len > text.size()) continue;
        auto it = anchors.find(text.substr(i, len));
        if (it == anchors.end()) continue;
        out += it->second;
        i += len;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::vector<std::string> unique_keywords(std::vector<std::string> keywords) {
  std::vector<std::string> out;
  // The views point into out's strings: no reallocation may move them.
  out.reserve(std::min(keywords.size(), max_keywords));
  std::unordered_set<std::string_view> seen;
  for (auto& k : keywords) {
    if (out.size() >= max_keywords) break;
    if (seen.contains(k)) continue;
    out.push_back(std::move(k));
    // Taken from out after the move: a view of k would refer to a moved-from string.
    seen.insert(out.back());
  }
  return out;
}

}  // namespace quillory::tagging
