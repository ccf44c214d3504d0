/*
 * Turns a query string into terms, tests pastes against them and builds the hit records. search
 * and search_index differ in where the pastes come from; both hand them newest first to one
 * Scanner, which tries the metadata before it spends body budget on a file. The caller owns the
 * BodyScan, and its counter and truncated flag are updated while the scan runs. search_index works
 * on a ScanView, and view_for keeps up to four of these behind a mutex, so a repeated search of
 * one snapshot skips the lower-casing. read_body_prefix, at the end, supplies the body text.
 */
#include "server/search/search_core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/model/spool.hpp"
#include "server/model/stored.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"

namespace quillory::search_core {

nlohmann::json to_json(const SearchResult& r) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["description"] = r.description ? nlohmann::json(*r.description) : nlohmann::json(nullptr);
  j["keywords"] = r.keywords;
  j["match_type"] = r.match_type;
  j["excerpt"] = r.excerpt;
  j["url"] = r.url;
  j["timestamp"] = r.timestamp;
  j["size"] = r.size;
  if (r.source) j["source"] = *r.source;
  if (r.file_path) j["file_path"] = *r.file_path;
  return j;
}

// The comparison is exact, so "ALL" in capitals also ends up as Phrase. For the three modes,
// parse_mode(mode_name(m)) gives m back.
MatchMode parse_mode(std::string_view s) {
  if (s == "all") return MatchMode::All;
  if (s == "any") return MatchMode::Any;
  return MatchMode::Phrase;
}
std::string_view mode_name(MatchMode m) {
  switch (m) {
    case MatchMode::All: return "all";
    case MatchMode::Any: return "any";
    default: return "phrase";
  }
}
MatchScope parse_scope(std::string_view s) {
  if (s == "metadata") return MatchScope::Metadata;
  if (s == "content") return MatchScope::Content;
  return MatchScope::All;
}
std::string_view scope_name(MatchScope s) {
  switch (s) {
    case MatchScope::Metadata: return "metadata";
    case MatchScope::Content: return "content";
    default: return "all";
  }
}

// "Foo, bar|baz" gives foo, bar and baz: the comma closes the first piece, the space after it
// closes an empty one that flush drops, "|" closes bar, and the flush after the loop takes baz.
std::vector<std::string> query_terms(std::string_view q) {
  const std::string lowered = qy::text::to_lower(q);
  std::vector<std::string> terms;
  std::string_view text = lowered;
  std::size_t pos = 0, start = 0;
  auto flush = [&](std::size_t end) {
    std::string_view piece = qy::text::trim(text.substr(start, end - start));
    if (!piece.empty()) terms.push_back(qy::text::to_lower(piece));
  };
  while (pos < text.size()) {
    // next_code_point moves pos past the character, so its start is kept here: the piece ends
    // before the separator and the next one begins after it.
    const std::size_t at = pos;
    const char32_t cp = qy::text::next_code_point(text, pos);
    if (cp == ',' || cp == ';' || cp == '|' || qy::text::is_unicode_space(cp)) {
      flush(at);
      start = pos;
    }
  }
  flush(text.size());
  return terms;
}

