#include "server/reading/similar.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "lib/http/whole_number.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/core/client_gone.hpp"
#include "server/model/index.hpp"
#include "server/model/ngrams.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/redact.hpp"
#include "server/model/spool.hpp"
#include "server/reading/threads.hpp"
#include "server/reading/word_lists.hpp"

namespace quillory::handlers {

namespace {

using qy::text::char_count;
using qy::text::is_alphanumeric;
using qy::text::to_lower;

// An excerpt of about 2 x radius characters around the first place where
// term occurs (found case-insensitively), with "…" where text was left out.
std::string excerpt_around(std::string_view text, std::string_view term, std::size_t radius) {
  std::vector<std::size_t> byte_at;  // byte offset of each character, plus the end
  {
    std::size_t pos = 0;
    while (pos < text.size()) {
      byte_at.push_back(pos);
      qy::text::next_code_point(text, pos);
    }
    byte_at.push_back(text.size());
  }
  const std::size_t total = byte_at.size() - 1;
  auto slice = [&](std::size_t from, std::size_t to) {
    return std::string(text.substr(byte_at[from], byte_at[to] - byte_at[from]));
  };

  std::vector<std::size_t> lower_at;
  std::string lower = qy::text::to_lower_mapped(text, lower_at);
  std::size_t hit = lower.find(to_lower(term));
  if (hit == std::string::npos) return slice(0, std::min(total, 2 * radius));

  // The character of the original text whose lower-cased form holds the hit.
  auto it = std::upper_bound(lower_at.begin(), lower_at.end(), hit);
  const std::size_t before = static_cast<std::size_t>(it - lower_at.begin()) - 1;
  const std::size_t m = char_count(term);
  const std::size_t start = before > radius ? before - radius : 0;
  const std::size_t end = std::min(total, start + m + radius);
  std::string out = before > radius ? "\xE2\x80\xA6" : "";
  out += slice(start, end);
  if (end < total) out += "\xE2\x80\xA6";
  return out;
}

using qy::text::join;

// Words, n-grams and excerpts are taken from the first 64 KiB of a paste's
// content, for the source paste and every candidate alike: a large paste
// costs no more than that to score or show.
constexpr std::size_t kContentWindow = 64 * 1024;

// That prefix of an index record's content: its own file, else
// "{spool}/{id}.txt".
std::optional<std::string> head_of(const std::string& spool, const model::PasteIndex& e) {
  if (auto path = model::path_inside_spool(spool, e.uucp_path))
    if (auto c = read_paste_content_prefix(*path, kContentWindow)) return std::move(c->text);
  if (!model::valid_paste_id(e.id)) return std::nullopt;
  if (auto c = read_paste_content_prefix(fmt::format("{}/{}.txt", spool, e.id), kContentWindow))
    return std::move(c->text);
  return std::nullopt;
}

// What the score reads of every record, kept beside the index view and
// brought up to date with appends (a re-read of the whole index rebuilds
// it): posting lists from lower-cased keywords, from the words of title,
// description and keywords, from n-gram phrases (with the record's first
// count) and from the words of the content, so a request adds up the
// postings of the source's own words instead of reading every paste.
// Content words are taken from the first 64 KiB of each paste and matched
// whole. A build stopped part way (its client left) goes on from where it
// stopped at the next update. Every word and phrase is kept once
// (interned); the lists hold record positions in flat arrays.
class SimilarIndex {
 public:
  std::mutex mu;

  // False when stop answered true before the lists reached the snapshot.
  bool update(const std::string& spool, const std::shared_ptr<const IndexSnapshot>& snap,
              const std::function<bool()>& stop = {}) {
    if (snap == snap_ && done_ == recs_.size()) return true;
    if (snap != snap_) start(snap);
    const bool bulk = recs_.size() - done_ > 64;
    for (auto* lists : {&keywords_, &terms_, &ngrams_, &content_}) lists->bulk(bulk);
    bool whole = true;
    for (; done_ < recs_.size(); ++done_) {
      if (stop && done_ % 64 == 0 && stop()) {
        whole = false;
        break;
      }
      add(spool, static_cast<std::uint32_t>(done_));
    }
    for (auto* lists : {&keywords_, &terms_, &ngrams_, &content_}) lists->bulk(false);
    if (bulk && whole) words_.shrink_to_fit();
    return whole;
  }

  const std::vector<const model::PasteIndex*>& records() const { return recs_; }

