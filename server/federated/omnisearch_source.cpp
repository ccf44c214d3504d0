/*
 * Produces one mount's share of a search. search_source looks the mount up, stops early when it is
 * unknown or needs a session the caller lacks, then asks the mount's own search API. A usable JSON
 * answer becomes hits in normalize_api_results; otherwise the mount's pages are searched through
 * html_fallback. The mode field tells which road was taken.
 */
#include "server/federated/omnisearch_source.hpp"

#include <chrono>

#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "server/federated/omnisearch_calls.hpp"
#include "server/federated/omnisearch_options.hpp"
#include "server/tiles/mount_table.hpp"

namespace quillory::omnisearch {

namespace {

// A missing key, a value of another type and an empty string all give false, so after a true the
// caller may read the value as a string unchecked.
bool non_empty_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The share of terms found anywhere in title or preview, as substrings. Terms are compared as
// given, so they must already be lower-case. With terms "red" and "fox" and the title "Red hat"
// one of two is found: 0.5. The early return for no terms also keeps the division from dividing by
// zero.
double term_share(const std::vector<std::string>& terms, const std::string& title, const std::string& preview) {
  if (terms.empty()) return 0;
  std::string hay = qy::text::ascii_lower(title + " " + preview);
  std::size_t found = 0;
  for (const auto& t : terms)
    if (hay.find(t) != std::string::npos) ++found;
  return static_cast<double>(found) / static_cast<double>(terms.size());
}

}  // namespace

// Accepts a bare array or an object with a "results" array. Nothing returned means the answer has
// no such list and sends search_source on to the pages; an empty vector is a real answer without
// hits and ends the search of this mount.
std::optional<std::vector<nlohmann::json>> normalize_api_results(const std::string& source,
                                                                 const std::string& source_title,
                                                                 const nlohmann::json& answer,
                                                                 std::string_view query, std::uint64_t per_source) {
  const nlohmann::json* items = nullptr;
  if (answer.is_object()) {
    auto it = answer.find("results");
    if (it != answer.end() && it->is_array()) items = &*it;
  } else if (answer.is_array()) {
    items = &answer;
  }
  if (!items) return std::nullopt;
  auto terms = query_terms(query);
  std::string own = "/tile/" + source;
  std::vector<nlohmann::json> hits;
  for (const auto& item : *items) {
    // The limit counts accepted hits, so items skipped below do not use it up.
    if (hits.size() >= per_source) break;  // later hits would be cut anyway
    if (item.is_string()) {
      const auto& text = item.get_ref<const std::string&>();
      std::string lower = qy::text::ascii_lower(text);
      // A plain string is kept when at least one term occurs in it. With no terms the flag stays
      // false and every string item is dropped.
      bool any = false;
      for (const auto& t : terms) any = any || lower.find(t) != std::string::npos;
      if (!any) continue;
      hits.push_back({{"title", source_title + ": " + text},
                      {"preview", truncate(text, 180)},
                      {"url", own},
                      {"score", 1.0},
                      {"source", source},
                      {"mode", "api"}});
    } else if (item.is_object()) {
      // Starts from a copy so that the item's extra fields survive; the six fields set below then
      // overwrite whatever the item held under those names.
      nlohmann::json hit = item;
      std::string title = non_empty_text(item, "title") ? item["title"].get<std::string>() : source_title;
      std::string preview;
      // The first key present decides, even when its value is not a string: with "preview" null
      // and "excerpt" "x" the preview stays empty.
      for (const char* key : {"preview", "excerpt", "description"}) {
        auto it = item.find(key);
        if (it == item.end()) continue;
        if (it->is_string()) preview = it->get<std::string>();
        break;
      }
      std::string url = own;
      if (non_empty_text(item, "url")) {
        const auto& u = item["url"].get_ref<const std::string&>();
        // "//host/…" would leave the site: such a value counts as relative.
        bool local = u.starts_with("/") && !u.starts_with("//");
        // For the source "notes", "a/b" becomes "/tile/notes/a/b", while "/x" and full http or
        // https addresses stay as they are. Any other scheme is treated as a relative path too, so
        // it ends up under the mount.
        if (local || u.starts_with("http://") || u.starts_with("https://")) url = u;
        else url = own + "/" + u;
      }
      double score = 0;
      auto s = item.find("score");
      // A score of 0 is handled like a missing one and replaced by the share of terms found; a
      // negative score is kept.
      if (s != item.end() && s->is_number() && s->get<double>() != 0) score = s->get<double>();
      else score = term_share(terms, title, preview);
      hit["title"] = title;
      hit["preview"] = preview;
      hit["url"] = url;
      hit["score"] = score;
      hit["source"] = source;
      hit["mode"] = "api";
      hits.push_back(std::move(hit));
    }
  }
  keep_and_rank(hits, per_source);
  return hits;
}

// Both conditions must hold: a mount of another provider kind gives false even when its auth is
// "session", and so does a cdylib or exec mount with no auth set.
bool needs_session(const tile_mount::Mount& mount) {
  auto kind = mount.doc.provider.kind();
  return (kind == "cdylib" || kind == "exec") && mount.doc.auth == std::optional<std::string>("session");
}

SourceOutcome search_source(const std::string& name, std::string_view query, const Table& table,
                            std::uint64_t max_pages, std::uint64_t per_source, bool caller_session) {
  auto start = std::chrono::steady_clock::now();
  SourceOutcome out;
  out.source = name;
  // Stamps the elapsed time and moves the outcome out, so out is not to be used afterwards: call
  // it only in a return.
  auto done = [&]() -> SourceOutcome {
    out.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return std::move(out);
  };
  const auto* m = table->find(name);
  if (!m) {
    out.mode = "missing";
    out.errors.push_back("no such mount");
    return done();
  }
  // A title of nothing but blanks counts as missing, and the mount's name takes its place in the
  // hits.
  std::string title = qy::text::trim(m->doc.title).empty() ? m->doc.name : m->doc.title;
  if (!caller_session && needs_session(*m)) {
    // The tile routes would refuse this caller; so does the search.
    out.mode = "html";
    out.errors.push_back(name + ": needs a tile session");
    return done();
  }
  // Builtin mounts are never asked for api/search; their api_status stays unset and they go
  // straight to the pages.
  if (!std::holds_alternative<tile_mount::BuiltinProvider>(m->doc.provider.v)) {
    auto timeout = std::chrono::milliseconds(env_usize("JOLV_OMNISEARCH_API_TIMEOUT_MS", 1500));
    auto r = call_bounded(table, name,
                          tile_mount::TileRequest::make(name, "GET", "api/search", {{"q", std::string(query)}},
                                                        std::nullopt),
                          timeout);
    if (r.end == CallResult::End::answered) {
      // Recorded for any answered call, so a 404 remains visible in the outcome even though the
      // results then come from the pages.
      out.api_status = r.response.status;
      if (r.response.status == 200) {
        if (auto parsed = qy::json::parse(r.response.body)) {
          if (auto hits = normalize_api_results(name, title, *parsed, query, per_source)) {
            out.mode = "api";
            out.results = std::move(*hits);
            out.api_implemented = true;
            return done();
          }
        }
      }
    }
  }
  // Reached by builtin mounts and after a call without an answer, a status other than 200,
  // unreadable JSON or JSON without a result list.
  auto fb = html_fallback(name, title, query, max_pages, per_source, table);
  out.mode = "html";
  out.results = std::move(fb.hits);
  out.errors = std::move(fb.failures);
  out.pages_fetched = fb.pages;
  return done();
}

}  // namespace quillory::omnisearch
