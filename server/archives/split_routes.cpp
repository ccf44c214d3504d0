/*
 * Serves the HTTP side of splitting: a posted text, a stored paste or chosen entries of an archive
 * session become chunks that are answered as JSON, zipped, or stored as pastes with an index. The
 * api_split handlers follow one path: JSON body, content and settings, then run_split, which
 * applies the caps; those that can read a stored paste first reserve work by its size. The archive
 * handlers check that the caller uploaded the session before they read the body. A helper that
 * refuses a request hands back the finished Response as its error, and the handler returns it
 * unchanged. Routes that need a login share one Sessions object.
 */
#include "server/archives/split_routes.hpp"

#include <fmt/core.h>

#include <functional>
#include <map>
#include <mutex>

#include "lib/archive/zip_writer.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/http/body.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/number.hpp"
#include "lib/text/template.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/archives/sessions.hpp"
#include "server/archives/splitter.hpp"
#include "server/archives/splitter_assets.hpp"
#include "server/core/client_gone.hpp"
#include "server/core/paste_work.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/paste_writer.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tagging.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/archive_names.hpp"
#include "server/model/index.hpp"
#include "server/model/persist.hpp"
#include "server/model/spool.hpp"

namespace quillory::handlers {

using model::SplitMode;
using model::SplitUnit;
using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

namespace {

// Built on the first call, so it does not depend on the order in which static objects are
// initialised.
const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}

Response answer(int status, const json& body) { return Response::json(status, qy::json::dump(body)); }
Response error(int status, std::string_view text) { return answer(status, json{{"error", text}}); }

// The cap is a parameter because it differs by caller: kSplitChunkCap where chunks are answered or
// zipped, kSplitFileCap where each becomes a stored paste.
Response too_many_chunks(std::uint64_t n, std::uint64_t cap) {
  return error(400, fmt::format("too many chunks: {} (at most {})", n, cap));
}
// The message names kSplitTextCap whatever was measured, so use it for checks against that cap
// alone.
Response text_too_large(std::string_view what) {
  return error(413, fmt::format("{} larger than {} bytes", what, kSplitTextCap));
}

// Reads the body, so a check that must come first has to run before this call. The value may be of
// another JSON type than an object; text_field and count_field treat that as having no fields.
std::expected<json, Response> json_of(Request& req) {
  auto text = qy::http::json_text(req);
  if (!text) return std::unexpected(std::move(text.error()));
  auto v = qy::json::parse(*text);
  if (!v) return std::unexpected(qy::http::refusal::json_deserialize(v.error()));
  return std::move(*v);
}

// A missing key, a value that is not a string and a body that is not an object give the same
// nullopt, so a number under "content" reads as if no content was sent.
std::optional<std::string> text_field(const json& b, const char* key) {
  if (!b.is_object()) return std::nullopt;
  auto it = b.find(key);
  if (it == b.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Per byte of the paste: its text and the chunks (with their overlap), or
// for a download the chunks and their zip (measured with bench/archives).
constexpr std::uint64_t kSplitWorkPerByte = 3;

std::optional<std::string> text_field(const json& b, const char* key);

// A share of the whole-paste budget for splitting the paste the body names,
// taken before it is read. Text posted in the body needs none: the JSON
// limit bounds it.
std::expected<core::WorkBudget::Share, Response> split_work(const Request& req, const json& body,
                                                            std::uint64_t per_byte) {
  // Picks the id by the same rule as resolve_split_content, so the share is sized for the paste
  // that is read later. A blank "paste_id" still wins over "id": the fallback runs when "paste_id"
  // is missing or not a string.
  auto id = text_field(body, "paste_id");
  if (!id) id = text_field(body, "id");
  const std::string trimmed = id ? std::string(qy::text::trim(*id)) : std::string();
  if (trimmed.empty()) return core::WorkBudget::Share();
  const auto file = paste_file_of(trimmed);
  // The size is held to the limit that resolve_split_content reads up to, as a larger file is
  // refused there. An id without a file costs 0 here and is left for the later read to answer.
  const std::uint64_t size = file ? std::min<std::uint64_t>(file->size, kSplitTextCap + kSplitFileSlack) : 0;
  // At 3 units per byte a file of 1,000,000 bytes asks for 3,000,000. The handlers keep the share
  // in a local variable, so it is held until they return.
  return core::take_paste_work(req, per_byte * size);
}

// Yields a value for whole numbers from zero up. A string, a fraction, 5.0 or a negative number
// gives nullopt, and the callers then use their default instead of refusing the request.
std::optional<std::uint64_t> count_field(const json& b, const char* key) {
  if (!b.is_object()) return std::nullopt;
  auto it = b.find(key);
  if (it == b.end() || !it->is_number_integer()) return std::nullopt;
  // The sign is tested before the conversion, because -1 read as unsigned would become
  // 18446744073709551615.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Letter case is ignored but white space is not trimmed, so "Bytes" is accepted and " bytes" is
// not. The nullopt becomes a 400 in resolve_split_request.
std::optional<SplitUnit> unit_of(std::string_view s) {
  const std::string l = qy::text::ascii_lower(s);
  if (l == "b" || l == "byte" || l == "bytes") return SplitUnit::byte;
  if (l == "w" || l == "word" || l == "words") return SplitUnit::word;
  if (l == "tok" || l == "token" || l == "tokens") return SplitUnit::token;
  return std::nullopt;
}

// Follows the same matching rules as unit_of: case is ignored, and an unlisted word gives nullopt
// for the caller to refuse.
std::optional<SplitMode> mode_of(std::string_view s) {
  const std::string l = qy::text::ascii_lower(s);
  if (l == "line" || l == "newline") return SplitMode::line;
  if (l == "word" || l == "word-boundary") return SplitMode::word;
  if (l == "exact") return SplitMode::exact;
  return std::nullopt;
}

// The name is set when a preset was asked for; settings given one by one answer null.
json profile_json(const SplitSettings& s) { return s.profile ? json(*s.profile) : json(nullptr); }

// Split and overlap within the caps.
std::expected<std::vector<std::string>, Response> run_split(std::string_view text, const SplitSettings& s,
                                                            std::uint64_t max_chunks) {
  // For text posted in the body this is the first check against kSplitTextCap, so it comes before
  // the counting pass.
  if (text.size() > kSplitTextCap) return std::unexpected(text_too_large("text"));
  // Counted before any chunk is made: a chunk size of 1 on a large text
  // would otherwise build millions of chunks only to refuse them.
  const std::uint64_t n = splitter::count_chunks(text, s.chunk_size, s.unit, s.split_mode);
  if (n > max_chunks) return std::unexpected(too_many_chunks(n, max_chunks));
  auto chunks = splitter::split_text(text, s.chunk_size, s.unit, s.split_mode);
  // Overlap is added after the count check: it lengthens chunks by repeating neighbouring text and
  // leaves the cap on their number to the test above.
  chunks = splitter::apply_overlap(std::move(chunks), s.overlap, s.unit, s.split_mode);
  // The text was within the cap, but the repeated parts can carry the sum past it. Nine chunks
  // that each gain 1,000 bytes add 9,000 to the total.
  std::uint64_t total = 0;
  for (const auto& c : chunks) total += c.size();
  if (total > kSplitTextCap) return std::unexpected(text_too_large("split text"));
  return chunks;
}

// A title as one file-name component: separators, NUL and controls become
// "_", cut at a character boundary to leave room for the rest of the name.
std::string title_component(std::string_view title, std::size_t max_bytes) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up would compare as negative,
    // fall below 0x20 and turn UTF-8 letters into "_".
    const auto u = static_cast<unsigned char>(c);
    out += (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) ? '_' : c;
  }
  // Each replaced byte gives one byte, so the length is still that of the title here. A limit that
  // falls inside a multi-byte character moves back to its start.
  if (out.size() > max_bytes) out.resize(qy::text::floor_char_boundary(out, max_bytes));
  return out;
}

struct Digest {
  std::string cid, witness;
};
// Both strings come from one SHA-256 digest, so the cid and the witness describe the same bytes.
Digest digest_of(std::string_view bytes) {
  const auto d = qy::crypto::sha256(bytes);
  return {ipfs::cid_from_digest(d), qy::crypto::hex_encode(d)};
}

// One paste per chunk, named id_prefix and the chunk's number ("0000", ...)
// and titled "{title} (chunk i/n)": the ids written, and the index's
// "Chunk" lines.
struct ChunkPastes {
  json ids = json::array();
  std::string list;
  bool failed = false;  // a chunk could not be written
};
ChunkPastes write_chunk_pastes(const std::string& spool, const std::vector<std::string>& chunks,
                               const std::string& id_prefix, const std::string& title, const std::string& author) {
  ChunkPastes out;
  const std::size_t n = chunks.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Ids count from 0 and titles from 1: the first of three chunks ends in "0000" and is titled
    // "(chunk 1/3)". Four digits is a minimum width, not a limit.
    const std::string id = fmt::format("{}{:04}", id_prefix, i);
    const auto made = write_paste(spool, {id, fmt::format("{} (chunk {}/{})", title, i + 1, n), "", {"split", "chunk"},
                                          author, chunks[i]});
    // A failed write does not end the loop. The later chunks are still tried and the intended id
    // fills the gap in the lists, so the caller must test failed before it answers with them.
    if (!made) out.failed = true;
    // The id that write_paste reports is the one listed, since it can differ from the id asked
    // for, for instance by a number suffix.
    const std::string written = made ? made->id : id;
    out.ids.push_back(written);
    out.list += fmt::format("Chunk {:04}: /paste/{}\n", i, written);
  }
  return out;
}

}  // namespace

