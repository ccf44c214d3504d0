/*
 * Searches a mount through its web pages: html_fallback fetches the index page, follows a limited
 * number of the links found there, one after another, and turns text matches into ranked hits.
 * fetch_page hides whether a mount is builtin, and so reached over HTTP, or called through
 * call_bounded; both ways end in a TileResponse or an error text. Pages are reduced to plain text
 * before they are searched, and hits are sorted before they are cut and numbered.
 */
#include "server/federated/omnisearch_crawl.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>

#include "lib/http/client.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/federated/omnisearch_calls.hpp"
#include "server/federated/omnisearch_options.hpp"
#include "server/tiles/mount_table.hpp"

namespace quillory::omnisearch {

namespace {

bool link_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One pass from left to right; inserted text isn't scanned again. from must not be empty, or pos
// would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Splits at Unicode spaces, code point by code point, and rejoins the words with single spaces, so
// leading and trailing space disappears. The words keep their original bytes.
std::string collapse_space(std::string_view s) {
  std::string out;
  std::string word;
  std::size_t pos = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t cp = qy::text::next_code_point(s, pos);
    if (qy::text::is_unicode_space(cp)) flush();
    else word.append(s.substr(start, pos - start));
  }
  flush();
  return out;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string decode_basic_entities(std::string_view text) {
  std::string s(text);
  replace_all(s, "&nbsp;", " ");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&#39;", "'");
  replace_all(s, "&apos;", "'");
  // Has to come last: decoded earlier, &amp;lt; would turn into &lt; and then into a bare angle
  // bracket, though the page meant the literal text &lt;.
  replace_all(s, "&amp;", "&");
  return s;
}

// Finds the blocks in a lower-case copy but copies from html at the same offsets, which works
// because ASCII lowering keeps every byte in place. Both tags go with the content.
std::string strip_blocks(std::string_view html, std::string_view tag) {
  std::string lower = qy::text::ascii_lower(html);
  std::string open = "<" + std::string(tag);
  std::string close = "</" + std::string(tag) + ">";
  std::string out;
  std::size_t pos = 0;
  while (pos <= html.size()) {
    std::size_t o = lower.find(open, pos);
    if (o == std::string::npos) {
      out.append(html.substr(pos));
      break;
    }
    out.append(html.substr(pos, o - pos));
    std::size_t c = lower.find(close, o);
    if (c == std::string::npos) break;  // an unclosed block takes the rest
    pos = c + close.size();
  }
  return out;
}

// Script, style and noscript blocks go first, since their content lies between tags and would
// otherwise count as text. Each tag leaves a space, so adjacent table cells a and b don't read as
// ab. Entities are decoded after the tags are gone, so an escaped angle bracket stays text.
std::string html_text(std::string_view html) {
  std::string s = strip_blocks(html, "script");
  s = strip_blocks(s, "style");
  s = strip_blocks(s, "noscript");
  std::string visible;
  visible.reserve(s.size());
  bool in_tag = false;
  for (char c : s) {
    if (c == '<') {
      visible += ' ';
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      visible += c;
    }
  }
  return collapse_space(decode_basic_entities(visible));
}

// Gives nothing for a missing, unclosed or blank title, so callers can put in their own with
// value_or. Only the first title element is looked at.
std::optional<std::string> html_title(std::string_view html) {
  std::string lower = qy::text::ascii_lower(html);
  std::size_t t = lower.find("<title");
  if (t == std::string::npos) return std::nullopt;
  std::size_t gt = lower.find('>', t);
  if (gt == std::string::npos) return std::nullopt;
  std::size_t end = lower.find("</title>", gt);
  if (end == std::string::npos) return std::nullopt;
  std::string title = decode_basic_entities(qy::text::trim(html.substr(gt + 1, end - gt - 1)));
  if (title.empty()) return std::nullopt;
  return title;
}

// Looks for href anywhere in the page instead of parsing tags, so links of any element count and
// repeats are kept; the caller filters them. Names match in any case, while values keep theirs.
std::vector<std::string> extract_links(std::string_view html) {
  std::string lower = qy::text::ascii_lower(html);
  std::vector<std::string> links;
  std::size_t pos = 0;
  while (true) {
    std::size_t h = lower.find("href", pos);
    if (h == std::string::npos) break;
    std::size_t i = h + 4;
    while (i < html.size() && link_space(html[i])) ++i;
    if (i >= html.size() || html[i] != '=') {
      pos = h + 4;
      continue;
    }
    ++i;
    while (i < html.size() && link_space(html[i])) ++i;
    if (i >= html.size()) break;
    std::string_view value;
    if (html[i] == '"' || html[i] == '\'') {
      std::size_t end = html.find(html[i], i + 1);
      if (end == std::string_view::npos) end = html.size();
      value = html.substr(i + 1, end - i - 1);
      pos = std::min(end + 1, html.size());
    } else {
      std::size_t end = i;
      while (end < html.size() && !link_space(html[end])) ++end;
      value = html.substr(i, end - i);
      pos = end;
    }
    links.push_back(decode_basic_entities(value));
  }
  return links;
}

// Judges the last path segment by what follows its last dot, ignoring case: img/Logo.PNG is an
// asset, v1.js/readme isn't.
bool looks_like_asset(std::string_view path) {
  static const std::set<std::string, std::less<>> kAssets = {
      "js",  "gz",  "so",  "png", "jpg", "gif", "svg",  "ico",  "css",  "mjs",  "map",  "ttf",  "otf",
      "pdf", "zip", "tar", "mp4", "mp3", "wav", "bin", "jpeg", "webp", "wasm", "woff", "webm", "woff2"};
  std::string lower = qy::text::ascii_lower(path);
  std::string_view last = lower;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  return kAssets.contains(last.substr(dot + 1));
}

// Turns a link into a path inside the mount, or nothing if it leads elsewhere or to an asset. base
// is the path of the page holding the link. With mount docs and base guide/intro, ../api?x=1#top
// is cut to ../api, joined to guide/../api and resolved to api; /tile/docs/a gives a.
std::optional<std::string> normalize_link(std::string_view mount, std::string_view base, std::string_view link) {
  std::string_view l = qy::text::trim(link);
  if (l.empty() || l.front() == '#') return std::nullopt;
  if (l.starts_with("javascript:") || l.starts_with("mailto:") || l.starts_with("data:")) return std::nullopt;
  if (auto h = l.find('#'); h != std::string_view::npos) l = l.substr(0, h);
  if (auto q = l.find('?'); q != std::string_view::npos) l = l.substr(0, q);
  std::string own = "/tile/" + std::string(mount) + "/";
  std::string joined;
  if (l.starts_with(own)) {
    joined = std::string(l.substr(own.size()));
  } else if (l.starts_with("/") || l.starts_with("http://") || l.starts_with("https://")) {
    return std::nullopt;
  } else {
    auto slash = base.rfind('/');
    if (slash != std::string_view::npos && slash > 0) joined = std::string(base.substr(0, slash)) + "/" + std::string(l);
    else joined = std::string(l);
  }
  std::vector<std::string_view> kept;
  std::string_view rest = joined;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      // A .. above the mount's root is dropped, so the result never climbs out of the mount.
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::string tail;
  for (auto seg : kept) {
    if (!tail.empty()) tail += '/';
    tail.append(seg);
  }
  // An empty tail means the index page, which html_fallback has already fetched. The checks run on
  // the resolved path, as that is what gets requested.
  if (tail.empty() || looks_like_asset(tail) || !tile_mount::valid_tail(tail)) return std::nullopt;
  return tail;
}

// Anything without a numeric score counts as 0, so comparing hits can't throw on what a source
// sent.
double score_of(const nlohmann::json& hit) {
  if (!hit.is_object()) return 0;
  auto it = hit.find("score");
  if (it == hit.end() || !it->is_number()) return 0;
  return it->get<double>();
}

void sort_by_score(std::vector<nlohmann::json>& hits) {
  std::stable_sort(hits.begin(), hits.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) { return score_of(a) > score_of(b); });
}

// Expects hits already sorted, since it keeps the first n; ranks start at 1.
void keep_and_rank(std::vector<nlohmann::json>& hits, std::uint64_t n) {
  if (hits.size() > n) hits.resize(n);
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i]["rank"] = static_cast<std::uint64_t>(i + 1);
}