bool terms_match(std::string_view text, const std::vector<std::string>& terms, MatchMode mode) {
  // Needed for All: all_of over no terms is true, and an empty query would then match every text.
  if (terms.empty()) return false;
  switch (mode) {
    case MatchMode::Phrase: {
      if (terms.size() == 1) return text.find(terms[0]) != std::string_view::npos;
      // The terms are joined with single spaces whatever separated them in the query, so "foo,bar"
      // finds "foo bar" but not "foo" and "bar" with a line feed or two spaces between them.
      return text.find(qy::text::join(terms, " ")) != std::string_view::npos;
    }
    case MatchMode::All:
      return std::all_of(terms.begin(), terms.end(),
                         [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
    case MatchMode::Any:
      return std::any_of(terms.begin(), terms.end(),
                         [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
  }
  return false;
}

namespace {

// Byte offsets of every character of valid (or lossily read) UTF-8 text,
// plus the end offset.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts.push_back(pos);
    qy::text::next_code_point(text, pos);
  }
  // The closing entry lets a cut at the very end be looked up like the others: "aé" gives 0, 1, 3,
  // which is two characters and the end of the text.
  starts.push_back(text.size());
  return starts;
}

std::string first_chars(std::string_view text, const std::vector<std::size_t>& starts, std::size_t n) {
  const std::size_t chars = starts.size() - 1;
  return std::string(text.substr(0, starts[std::min(n, chars)]));
}

}  // namespace

std::string best_excerpt(std::string_view text, const std::vector<std::string>& terms, std::size_t radius) {
  const std::vector<std::size_t> starts = char_starts(text);
  const std::size_t chars = starts.size() - 1;
  if (terms.empty()) return first_chars(text, starts, 2 * radius);

  // The lower-cased copy maps every character back to where its lower-case
  // form begins, whatever the case mapping did to byte lengths.
  std::vector<std::size_t> low_start;
  const std::string low = qy::text::to_lower_mapped(text, low_start);
  // The lookups below index starts with positions found in low_start, so both must count the same
  // characters. If they disagree, the opening of the text is returned instead of a cut at a wrong
  // place.
  if (low_start.size() != chars + 1) return first_chars(text, starts, 2 * radius);

  std::size_t best = std::string::npos, best_len = 0;
  for (const auto& t : terms) {
    if (t.empty()) continue;
    const std::size_t at = low.find(t);
    // Strictly less, so when two terms begin at the same byte the one earlier in the query sets
    // the match length.
    if (at != std::string::npos && at < best) {
      best = at;
      best_len = t.size();
    }
  }
  if (best == std::string::npos) return first_chars(text, starts, 2 * radius);

  // The character holding the match's first byte, and the one after the
  // character holding its last byte.
  auto char_of = [&](std::size_t byte) {
    // upper_bound finds the first character that begins after the byte, and the one before it
    // holds the byte. With low_start 0, 2, 3, byte 1 gives index 1, less one is character 0. This
    // needs low_start in ascending order.
    return static_cast<std::size_t>(std::upper_bound(low_start.begin(), low_start.end(), byte) -
                                    low_start.begin()) - 1;
  };
  const std::size_t before = char_of(best);
  const std::size_t match_end = std::min(chars, char_of(best + best_len - 1) + 1);
  const std::size_t m = match_end - before;
  const std::size_t start = before > radius ? before - radius : 0;
  const std::size_t end = std::min(chars, start + m + radius);

  std::string out;
  if (before > radius) out += "\u2026";
  out.append(text.substr(starts[start], starts[end] - starts[start]));
  if (end < chars) out += "\u2026";
  return out;
}

namespace {

// A borrowed view of one paste for the length of a visit call. The strings behind it must outlive
// that call; make copies what a hit keeps. description and keywords are dereferenced unchecked and
// must not be null.
struct DocView {
  std::string_view id;
  std::string_view title;
  const std::optional<std::string>* description;
  const std::vector<std::string>* keywords;
  std::string_view timestamp;
  std::uint64_t size;
  const std::string* meta_lower = nullptr;  // worked out already, when set
  const model::PasteIndex* record = nullptr;  // the index line whose file is read, when known
};

// "{title} {description} {keywords joined}", lower-cased.
std::string metadata_lower(std::string_view title, const std::optional<std::string>& description,
                           const std::vector<std::string>& keywords) {
  std::string meta(title);
  // Both separators are added even without a description, so title "foo" with keyword "bar"
  // becomes "foo", two spaces, "bar", and the phrase "foo bar" does not match across them.
  meta.push_back(' ');
  if (description) meta.append(*description);
  meta.push_back(' ');
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    if (i) meta.push_back(' ');
    meta.append(keywords[i]);
  }
  return qy::text::to_lower(meta);
}

// Holds the state of one scan: the terms, the hits so far and the number wanted. It keeps
// references to the caller's BodyScan and SearchQuery, so both must outlive it. A limit of 0 is
// treated as 1.
class Scanner {
 public:
  Scanner(BodyScan& scan, const SearchQuery& q, std::vector<std::string> terms)
      : scan_(scan), q_(q), terms_(std::move(terms)), wanted_(q.limit == 0 ? 1 : q.limit) {}

  bool done() const { return hits.size() >= wanted_; }

  // Adds at most one hit per paste. A metadata match returns before the body is considered, so it
  // costs no budget and has an empty excerpt. path_of is called only once a body is really to be
  // read, which spares the path lookup for the other pastes.
  template <class PathFn>
  void visit(const DocView& d, PathFn&& path_of) {
    if (q_.scope != MatchScope::Content &&
        terms_match(d.meta_lower ? *d.meta_lower : metadata_lower(d.title, *d.description, *d.keywords), terms_,
                    q_.mode)) {
      hits.push_back(make(d, "metadata", "", d.size));
      return;
    }
    if (q_.scope == MatchScope::Metadata) return;
    if (scan_.scanned >= scan_.max_scan) {
      // Only this paste is given up, not the scan: older pastes can still match by metadata, which
      // needs no body.
      scan_.truncated = true;
      return;
    }
    // Counted before the path is known, so a paste without a usable path or with an unreadable
    // file uses up budget too.
    ++scan_.scanned;
    const std::optional<std::string> path = path_of();
    if (!path) return;
    const std::optional<std::string> body = search::read_body_prefix(*path, scan_.max_bytes);
    if (!body) return;
    // The paste's text as its kind's reader gives it (a text of another
    // layout: all after its header): neither the header above it nor the
    // annotation section intake stores after it is matched or quoted.
    // Folded as the query is.
    const std::string text =
        handlers::stored_kind(std::string_view(*body).substr(0, 64 * 1024), d.id, d.record) == handlers::StoredKind::text
            ? handlers::paste_body(handlers::cut_sheaf_section(*body).content)
            : handlers::stored_content_of(*body, d.id, d.record);
    if (!terms_match(qy::text::to_lower(text), terms_, q_.mode)) return;
    // The match was made on a lower-cased copy, but the excerpt is cut from text itself and so
    // keeps the original letters. The body's length stands in when the recorded size is 0.
    hits.push_back(make(d, "content", best_excerpt(text, terms_, 80), d.size ? d.size : body->size()));
  }

  std::vector<SearchResult> hits;

 private:
  static SearchResult make(const DocView& d, const char* type, std::string excerpt, std::uint64_t size) {
    SearchResult r;
    r.id = std::string(d.id);
    r.title = std::string(d.title);
    r.description = *d.description;
    r.keywords = *d.keywords;
    r.match_type = type;
    r.excerpt = std::move(excerpt);
    r.url = "/paste/" + r.id;
    r.timestamp = std::string(d.timestamp);
    r.size = size;
    r.source = "paste";
    return r;
  }

  BodyScan& scan_;
  const SearchQuery& q_;
  std::vector<std::string> terms_;
  std::uint64_t wanted_;
};

}  // namespace

std::vector<SearchResult> search(std::span<const Doc> docs, BodyScan& scan, const SearchQuery& query) {
  std::vector<std::string> terms = query_terms(query.q);
  if (terms.empty()) return {};
  Scanner s(scan, query, std::move(terms));
  for (auto it = docs.rbegin(); it != docs.rend() && !s.done(); ++it) {
    const Doc& d = *it;
    s.visit(DocView{d.id, d.title, &d.description, &d.keywords, d.timestamp, d.size},
            [&]() -> std::optional<std::string> {
              auto p = scan.paths.find(d.id);
              // A paste missing from scan.paths can still be found by its metadata; only its body
              // is out of reach.
              if (p == scan.paths.end()) return std::nullopt;
              return p->second;
            });
  }
  return std::move(s.hits);
}

namespace {

// What the scan needs of one snapshot, worked out once: the records newest
// first, their lower-cased metadata, and for each the position of the last
// line of its id (whose path stands for every line of that id).
struct ScanView {
  // Keeps the snapshot alive for as long as the view: records holds plain pointers into it.
  std::shared_ptr<const handlers::IndexSnapshot> snapshot;
  std::vector<const model::PasteIndex*> records;  // file order
  std::vector<std::string> meta_lower;
  // Parallel to records, like meta_lower. For ids a, b, a it holds 2, 1, 2.
  std::vector<std::uint32_t> last_of;
};

std::shared_ptr<const ScanView> make_view(const std::shared_ptr<const handlers::IndexSnapshot>& snap) {
  auto v = std::make_shared<ScanView>();
  v->snapshot = snap;
  v->records.reserve(snap->size());
  snap->for_each([&](const model::PasteIndex& r) { v->records.push_back(&r); });
  v->meta_lower.reserve(v->records.size());
  v->last_of.resize(v->records.size());
  // The keys are views of the ids inside the records, so the map copies no strings; it is dropped
  // before the snapshot can go.
  std::unordered_map<std::string_view, std::uint32_t> last;
  last.reserve(v->records.size());
  for (std::uint32_t i = 0; i < v->records.size(); ++i) {
    const model::PasteIndex& r = *v->records[i];
    v->meta_lower.push_back(metadata_lower(r.title, r.description, r.keywords));
    last[r.id] = i;
  }
  // A second pass is needed because the last position of an id is known only after all records
  // have been seen.
  for (std::uint32_t i = 0; i < v->records.size(); ++i) v->last_of[i] = last[v->records[i]->id];
  return v;
}

// The views of the last few snapshots searched (one per spool in practice).
std::shared_ptr<const ScanView> view_for(const std::shared_ptr<const handlers::IndexSnapshot>& snap) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<const ScanView>> kept;
  {
    std::lock_guard lock(mu);
    for (const auto& v : kept)
      if (v->snapshot == snap) return v;
  }
  // Built without the lock, so searches of other snapshots need not wait. Two threads missing at
  // once may both build a view of the same snapshot; either one gives the same results.
  auto fresh = make_view(snap);
  std::lock_guard lock(mu);
  kept.insert(kept.begin(), fresh);
  // The oldest insertion goes first, however recently it was used. A search still working on a
  // dropped view holds its own shared pointer.
  if (kept.size() > 4) kept.pop_back();
  return fresh;
}

}  // namespace