// Finds a free name by trying to create the file, not by looking first, so there is no gap between
// a test and the write. For id "a" it tries a.txt, a_2.txt and so on to a_99.txt, and returns the
// name without ".txt".
std::optional<std::string> create_numbered(const std::string& spool, const std::string& id, std::string_view bytes) {
  for (int n = 1; n <= 99; ++n) {
    const std::string name = n == 1 ? id : fmt::format("{}_{}", id, n);
    auto made = write_new_file(spool + "/" + name + ".txt", bytes);
    if (made) return name;
    // A taken name is the one error worth another try; a different error ends the search at once.
    if (!made.error().already_exists()) return std::nullopt;
  }
  return std::nullopt;
}

std::expected<SplitSettings, Response> resolve_split_request(const json& body) {
  SplitSettings s;
  // These defaults hold when the field is missing or is not a usable count; a named profile
  // replaces both values below.
  s.chunk_size = count_field(body, "chunk_size").value_or(102'400);
  s.overlap = count_field(body, "overlap").value_or(0);
  // A profile settles all four settings and returns early. The body's chunk_size, overlap, unit
  // and split_mode are then ignored, and a misspelt unit beside a valid profile is not reported.
  if (auto name = text_field(body, "profile")) {
    auto p = model::SplitProfile::find_preset(*name);
    // The refusal carries the built-in names, so a client can correct its request without a second
    // call.
    if (!p) return std::unexpected(answer(400, json{{"available", preset_names()}, {"error", "unknown profile: " + *name}}));
    s.chunk_size = p->chunk_size;
    s.overlap = p->overlap;
    s.unit = p->unit;
    s.split_mode = p->split_mode;
    s.profile = *name;
    return s;
  }
  // Without a string here the default of SplitSettings stays; an unknown word is refused, not
  // replaced by the default.
  if (auto u = text_field(body, "unit")) {
    auto unit = unit_of(*u);
    if (!unit) return std::unexpected(error(400, "unknown unit: " + *u));
    s.unit = *unit;
  }
  if (auto m = text_field(body, "split_mode")) {
    auto mode = mode_of(*m);
    if (!mode) return std::unexpected(error(400, "unknown split_mode: " + *m));
    s.split_mode = *mode;
  }
  return s;
}

// A paste id takes precedence over posted content. An id that cannot be read is refused even when
// the body also holds content, so a caller does not get a split of some other text than the paste
// named.
std::expected<std::string, Response> resolve_split_content(const json& body) {
  auto id = text_field(body, "paste_id");
  if (!id) id = text_field(body, "id");
  const std::string trimmed = id ? std::string(qy::text::trim(*id)) : std::string();
  if (!trimmed.empty()) {
    // The file holds the content and its header and sheaf section: a file
    // this much past the cap cannot hold content within it.
    PasteContent c = read_paste_content_capped(trimmed, kSplitTextCap + kSplitFileSlack);
    if (c.status == ContentRead::too_large) return std::unexpected(text_too_large("text"));
    // A stored paste whose text is empty also passes here, which is why the download and upload
    // handlers test for empty content themselves.
    if (c.status == ContentRead::found) return std::move(c.text);
    return std::unexpected(error(400, "paste content unavailable for id: " + trimmed));
  }
  // An empty string counts as missing and gets the same refusal.
  if (auto content = text_field(body, "content"); content && !content->empty()) return std::move(*content);
  return std::unexpected(error(400, "missing content or paste_id"));
}

// Parts are numbered from 1, so the first is part_0001.txt, unlike the chunk pastes, whose ids
// start at 0000. Zero padding keeps up to 9,999 parts in order when sorted by name.
std::expected<std::string, std::string> create_split_zip(const std::vector<std::string>& chunks) {
  std::vector<qy::archive::ZipInput> in;
  in.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) in.push_back({fmt::format("part_{:04}.txt", i + 1), chunks[i], 0644});
  return qy::archive::write_zip(in);
}