  // Scores of every position (0 where nothing is shared); every part is a
  // whole number.
  std::vector<std::uint32_t> scores(const std::vector<std::string>& terms, const std::vector<std::string>& keywords,
                             const model::Ngrams& ngrams) const {
    std::vector<std::uint32_t> score(recs_.size(), 0);
    for (const auto& k : keywords)
      keywords_.for_each(words_.find(to_lower(k)), [&](std::uint32_t pos) { score[pos] += 3; });
    for (const auto& t : terms) terms_.for_each(words_.find(t), [&](std::uint32_t pos) { score[pos] += 2; });
    std::map<std::string_view, std::uint64_t> mine;
    for (const auto& [phrase, count] : ngrams) mine[phrase] = count;
    for (const auto& [phrase, count] : mine)
      ngrams_.for_each(words_.find(phrase), [&](std::uint32_t v) {
        score[v >> 2] += static_cast<std::uint32_t>(std::min<std::uint64_t>(count, v & 3));
      });
    std::vector<std::uint8_t> part(recs_.size(), 0);
    for (std::size_t i = 0; i < terms.size() && i < 120; ++i)
      content_.for_each(words_.find(terms[i]), [&](std::uint32_t pos) {
        if (part[pos] < 25) ++part[pos];
      });
    for (std::size_t i = 0; i < score.size(); ++i) score[i] += part[i];
    return score;
  }

 private:
  void add(const std::string& spool, std::uint32_t pos) {
    const model::PasteIndex& e = *recs_[pos];
    std::vector<std::uint32_t> nos;
    auto once = [&](PostingLists& lists) {
      std::sort(nos.begin(), nos.end());
      nos.erase(std::unique(nos.begin(), nos.end()), nos.end());
      for (auto no : nos) lists.add(no, pos);
      nos.clear();
    };
    for (const auto& k : e.keywords) nos.push_back(words_.intern(to_lower(k)));
    once(keywords_);
    for (const auto& t : similarity_terms(fmt::format("{} {} {}", e.title, e.description.value_or(""), join(e.keywords, " "))))
      nos.push_back(words_.intern(t));
    once(terms_);
    // A phrase counts with its first count, capped at 3 (what the score
    // reads of it), kept in the two low bits beside the position.
    if (pos < (1u << 30)) {
      std::unordered_set<std::string_view> seen;
      for (const auto& [phrase, count] : e.ngrams)
        if (seen.insert(phrase).second)
          ngrams_.add(words_.intern(phrase), pos << 2 | static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 3)));
    }
    if (auto head = head_of(spool, e)) {
      for (const auto& t : similarity_terms(*head)) nos.push_back(words_.intern(t));
      once(content_);
    }
  }

  // Takes the records of snap; what was built for the snapshot before is
  // kept when snap only adds records after it.
  void start(const std::shared_ptr<const IndexSnapshot>& snap) {
    const bool extends = snap_ && snap->lineage() == snap_->lineage() && !had_tail_ &&
                         snap->size() == snap->stable_size() && snap->stable_size() >= done_;
    if (!extends) {
      done_ = 0;
      words_.clear();
      keywords_.clear();
      terms_.clear();
      ngrams_.clear();
      content_.clear();
    }
    recs_.clear();
    recs_.reserve(snap->size());
    snap->for_each([&](const model::PasteIndex& r) { recs_.push_back(&r); });
    had_tail_ = snap->size() != snap->stable_size();
    snap_ = snap;
  }

  std::shared_ptr<const IndexSnapshot> snap_;
  bool had_tail_ = false;
  std::size_t done_ = 0;
  std::vector<const model::PasteIndex*> recs_;
  WordTable words_;
  PostingLists keywords_, terms_, ngrams_, content_;
};

SimilarIndex& similar_index(const std::string& spool) {
  static std::mutex mu;
  static auto* all = new std::map<std::string, std::unique_ptr<SimilarIndex>>();  // lives to the end
  std::lock_guard lock(mu);
  auto& slot = (*all)[spool];
  if (!slot) slot = std::make_unique<SimilarIndex>();
  return *slot;
}

}  // namespace

