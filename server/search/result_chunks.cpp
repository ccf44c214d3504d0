/*
 * Exports the texts of chosen search results as deduplicated pastes. The handler checks the
 * request, maps ids to spool files, reserves working memory, reads the texts, and reduces them to
 * distinct lines in order of first appearance. A line's position in that list is its id in the
 * line store, in the chunks and in the manifest, so the list must not be reordered once the store
 * is written. The line store is saved first, then the chunks, and the manifest last because it
 * quotes the ids and hashes of the others. The distinct lines are views into the held texts, which
 * must outlive them.
 */
#include "server/search/result_chunks.hpp"

#include <algorithm>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/http/body.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/core/client_gone.hpp"
#include "server/intake/chunked.hpp"
#include "server/intake/identity.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"
#include "server/search/gather.hpp"

namespace quillory::handlers {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

namespace {

// In bytes. A request's own chunk size is clamped to the range from kMinChunk to kMaxChunk; the
// default applies when the member is missing or not a non-negative integer.
constexpr std::uint64_t kDefaultChunk = 250000, kMinChunk = 8000, kMaxChunk = 4000000;
constexpr std::string_view kUnavailable = "[content unavailable]";
// The texts, their distinct lines, the line store and its paste: per byte
// of the files gathered, and per line besides (measured with
// bench/slowclients: 16 MiB of 2 M distinct 8-byte lines held 362 MiB).
constexpr std::uint64_t kChunksWorkPerByte = 6;
constexpr std::uint64_t kChunksWorkPerLine = 160;
constexpr std::size_t kAskGoneEvery = 1u << 20;

std::string utc_now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// A member counts only as a non-negative JSON integer.
std::optional<std::uint64_t> unsigned_member(const json& body, const char* name) {
  // A value of the wrong kind is treated as absent, not refused: a chunk_size of "9000" in quotes
  // or of -1 falls back to the default.
  auto it = body.find(name);
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Size and hash come from the stored paste, so they describe the chunk's whole JSON document; the
// byte_len and sha256 inside that document describe only its text.
json descriptor(std::uint64_t index, const LineChunk& c, const ChunkedPaste& p) {
  return json{{"byte_len", p.size},       {"end_line", c.end_line}, {"index", index},
              {"line_count", c.line_ids.size()}, {"paste_id", p.id}, {"sha256", p.sha256},
              {"start_line", c.first_line}, {"url", p.url}};
}

}  // namespace

namespace {

// Calls line(piece) for each line of text, as text_lines cuts them.
template <class F>
void each_text_line(std::string_view text, F&& line) {
  std::size_t pos = 0;
  // The strict "<" means an empty text has no lines and a final newline adds none: "a\r\nb\n"
  // gives "a" and "b". A "\r" at the very end, with no "\n" after it, stays in the line.
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      line(text.substr(pos));
      break;
    }
    std::string_view piece = text.substr(pos, nl - pos);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    line(piece);
    pos = nl + 1;
  }
}

template <class Lines>
std::vector<LineChunk> line_chunks(const Lines& lines, std::uint64_t chunk_size, std::uint64_t overlap) {
  std::vector<LineChunk> out;
  const std::uint64_t n = lines.size();
  std::uint64_t s = 0;
  while (s < n) {
    // The first line is taken without a size check, so a line longer than chunk_size gets a chunk
    // of its own and is never split.
    std::uint64_t sum = lines[s].size() + 1;
    std::uint64_t e = s + 1;
    while (e < n && sum + lines[e].size() + 1 <= chunk_size) sum += lines[e++].size() + 1;
    LineChunk c;
    c.first_line = s;
    c.end_line = e;
    for (std::uint64_t i = s; i < e; ++i) c.line_ids.push_back(i);
    out.push_back(std::move(c));
    // Stops once the last line is placed; stepping back by the overlap here would add further
    // chunks holding only lines already covered.
    if (e == n) break;
    const std::uint64_t back = overlap > e ? 0 : e - overlap;
    // A chunk no longer than the overlap would start the walk over again.
    s = std::max(back, s + 1);
  }
  return out;
}

}  // namespace

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> out;
  each_text_line(text, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

std::vector<LineChunk> build_line_chunks(const std::vector<std::string>& lines, std::uint64_t chunk_size,
                                         std::uint64_t overlap) {
  return line_chunks(lines, chunk_size, overlap);
}

// The line ids run from start_line up to, but not including, end_line, and index the distinct
// lines, not the lines of any one result.
std::string render_chunk_json(std::uint64_t index, const LineChunk& chunk, const std::string& text) {
  return qy::json::dump(json{{"byte_len", text.size()},
                             {"chunk_index", index},
                             {"end_line", chunk.end_line},
                             {"line_count", chunk.line_ids.size()},
                             {"line_ids", chunk.line_ids},
                             {"sha256", qy::crypto::sha256_hex(text)},
                             {"start_line", chunk.first_line},
                             {"text", text},
                             {"type", "chunked-export-chunk"},
                             {"version", 1}});
}

Response api_search_results_chunks(Request& req, accounts::Sessions* sessions) {
  auto body = qy::http::json_body<json>(req, qy::json::parse);
  if (!body) return std::move(body.error());
  // The export stores pastes: an identified agent does that, as on every paste road.
  std::optional<std::string> agent;
  // Without a session store agent stays empty, so a null sessions pointer ends in the login
  // answer, before the results are looked at.
  if (sessions) agent = current_agent(req, *sessions);
  if (!agent) return login_required();
  // Entries without a string id are skipped, and the request fails only when none is left.
  // Repeated ids are kept: their text is read again and raises total_lines, but adds no distinct
  // lines.
  std::vector<std::string> ids;
  if (body->is_object() && body->contains("results") && (*body)["results"].is_array())
    for (const auto& r : (*body)["results"])
      if (r.is_object() && r.contains("id") && r["id"].is_string()) ids.push_back(r["id"].get<std::string>());
  if (ids.empty()) return Response::json(400, qy::json::dump(json{{"error", "Missing or empty 'results' array"}}));

  std::string title = "search results chunked export";
  if (body->contains("title") && (*body)["title"].is_string()) title = (*body)["title"].get<std::string>();
  std::uint64_t chunk_size = unsigned_member(*body, "chunk_size").value_or(kDefaultChunk);
  // Only an explicit 0 is refused; other small values are raised to the minimum, so 100 becomes
  // 8000.
  if (chunk_size == 0) return Response::json(400, qy::json::dump(json{{"error", "chunk_size must be positive"}}));
  chunk_size = std::clamp(chunk_size, kMinChunk, kMaxChunk);
  std::uint64_t overlap = unsigned_member(*body, "overlap").value_or(0);
  // Capped at an eighth of the clamped chunk size: with the default 250000, a requested 40000
  // becomes 31250.
  overlap = std::min(overlap, std::max<std::uint64_t>(chunk_size / 8, 1));

  const std::string spool = spool_dir();
  std::vector<NamedPaste> named;
  {
    std::unordered_map<std::string, model::PasteIndex> by_id;
    for (auto& e : read_index_entries(spool)) by_id.insert_or_assign(e.id, std::move(e));  // later lines win
    for (const auto& id : ids) {
      // Each id gets an entry even when neither path below applies, so named stays parallel to
      // ids. The path from the index record goes in ahead of the one built from the id.
      NamedPaste n;
      // A record's path counts only as a plain name inside the spool.
      if (auto it = by_id.find(id); it != by_id.end())
        if (auto p = model::path_inside_spool(spool, it->second.uucp_path)) n.paths.push_back(std::move(*p));
      if (model::valid_paste_id(id)) n.paths.push_back(spool + "/" + id + ".txt");
      named.push_back(std::move(n));
    }
  }
  // Sized, refused past the limit, and a share of the budget taken, before
  // any result is read.
  const Gather gather(std::move(named));
  auto work = gather.work(req, kChunksWorkPerByte);
  if (!work) return std::move(work.error());

  // The texts are held once; the lines are pieces of them, each distinct
  // line kept once, and the full list is only counted.
  std::vector<std::string> texts;
  // A short string keeps its characters inside the object itself, so even a move on regrowth would
  // leave the views dangling.
  texts.reserve(ids.size());  // never moved: the lines point into them
  std::uint64_t line_count = 0;
  for (std::size_t i = 0; i < gather.size(); ++i) {
    if (req.peer_gone()) return core::client_gone();
    auto text = gather.read(i);
    if (!text) return std::move(text.error());
    // A result without a readable text still takes part: the placeholder becomes an ordinary line,
    // kept once however many results lack a text.
    texts.push_back(text->value_or(std::string(kUnavailable)));
    // Newlines plus one is never below what each_text_line yields: "a\nb\n" counts 3 here and
    // gives 2 lines. The estimate may run high, not low.
    line_count += static_cast<std::uint64_t>(std::count(texts.back().begin(), texts.back().end(), '\n')) + 1;
  }
  // Each distinct line costs about the same whatever its length (its place
  // in the set, the list, the line store's record and the chunks): counted
  // before any is kept.
  if (auto busy = core::grow_paste_work(req, *work, work->bytes() + kChunksWorkPerLine * line_count))
    return std::move(*busy);
  std::uint64_t total_lines = 0;
  std::vector<std::string_view> unique;
  {
    // Scoped so that the set is freed before the line store is built. The texts "a\nb" and "b\nc"
    // give the distinct lines a, b, c and a total of 4.
    std::unordered_set<std::string_view> seen;
    for (const auto& held : texts) {
      std::size_t since_asked = 0;
      bool gone = false;
      each_text_line(held, [&](std::string_view l) {
        // each_text_line cannot be stopped early, so once the client has gone the remaining lines
        // are passed over without being kept.
        if (gone) return;
        ++total_lines;
        if (seen.insert(l).second) unique.push_back(l);
        // A large text takes a while: whether the client is still there is
        // asked each MiB or so.
        since_asked += l.size() + 1;
        if (since_asked >= kAskGoneEvery) {
          since_asked = 0;
          gone = req.peer_gone();
        }
      });
      if (gone) return core::client_gone();
    }
  }
  if (req.peer_gone()) return core::client_gone();

  std::string store;
  {
    // Sized first: a store grown by doubling would hold up to twice itself.
    std::uint64_t size = 0;
    // The 64 is the length of a SHA-256 in hex, and 48 leaves room for member names, punctuation
    // and the newline. The sum only sets the capacity; a low guess would cost a regrowth, not a
    // wrong store.
    for (std::size_t i = 0; i < unique.size(); ++i)
      size += 48 + std::to_string(i).size() + 64 + qy::json::quote(unique[i]).size();
    store.reserve(size);
  }
  // One JSON object per line, written in list order, so that the id in the record equals the
  // position in unique.
  for (std::size_t i = 0; i < unique.size(); ++i) {
    store += qy::json::dump(json{{"id", i}, {"sha256", qy::crypto::sha256_hex(unique[i])}, {"text", unique[i]}});
    store += '\n';
  }
  auto line_store = create_chunked_paste(std::move(store), {"chunked", "line-store", "dedup"}, title + " line store", agent);
  if (!line_store) return std::move(line_store.error());

  // The windows run over the distinct lines, so a chunk can mix lines from several results. If all
  // the texts were empty there are no chunks, and the line store and manifest are still created.
  const auto chunks = line_chunks(unique, chunk_size, overlap);
  json descriptors = json::array();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::string text;
    for (auto id : chunks[i].line_ids) {
      // The newline goes between lines only, so a chunk's text is one byte shorter than the size
      // counted for it: "abc" and "de" count 7 and join to 6 bytes.
      if (id != chunks[i].first_line) text += '\n';
      text += unique[id];
    }
    auto stored = create_chunked_paste(render_chunk_json(i, chunks[i], text), {"chunked", "dedup", "search"},
                                       fmt::format("{} chunk {}/{}", title, i + 1, chunks.size()), agent);
    if (!stored) return std::move(stored.error());
    descriptors.push_back(descriptor(i, chunks[i], *stored));
  }

  // Distinct over total, so 3 distinct lines out of 4 give 0.75 and lower means more repetition.
  // The first branch avoids dividing by zero when no text had a line.
  const double ratio = total_lines == 0 ? 1.0 : double(unique.size()) / double(total_lines);
  const json manifest = {{"chunks", descriptors},
                         {"created", utc_now_text()},
                         {"dedup_ratio", ratio},
                         {"line_store", {{"byte_len", line_store->size}, {"id", line_store->id},
                                         {"sha256", line_store->sha256}, {"url", line_store->url}}},
                         {"source_ids", ids},
                         {"title", title},
                         {"total_lines", total_lines},
                         {"type", "chunked-line-dedup"},
                         {"unique_lines", unique.size()},
                         {"version", 1},
                         {"window", {{"chunk_size", chunk_size}, {"overlap", overlap}, {"unit", "bytes"}}}};
  std::string text;
  try {
    text = qy::json::dump(manifest, qy::json::Style::pretty);
  } catch (const std::exception& e) {
    return Response::text(500, std::string("JSON error: ") + e.what());
  }
  const std::string manifest_title = title + " manifest";
  auto stored = create_chunked_paste(std::move(text), {"chunked", "manifest", "dedup", "search"}, manifest_title, agent);
  if (!stored) return std::move(stored.error());
  // chunk_size and overlap are reported as used, after clamping, so a client can see that its
  // request was adjusted.
  return Response::json(200, qy::json::dump(json{{"chunk_count", chunks.size()},
                                                 {"chunk_size", chunk_size},
                                                 {"chunks", descriptors},
                                                 {"format", "chunked-line-dedup"},
                                                 {"id", stored->id},
                                                 {"line_store", {{"id", line_store->id}, {"url", line_store->url}}},
                                                 {"overlap", overlap},
                                                 {"title", manifest_title},
                                                 {"total_lines", total_lines},
                                                 {"unique_lines", unique.size()},
                                                 {"url", stored->url}}));
}

}  // namespace quillory::handlers