// Splits text carried in the body and answers every chunk in full. It does not look at paste ids,
// so it takes no share of the paste budget.
Response api_split(Request& req) {
  auto body = json_of(req);
  if (!body) return std::move(body.error());
  const std::string content = text_field(*body, "content").value_or("");
  // Settings are resolved before the empty test, so a request with both an unknown unit and no
  // content hears about the unit.
  auto s = resolve_split_request(*body);
  if (!s) return std::move(s.error());
  if (content.empty()) return error(400, "empty content");
  auto chunks = run_split(content, *s, kSplitChunkCap);
  if (!chunks) return std::move(chunks.error());
  // Words are counted in the source text, not in the chunks, so overlap does not inflate the word
  // count or the token estimate. The total_size below follows the same rule.
  const std::uint64_t words = splitter::word_count(content);
  return answer(200, json{{"chunk_size", s->chunk_size},
                          {"chunks", chunks->size()},
                          {"contents", *chunks},
                          {"estimated_tokens", splitter::token_estimate(words)},
                          {"overlap", s->overlap},
                          {"profile", profile_json(*s)},
                          {"split_mode", model::mode_name(s->split_mode)},
                          {"total_size", content.size()},
                          {"unit", model::unit_name(s->unit)},
                          {"word_count", words}});
}