// Gives one hit per page with at least one match. The score is the number of matches divided by
// the number of query terms: for the terms tile and map, a page with tile three times and map once
// has 4 hits and scores 4 / 2 = 2.0. Terms also match inside longer words, and matches of one term
// don't overlap.
std::vector<nlohmann::json> search_text_in_pages(const std::string& source, const std::string& source_title,
                                                 const std::vector<Page>& pages, std::string_view query) {
  std::vector<nlohmann::json> hits;
  auto terms = query_terms(query);
  if (terms.empty()) return hits;
  for (const auto& page : pages) {
    // Offsets found in this copy are used on page.text below; ASCII lowering keeps the two
    // aligned.
    std::string lower = qy::text::ascii_lower(page.text);
    std::uint64_t count = 0;
    std::optional<std::size_t> first;
    // A term repeated in the query counts each time; each is scanned once.
    std::map<std::string_view, std::pair<std::uint64_t, std::size_t>> seen;
    for (const auto& term : terms) {
      auto it = seen.find(term);
      if (it == seen.end()) {
        std::uint64_t n = 0;
        std::size_t at = std::string::npos;
        for (std::size_t p = lower.find(term); p != std::string::npos; p = lower.find(term, p + term.size())) {
          if (n == 0) at = p;
          ++n;
        }
        it = seen.emplace(term, std::make_pair(n, at)).first;
      }
      count += it->second.first;
      // The preview is placed at the first term in query order that occurs, even if a later term
      // stands earlier on the page.
      if (!first && it->second.first > 0) first = it->second.second;
    }
    if (count == 0) continue;
    const std::string& text = page.text;
    std::size_t start = *first;
    // Steps back up to 41 characters, passing over continuation bytes so that start doesn't fall
    // inside a UTF-8 character. In ASCII text a match at byte 100 gives a start of 59.
    for (int back = 0; back < 41 && start > 0; ++back) {
      --start;
      while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    }
    std::size_t end = std::min(*first + 220, text.size());
    if (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) end = text.size();
    std::string preview = "…" + std::string(qy::text::trim(std::string_view(text).substr(start, end - start))) + "…";
    std::string title = !page.title.empty() ? page.title
                                            : source_title + " / " + (page.path.empty() ? "root" : page.path);
    std::string url = page.path.empty() ? "/tile/" + source : "/tile/" + source + "/" + page.path;
    nlohmann::json hit = nlohmann::json::object();
    hit["title"] = title;
    hit["preview"] = preview;
    hit["url"] = url;
    hit["score"] = static_cast<double>(count) / static_cast<double>(terms.size());
    hit["source"] = source;
    hit["mode"] = "html";
    hit["path"] = page.path;
    hit["hits"] = count;
    hits.push_back(std::move(hit));
  }
  return hits;
}