std::vector<std::string> similarity_terms(std::string_view text) {
  std::string lower = to_lower(text);
  std::vector<std::string> terms;
  std::size_t pos = 0, start = 0;
  auto flush = [&](std::size_t end) {
    if (end - start > 3) terms.emplace_back(lower.substr(start, end - start));
  };
  while (pos < lower.size()) {
    std::size_t here = pos;
    char32_t cp = qy::text::next_code_point(lower, pos);
    if (!is_alphanumeric(cp)) {
      flush(here);
      start = pos;
    }
  }
  flush(lower.size());
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

double similarity_score(const std::vector<std::string>& terms,
                        const std::vector<std::string>& keywords, const model::Ngrams& ngrams,
                        const model::PasteIndex& candidate,
                        const std::optional<std::string>& content) {
  double score = 0;

  std::vector<std::string> theirs;
  theirs.reserve(candidate.keywords.size());
  for (const auto& k : candidate.keywords) theirs.push_back(to_lower(k));
  for (const auto& k : keywords)
    if (std::find(theirs.begin(), theirs.end(), to_lower(k)) != theirs.end()) score += 3;

  if (!terms.empty()) {
    auto their_terms =
        similarity_terms(fmt::format("{} {} {}", candidate.title, candidate.description.value_or(""),
                                     join(candidate.keywords, " ")));
    for (const auto& t : terms)
      if (std::binary_search(their_terms.begin(), their_terms.end(), t)) score += 2;
  }

  if (!candidate.ngrams.empty()) {
    std::map<std::string_view, std::uint64_t> mine;
    for (const auto& [phrase, count] : ngrams) mine[phrase] = count;
    for (const auto& [phrase, count] : mine) {
      for (const auto& [p2, c2] : candidate.ngrams) {
        if (p2 != phrase) continue;
        score += static_cast<double>(std::min<std::uint64_t>(std::min(count, c2), 3));
        break;
      }
    }
  }

  if (content) {
    std::string lower = to_lower(*content);
    int part = 0;
    for (std::size_t i = 0; i < terms.size() && i < 120 && part < 25; ++i)
      if (lower.find(terms[i]) != std::string::npos) ++part;
    score += part;
  }
  return score;
}

std::string write_similar_result(const SimilarResult& r) {
  std::string out;
  qy::json::Writer w(out);
  w.begin_object();
  w.key("description");
  if (r.description) w.string(*r.description);
  else w.null();
  w.key("excerpt");
  w.string(r.excerpt);
  if (r.file_path) {
    w.key("file_path");
    w.string(*r.file_path);
  }
  w.key("id");
  w.string(r.id);
  w.key("keywords");
  w.begin_array();
  for (const auto& k : r.keywords) w.string(k);
  w.end_array();
  w.key("match_type");
  w.string(r.match_type);
  w.key("score");
  w.f64(r.score);
  w.key("size");
  w.u64(r.size);
  if (r.source) {
    w.key("source");
    w.string(*r.source);
  }
  w.key("timestamp");
  w.string(r.timestamp);
  w.key("title");
  w.string(r.title);
  w.key("url");
  w.string(r.url);
  w.end_object();
  return out;
}

void build_similar_lists(const std::string& spool, const std::shared_ptr<const IndexSnapshot>& snap) {
  SimilarIndex& index = similar_index(spool);
  std::lock_guard lock(index.mu);
  index.update(spool, snap);
}

qy::http::Response similar_pastes(qy::http::Request& req) {
  const std::string spool = spool_dir();
  const std::string id(req.param("id").value_or(""));
  auto asked = qy::http::query_whole(req, "limit");
  if (!asked) return asked.error();
  const std::uint64_t limit = std::min<std::uint64_t>(asked->value_or(10), 50);

  auto snap = shared_index(spool);
  const model::PasteIndex* target = snap->find(id);
  if (!target) {
    std::string body = "{\"error\":";
    qy::json::append_quoted(body, fmt::format("Paste {} not found", id));
    body += '}';
    return qy::http::Response::json(404, std::move(body));
  }

  const std::string target_body = head_of(spool, *target).value_or("");
  const auto terms = similarity_terms(
      fmt::format("{} {} {}", target->title, target->description.value_or(""), target_body));
  const auto ngrams = tagging::extract_ngrams(target_body, 3, 20);

  struct Kept {
    const model::PasteIndex* entry;
    double score;
  };
  std::vector<Kept> kept;
  SimilarIndex& index = similar_index(spool);
  {
    std::lock_guard lock(index.mu);
    // A client that left stops the build; the next request goes on with it.
    if (!index.update(spool, snap, [&req] { return req.peer_gone(); })) return core::client_gone();
    const auto scores = index.scores(terms, target->keywords, ngrams);
    const auto& recs = index.records();
    for (std::size_t i = 0; i < recs.size(); ++i)
      if (scores[i] > 0 && recs[i]->id != id) kept.push_back({recs[i], static_cast<double>(scores[i])});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.entry->timestamp > b.entry->timestamp;
  });
  if (kept.size() > limit) kept.resize(limit);

  std::string body = "{\"results\":[";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const model::PasteIndex& e = *kept[i].entry;
    SimilarResult r;
    r.id = e.id;
    r.title = e.title;
    r.description = e.description;
    r.keywords = e.keywords;
    r.match_type = "similarity";
    r.url = "/paste/" + e.id;
    r.timestamp = e.timestamp;
    r.size = e.size;
    r.score = kept[i].score;
    r.source = "paste";
    // Excerpts only for the results sent; the text shown is scrubbed.
    if (req.peer_gone()) return core::client_gone();
    if (auto content = head_of(spool, e)) {
      std::string meta = to_lower(
          fmt::format("{} {} {}", e.title, e.description.value_or(""), join(e.keywords, " ")));
      std::string matched = terms.empty() ? "" : terms.front();
      for (const auto& t : terms)
        if (meta.find(t) != std::string::npos) {
          matched = t;
          break;
        }
      r.excerpt = excerpt_around(redact::scrub(*content), matched, 80);
    }
    if (i) body += ',';
    body += write_similar_result(r);
  }
  body += "],\"source_id\":";
  qy::json::append_quoted(body, id);
  body += fmt::format(",\"total\":{}}}", kept.size());
  return qy::http::Response::json(200, std::move(body));
}

}  // namespace quillory::handlers