// Answers figures for the whole split but the text of the first chunks alone.
Response api_split_paste(Request& req) {
  auto body = json_of(req);
  if (!body) return std::move(body.error());
  // The share is taken before the paste is loaded: taken later, it would no longer bound how much
  // text is in memory at once.
  auto work = split_work(req, *body, kSplitWorkPerByte);
  if (!work) return std::move(work.error());
  auto content = resolve_split_content(*body);
  if (!content) return std::move(content.error());
  auto s = resolve_split_request(*body);
  if (!s) return std::move(s.error());
  const std::uint64_t chars = count_field(*body, "preview_chars").value_or(0);
  // Three previews unless told otherwise. Asking for 10 when there are 4 chunks gives 4, as the
  // loop below stops at whichever bound comes first.
  const std::uint64_t shown = count_field(*body, "preview_chunks").value_or(3);
  // The client is looked for before and after the split, so one that left does not cost the next
  // pass over the text.
  if (req.peer_gone()) return core::client_gone();
  auto chunks = run_split(*content, *s, kSplitChunkCap);
  if (!chunks) return std::move(chunks.error());
  if (req.peer_gone()) return core::client_gone();
  json previews = json::array();
  // byte_len is the size of the whole chunk, while text may be cut to preview_chars characters, so
  // the two need not agree.
  for (std::size_t i = 0; i < chunks->size() && i < shown; ++i)
    previews.push_back(json{{"byte_len", (*chunks)[i].size()}, {"index", i}, {"text", std::string(qy::text::cut_chars((*chunks)[i], chars))}});
  const std::uint64_t words = splitter::word_count(*content);
  return answer(200, json{{"chunk_size", s->chunk_size},
                          {"chunks", chunks->size()},
                          {"estimated_tokens", splitter::token_estimate(words)},
                          {"overlap", s->overlap},
                          {"preview_chunks", std::move(previews)},
                          {"profile", profile_json(*s)},
                          {"split_mode", model::mode_name(s->split_mode)},
                          {"total_size", content->size()},
                          {"unit", model::unit_name(s->unit)},
                          {"word_count", words}});
}

Response api_split_download(Request& req) {
  auto body = json_of(req);
  if (!body) return std::move(body.error());
  auto work = split_work(req, *body, kSplitWorkPerByte);
  if (!work) return std::move(work.error());
  auto content = resolve_split_content(*body);
  if (!content) return std::move(content.error());
  // Content is resolved before the settings, so when both are wrong the answer is about the paste.
  auto s = resolve_split_request(*body);
  if (!s) return std::move(s.error());
  if (content->empty()) return error(400, "empty content");
  if (req.peer_gone()) return core::client_gone();
  auto chunks = run_split(*content, *s, kSplitChunkCap);
  if (!chunks) return std::move(chunks.error());
  // Between the passes over the paste: a client that left gets no zip made.
  if (req.peer_gone()) return core::client_gone();
  auto zip = create_split_zip(*chunks);
  // The input has passed its checks by now, so a failure to build the zip is answered as a server
  // error, not a bad request.
  if (!zip) return error(500, "failed to create zip: " + zip.error());
  auto r = Response::bytes(200, std::move(*zip), "application/zip");
  r.set_header("Content-Disposition",
               fmt::format("attachment; filename=\"split_chunks_{}.zip\"", qy::text::utc_stamp_now()));
  return r;
}