// Works byte by byte, so é in UTF-8 becomes %C3%A9. The percent sign is kept, which leaves
// existing escapes as they are; ? and # are escaped, so a path can't start a query or fragment.
std::string url_path_escape(std::string_view path) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                kKeep.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<tile_mount::TileResponse, std::string> fetch_builtin(const std::string& route,
                                                                   const std::string& tail,
                                                                   std::uint64_t page_timeout_ms) {
  std::string target = route;
  if (!tail.empty()) {
    while (!target.empty() && target.back() == '/') target.pop_back();
    target += "/" + tail;
  }
  std::string url = self_base() + url_path_escape(target);
  std::uint64_t own = env_usize("JOLV_OMNISEARCH_BUILTIN_TIMEOUT_MS", 1500);
  // The tighter limit wins: with the defaults of 1500 here and 1800 in fetch_page, that is 1500
  // ms.
  auto limit = std::chrono::milliseconds(std::min(own, page_timeout_ms));
  qy::http::ClientRequest req;
  req.url = url;
  req.timeout = limit;
  req.connect_timeout = limit;
  req.max_body_length = kSelfReplyCap;
  req.max_declared_length = kSelfReplyCap;
  auto r = qy::http::Client().send(req);
  if (!r) {
    // Worded as a plain time-out only when the page's own limit was the one in force; otherwise
    // the client's message is passed on.
    if (r.error().kind == qy::http::ClientErrorKind::timeout && page_timeout_ms <= own)
      return std::unexpected("builtin " + target + ": timed out");
    return std::unexpected("self " + url + ": " + r.error().message);
  }
  tile_mount::TileResponse res;
  res.status = static_cast<std::uint16_t>(r->status);
  auto ct = r->header("content-type");
  res.content_type = ct && qy::text::visible_ascii(*ct) ? std::string(*ct) : "text/html; charset=utf-8";
  // Replaces invalid UTF-8 early, since previews cut from this text end up in JSON, and nlohmann's
  // dump throws on invalid UTF-8 by default.
  res.body = qy::text::utf8_lossy(r->body);
  return res;
}