std::vector<SearchResult> search_index(const std::shared_ptr<const handlers::IndexSnapshot>& index,
                                       const std::string& spool, BodyScan& scan, const SearchQuery& query) {
  std::vector<std::string> terms = query_terms(query.q);
  if (terms.empty()) return {};
  const auto view = view_for(index);
  Scanner s(scan, query, std::move(terms));
  // Counts down from the last record; the test comes before the decrement takes effect, so with
  // three records i is 2, 1, 0 and an empty view never enters the loop.
  for (std::size_t i = view->records.size(); i-- > 0 && !s.done();) {
    const model::PasteIndex& r = *view->records[i];
    // Title, description and keywords come from the line being visited, but the body file is that
    // of the last line with the same id.
    const model::PasteIndex& last = *view->records[view->last_of[i]];
    s.visit(DocView{r.id, r.title, &r.description, &r.keywords, r.timestamp, r.size, &view->meta_lower[i], &last},
            [&]() -> std::optional<std::string> {
              if (!model::valid_paste_id(r.id)) return std::nullopt;
              return model::path_inside_spool(spool, last.uucp_path);
            });
  }
  return std::move(s.hits);
}

}  // namespace quillory::search_core

namespace quillory::search {

std::optional<std::string> read_body_prefix(const std::string& path, std::uint64_t max_bytes) {
  // open would take the path only up to the first NUL and could open a different file from the one
  // named.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // Non-blocking so that a FIFO in the spool cannot hold the thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file tested is the one read even if the
  // name is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string buf;
  // A 10-byte file asks for 11 bytes: the first read gives 10 and the next gives 0, which ends the
  // loop. A 20,000-byte file with max_bytes 16,384 asks for 16,384.
  const std::uint64_t want = std::min<std::uint64_t>(max_bytes, static_cast<std::uint64_t>(st.st_size) + 1);
  buf.resize(static_cast<std::size_t>(want));
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  // The limit can fall inside a character, whose cut-off bytes are then replaced like other
  // invalid UTF-8.
  return qy::text::utf8_lossy(buf);
}

}  // namespace quillory::search