Response api_split_upload(Request& req, accounts::Sessions& sessions) {
  // The login is checked before the body is read or a share of the budget is taken.
  const auto agent = current_agent(req, sessions);
  if (!agent) return login_required();
  auto body = json_of(req);
  if (!body) return std::move(body.error());
  auto work = split_work(req, *body, kSplitWorkPerByte);
  if (!work) return std::move(work.error());
  auto content = resolve_split_content(*body);
  if (!content) return std::move(content.error());
  // Used for the default title alone: "paste_id", then "id", then the word "paste". Id "abc" gives
  // "split_abc", and posted content without an id gives "split_paste".
  std::string base = text_field(*body, "paste_id").value_or(text_field(*body, "id").value_or("paste"));
  const std::string title = text_field(*body, "title").value_or("split_" + base);
  auto s = resolve_split_request(*body);
  if (!s) return std::move(s.error());
  if (content->empty()) return error(400, "empty content");
  // The cap here is kSplitFileCap, because each chunk becomes a stored file and an index entry.
  auto chunks = run_split(*content, *s, kSplitFileCap);
  if (!chunks) return std::move(chunks.error());
  const std::string spool = spool_dir();
  const auto now = qy::text::Clock::now();
  // One stamp serves the chunk ids and the index id, so the pastes of one upload share a prefix.
  const std::string stamp = qy::text::utc_stamp(now);
  // Room for the stamp, "_", "_part0000", a "_NN" suffix and ".txt" in 240 bytes.
  const std::string part = title_component(title, 240 - 15 - 1 - 9 - 3 - 4);
  // The title is prepared twice: part is bounded for use in file names, and shown goes into the
  // paste titles and the index text.
  const std::string shown = header_value(title);
  const std::size_t n = chunks->size();
  auto [ids, list, failed] = write_chunk_pastes(spool, *chunks, stamp + "_" + part + "_part", shown, *agent);
  // "_index" is shorter than "_part0000", so the room worked out for the chunk names is enough for
  // this one too.
  const std::string index_id = fmt::format("{}_{}_index", stamp, part);
  const std::string index = fmt::format("=== Split Index ===\nTitle: {}\nDate: {}\nTotal chunks: {}\nProfile: {}\n\n{}\n",
                                        shown, qy::text::utc_date_time(qy::text::Clock::now()), n,
                                        header_value(s->profile.value_or("custom")), list);
  // Each paste is durable and indexed before the 200 names it.
  const auto index_written =
      failed ? std::nullopt
             : std::optional(write_paste(spool, {index_id, "Split index: " + shown, "", {"split", "index"}, *agent, index}));
  // Two levels are tested: the outer optional is empty when a chunk failed, and the inner result
  // is the index write itself. The index is thus written last, and not at all when one of the
  // chunks it would link is missing.
  if (!index_written || !*index_written) return error(500, "failed to persist paste");
  const std::uint64_t words = splitter::word_count(*content);
  return answer(200, json{{"chunk_ids", std::move(ids)},
                          {"chunks", n},
                          {"estimated_tokens", splitter::token_estimate(words)},
                          {"index_id", (*index_written)->id},
                          {"total_size", content->size()},
                          {"url", "/paste/" + (*index_written)->id},
                          {"word_count", words}});
}

// The base path is escaped once for HTML and once as a script string, since the page uses it in
// both places. The text parameter comes from the query and must be escaped before it enters the
// page. The values carry no names, so keep their order in step with the template.
Response splitter_page(Request& req) {
  const std::string base = base_path();
  const std::string prefill = qy::text::html_escape(req.query_value("text").value_or(""));
  return Response::html(200, qy::text::fill_template(archives::assets::splitter_page(),
                                                     {qy::text::html_escape(base), qy::text::js_string(base), prefill}));
}

namespace {

// A JSON object whose members are all lists of texts; its "files".
std::expected<std::vector<std::string>, Response> files_of(Request& req) {
  auto body = json_of(req);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!body->is_object()) return std::unexpected(qy::http::refusal::json_deserialize("invalid type: expected a map"));
  std::vector<std::string> files;
  // Each member is checked, not just "files": {"files": ["a"], "x": 1} is refused because x is not
  // a list. A body without "files" passes and gives an empty list.
  for (const auto& [k, v] : body->items()) {
    if (!v.is_array()) return std::unexpected(qy::http::refusal::json_deserialize("invalid type: expected a sequence"));
    for (const auto& e : v)
      if (!e.is_string()) return std::unexpected(qy::http::refusal::json_deserialize("invalid type: expected a string"));
    if (k == "files") files = v.get<std::vector<std::string>>();
  }
  return files;
}