std::expected<tile_mount::TileResponse, std::string> fetch_page(const std::string& mount, const std::string& tail,
                                                                const Table& table) {
  const auto* m = table->find(mount);
  if (!m) return std::unexpected("no mount '" + mount + "'");
  if (m->error) return std::unexpected(*m->error);
  std::uint64_t t = env_usize("JOLV_OMNISEARCH_FETCH_TIMEOUT_MS", 1800);
  std::string where = mount + "/" + tail;
  tile_mount::TileResponse res;
  // Builtin mounts have to branch off here, because call_bounded doesn't take them.
  if (const auto* b = std::get_if<tile_mount::BuiltinProvider>(&m->doc.provider.v)) {
    auto r = fetch_builtin(b->route, tail, t);
    if (!r) return std::unexpected(r.error());
    res = std::move(*r);
  } else {
    auto r = call_bounded(table, mount, tile_mount::TileRequest::make(mount, "GET", tail, {}, std::nullopt),
                          std::chrono::milliseconds(t));
    switch (r.end) {
      case CallResult::End::timed_out:
        return std::unexpected(where + ": timed out after " + std::to_string(t) + " ms");
      case CallResult::End::refused:
        return std::unexpected(where + ": " + r.error);
      case CallResult::End::failed:
        return std::unexpected(r.error);
      case CallResult::End::answered:
        res = std::move(r.response);
    }
  }
  if (res.status != 200) return std::unexpected(where + ": HTTP " + std::to_string(res.status));
  if (res.body_base64) return std::unexpected(where + ": binary body");
  return res;
}

// A failed index page ends the search with that one error, while a further page that fails is
// noted and the rest go on.
FallbackResult html_fallback(const std::string& mount, const std::string& source_title, std::string_view query,
                             std::uint64_t max_pages, std::uint64_t per_source, const Table& table) {
  FallbackResult out;
  auto index = fetch_page(mount, "", table);
  if (!index) {
    out.failures.push_back(index.error());
    return out;
  }
  std::vector<Page> pages;
  pages.push_back({"", html_title(index->body).value_or(source_title), html_text(index->body)});
  std::vector<std::string> tails;
  if (qy::text::ascii_lower(index->content_type).find("html") != std::string::npos) {
    std::set<std::string> seen;
    for (const auto& link : extract_links(index->body)) {
      // The index sits at the mount's root, hence the empty base. seen drops repeats and leaves
      // the links in order of first appearance.
      auto tail = normalize_link(mount, "", link);
      if (tail && seen.insert(*tail).second) tails.push_back(std::move(*tail));
    }
  }
  // The index page uses one of max_pages, so 3 leaves room for 2 links. The test for 0 keeps the
  // unsigned subtraction from wrapping. A link that fails or isn't HTML still uses up its place.
  std::size_t places = max_pages > 0 ? static_cast<std::size_t>(max_pages - 1) : 0;
  for (std::size_t i = 0; i < tails.size() && i < places; ++i) {
    auto page = fetch_page(mount, tails[i], table);
    if (!page) {
      out.failures.push_back(page.error());
      continue;
    }
    if (qy::text::ascii_lower(page->content_type).find("html") == std::string::npos) continue;
    pages.push_back({tails[i], html_title(page->body).value_or(mount + "/" + tails[i]), html_text(page->body)});
  }
  out.pages = pages.size();
  out.hits = search_text_in_pages(mount, source_title, pages, query);
  sort_by_score(out.hits);
  keep_and_rank(out.hits, per_source);
  return out;
}

}  // namespace quillory::omnisearch