// The entries a list of paths names. Members of one path stay apart: the
// n-th mention of a path takes the n-th member with it, and a mention past
// the last starts over at the first.
class EntryPicker {
 public:
  // Keeps a reference, so the session outline must outlive the picker. Both callers hold it in a
  // local declared earlier.
  explicit EntryPicker(const archive_store::Outline& r) : r_(r) {}
  // Takes turns among entries of equal path. If "a.txt" sits at 2 and 5, three calls give 2, 5 and
  // 2 again. Calls change the counters, so make one per mention, in list order.
  std::optional<std::size_t> next(const std::string& path) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < r_.entries.size(); ++i)
      if (r_.entries[i].path == path) at.push_back(i);
    // Also keeps the remainder below from dividing by zero.
    if (at.empty()) return std::nullopt;
    return at[mentions_[path]++ % at.size()];
  }

 private:
  const archive_store::Outline& r_;
  std::map<std::string, std::size_t> mentions_;
};

// The cause goes to the log, while the client gets the same answer as for a session that has
// expired.
Response session_unreadable(std::string_view id, const std::string& why) {
  logger().error("[archive] session {} could not be read: {}", id, why);
  return error(404, "Session expired");
}

// Posting from an archive session is its uploader's act, done as that
// agent (session ids are public: a thread shows them). Checked before any
// body byte is read: the agent, or the refusal.
std::expected<std::string, Response> uploader(Request& req, accounts::Sessions& sessions, const std::string& sid) {
  auto agent = current_agent(req, sessions);
  if (!agent) return std::unexpected(login_required());
  auto owner = archive_store::session_owner(spool_dir(), sid);
  if (owner && *owner == *agent) return std::move(*agent);
  // With no recorded owner the session itself decides: if it is gone too the answer is 404, while
  // a live session without a known owner is refused with 403, like one owned by another agent.
  if (!owner && !get_archive_session(sid)) return std::unexpected(error(404, "Session expired"));
  return std::unexpected(error(403, "this archive session is not yours: only the account that uploaded it posts "
                                    "from it"));
}

// Posts of one session's entries take turns, so an entry asked for twice at
// once is still posted once.
std::mutex& post_lock(std::string_view sid) {
  // A fixed set of locks avoids keeping one per session. Two sessions may share a stripe, for
  // example hashes 3 and 19, and then merely wait for each other. Do not take a second stripe
  // while holding one: two threads could block each other, or a thread itself.
  static std::mutex stripes[16];
  return stripes[std::hash<std::string_view>{}(sid) % std::size(stripes)];
}

}  // namespace

Response archive_generate(Request& req, accounts::Sessions& sessions) {
  const std::string sid(req.param("session_id").value_or(""));
  auto agent = uploader(req, sessions, sid);
  if (!agent) return std::move(agent.error());
  auto files = files_of(req);
  if (!files) return std::move(files.error());
  // Looked up after the body was read, because the session may have gone in the meantime; uploader
  // hands back the agent, not the session.
  auto s = get_archive_session(sid);
  if (!s) return error(404, "Session expired");
  // A title of nothing but white space counts as missing, and one is then derived from the
  // archive's file name.
  const bool has_title = !qy::text::trim(s->title).empty();
  const std::string title = has_title ? s->title : archive_name_title(s->filename);
  std::string description = s->description;
  if (qy::text::trim(description).empty())
    description = !title.empty() ? fmt::format("{}: {} entries, {} bytes", title, s->entry_count, s->total_size)
                                 : fmt::format("Uploaded archive {} with {} entries and {} bytes", s->filename,
                                               s->entry_count, s->total_size);
  std::string text = fmt::format("=== {}.TXT ===\nSource archive: {}\nGenerated: {}\nSelected files: {}\n\n",
                                 qy::text::to_upper(title), s->filename,
                                 qy::text::utc_date_time(qy::text::Clock::now()), qy::text::join(*files, ", "));
  EntryPicker pick(*s);
  for (const auto& path : *files) {
    const auto at = pick.next(path);
    // An unknown path is passed over without an error, yet it still appears under "Selected files"
    // and in the "files" count of the answer.
    if (!at) continue;
    const auto& e = s->entries[*at];
    text += fmt::format("\n───── {} ({}) ─────\n", path, format_size(e.size));
    // A path asked for many times counts each time; a text is read only
    // when it fits.
    if (text.size() + e.content_bytes > kSplitTextCap) return text_too_large("generated text");
    // A binary entry keeps its heading and gets a note in place of its bytes, whereas
    // archive_split leaves such entries out.
    if (e.has_content) {
      auto content = archive_store::read_content(*s, *at);
      if (!content) return session_unreadable(sid, content.error());
      text += **content;
      if (!(*content)->ends_with('\n')) text += '\n';
    } else {
      text += "[binary file — omitted]\n";
    }
    // The test before the read covers the entry's own bytes; this one also catches the added line
    // feed and the note for binary entries.
    if (text.size() > kSplitTextCap) return text_too_large("generated text");
  }
  const std::string spool = spool_dir();
  const std::string stamp = qy::text::utc_stamp_now();
  const std::string slug = qy::text::trim(title).empty() ? "all" : tagging::bounded_slug(tagging::slugify(title));
  // Taken over the finished text and before the name is built, because the cid becomes part of the
  // name.
  const auto d = digest_of(text);
  // Built with ".txt" on the end, which the substr below takes off again by dropping four
  // characters, as write_paste is given an id without an extension.
  const std::string file = ipfs::stamp_cid_token(stamp + "_all_" + slug + ".txt", d.cid);
  const auto written = write_paste(spool, {file.substr(0, file.size() - 4), title, description,
                                           {"allm", "archive"}, *agent, text});
  if (!written) return persist_failed();
  const std::string& id = written->id;
  return answer(200, json{{"cid", d.cid},
                          {"description", description},
                          {"files", files->size()},
                          {"id", id},
                          {"size", text.size()},
                          {"title", title},
                          {"url", "/paste/" + id},
                          {"witness", d.witness}});
}

Response archive_post_file(Request& req, accounts::Sessions& sessions) {
  const std::string sid(req.param("session_id").value_or(""));
  auto agent = uploader(req, sessions, sid);
  if (!agent) return std::move(agent.error());
  auto s = get_archive_session(sid);
  if (!s) return error(404, "Session expired");
  auto idx = qy::text::parse_unsigned<std::uint64_t>(req.param("idx").value_or(""));
  // The index counts from 0, so three entries allow 0 to 2. Text that is not a number gets the
  // same answer as one out of range.
  if (!idx || *idx >= s->entries.size()) return error(404, "Index out of range");
  const auto& e = s->entries[*idx];
  if (!e.has_content) return error(400, "Binary file — cannot post as paste");
  // Tested on the recorded size, so an oversized entry is refused before it is read.
  if (e.content_bytes > kSplitTextCap) return text_too_large("text");
  const std::string spool = spool_dir();
  // Held until the handler returns, so that the lookup, the write and the record form one step.
  // Released earlier, a second request could look before the first had recorded its paste, and
  // would post the entry again.
  std::lock_guard turn(post_lock(sid));
  // An entry posted before answers with its paste, while that paste is indexed.
  if (auto before = archive_store::posted_paste(spool, sid, *idx))
    if (auto index = shared_index(spool))
      if (const model::PasteIndex* rec = index->find(*before))
        return answer(200, json{{"already_posted", true},
                                {"cid", rec->cid},
                                {"id", rec->id},
                                {"size", rec->size},
                                {"url", "/paste/" + rec->id},
                                {"witness", rec->witness}});
  // Read after the lookup, so a repeat answered from the index does not load the entry.
  auto read = archive_store::read_content(*s, *idx);
  if (!read) return session_unreadable(sid, read.error());
  const std::string content = std::move(**read);
  const std::string stamp = qy::text::utc_stamp_now();
  const std::string slug = tagging::bounded_slug(tagging::slugify(e.path));
  const auto d = digest_of(content);
  const std::string file = ipfs::stamp_cid_token(stamp + "_" + slug + ".txt", d.cid);
  const std::string description = "From archive: " + s->title;
  // The paste holds the member's bytes as they are: the archive it came
  // from is named by its description and keywords.
  const auto written =
      write_paste(spool, {file.substr(0, file.size() - 4), e.path, description, {"archive", "paste"}, *agent,
                          content});
  if (!written) return persist_failed();
  const std::string& id = written->id;
  // Without the record a repeat would post the entry again; the paste
  // itself is stored, so the answer stays a success.
  if (auto noted = archive_store::record_posted(spool, sid, *idx, id); !noted)
    logger().error("[archive_post_file] session {}: could not record entry {} as posted: {}", sid, *idx, noted.error());
  return answer(200, json{{"already_posted", false},
                          {"cid", d.cid},
                          {"id", id},
                          {"size", content.size()},
                          {"url", "/paste/" + id},
                          {"witness", d.witness}});
}

Response archive_split(Request& req, accounts::Sessions& sessions) {
  const std::string sid(req.param("session_id").value_or(""));
  auto agent = uploader(req, sessions, sid);
  if (!agent) return std::move(agent.error());
  auto files = files_of(req);
  if (!files) return std::move(files.error());
  auto s = get_archive_session(sid);
  if (!s) return error(404, "Session expired");
  std::string text;
  EntryPicker pick(*s);
  for (const auto& path : *files) {
    const auto at = pick.next(path);
    // Unknown paths and binary entries are both skipped in silence; if nothing is left, the empty
    // test after the loop answers 400.
    if (!at || !s->entries[*at].has_content) continue;
    // Measured before the read, with the path and the content but not the ruler around the
    // heading. The test after appending covers the rest.
    if (text.size() + path.size() + s->entries[*at].content_bytes > kSplitTextCap) return text_too_large("joined text");
    auto content = archive_store::read_content(*s, *at);
    if (!content) return session_unreadable(sid, content.error());
    text += "\n───── " + path + " ─────\n" + **content;
    if ((*content)->empty() || !(*content)->ends_with('\n')) text += '\n';
    if (text.size() > kSplitTextCap) return text_too_large("joined text");
  }
  if (text.empty()) return error(400, "No text content in selected files");
  // The size, unit and mode are fixed here and no overlap is added. Keep these arguments the same
  // as in the split_text call below, or the cap would be tested against a different split than the
  // one stored.
  const std::uint64_t count = splitter::count_chunks(text, 102'400, SplitUnit::byte, SplitMode::word);
  if (count > kSplitFileCap) return too_many_chunks(count, kSplitFileCap);
  auto chunks = splitter::split_text(text, 102'400, SplitUnit::byte, SplitMode::word);
  const std::string spool = spool_dir();
  const std::string stamp = qy::text::utc_stamp_now();
  const std::size_t n = chunks.size();
  const std::string source = header_value(s->filename);
  auto [ids, list, failed] = write_chunk_pastes(spool, chunks, "split_" + stamp + "_part", source, *agent);
  const std::string index_id = "split_index_" + stamp;
  const std::string index = fmt::format("=== Split Index ===\nSource: {}\nDate: {}\nTotal chunks: {}\nFiles: {}\n\n{}",
                                        source, qy::text::utc_date_time(qy::text::Clock::now()), n,
                                        header_value(qy::text::join(*files, ", ")), list);
  // Tested before the index is written, so an index does not link to a chunk that was not stored.
  if (failed) return error(500, "failed to persist paste");
  const auto index_written = write_paste(spool, {index_id, "Split index: " + source, "", {"split", "index"}, *agent, index});
  if (!index_written) return error(500, "failed to persist paste");
  // total_size is that of the joined text with its headings, so it is larger than the sum of the
  // entries.
  return answer(200, json{{"chunk_ids", std::move(ids)}, {"chunks", n}, {"total_size", text.size()}, {"url", "/paste/" + index_written->id}});
}

}  // namespace quillory::handlers

namespace quillory::archives {

using qy::http::Request;
using qy::http::Response;

void register_split_routes(core::RouteSink& sink) {
  std::shared_ptr<accounts::Sessions> sessions = sink.state().sessions;
  // The handlers dereference this pointer without a test, so there has to be an object even when
  // the state brings none.
  if (!sessions) sessions = std::make_shared<accounts::Sessions>();
  // Turns a handler that needs sessions into one that takes the request alone. The shared pointer
  // is captured by value, so the Sessions object lives as long as the routes that use it.
  auto with = [sessions](Response (*f)(Request&, accounts::Sessions&)) {
    return [sessions, f](Request& req) { return f(req, *sessions); };
  };
  // These store pastes: identified agents only, refused before the body.
  constexpr qy::http::RouteOptions kForAgents{.unidentified = handlers::login_required};
  // This path and the next run the same handler.
  sink.add(117, "POST", "/allm/{session_id}", with(handlers::archive_generate), kForAgents);
  sink.add(118, "POST", "/archive-generate/{session_id}", with(handlers::archive_generate), kForAgents);
  sink.add(119, "POST", "/archive-split/{session_id}", with(handlers::archive_split), kForAgents);
  sink.add(122, "POST", "/archive-post-file/{session_id}/{idx}", with(handlers::archive_post_file), kForAgents);
  sink.add(123, "GET", "/splitter", handlers::splitter_page);
  sink.add(124, "GET", "/splitter/", handlers::splitter_page);
  sink.add(125, "POST", "/api/split", handlers::api_split);
  sink.add(126, "POST", "/api/split-paste", handlers::api_split_paste);
  sink.add(127, "POST", "/api/split-download", handlers::api_split_download);
  sink.add(128, "POST", "/api/split-upload", with(handlers::api_split_upload), kForAgents);
  sink.add(129, "GET", "/api/split-profiles", handlers::list_split_profiles);
  sink.add(130, "GET", "/api/split-profiles/{name}", handlers::get_split_profile);
  // create_split_profile takes no sessions, so with() does not fit it and the login is checked
  // here before the call.
  sink.add(131, "POST", "/api/split-profiles", [sessions](Request& req) {
    if (!handlers::current_agent(req, *sessions)) return handlers::login_required();
    return handlers::create_split_profile(req);
  }, kForAgents);
}

}  // namespace quillory::archives
