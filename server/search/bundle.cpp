/*
 * Turns a posted list of paste ids into one JSON object, encodes it twice, and stores both
 * encodings and a text form as a new paste. api_bundle checks the body and the agent, then
 * gather_of prepares the reads and build_object joins the texts with the index records. The files
 * are written under a free stem by try_store, and the index line comes last, so a listed bundle
 * has its files already in place. A failure in either storing step removes the files that were
 * made. gather_of and build_object must skip the same list entries, because texts are matched to
 * ids by position.
 */
#include "server/search/bundle.hpp"

#include <unistd.h>

#include <functional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/body.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/multiformats/cbor.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/core/client_gone.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/identity.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/index.hpp"
#include "server/model/ngrams.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"
#include "server/search/gather.hpp"

namespace quillory::handlers {

using nlohmann::json;
using qy::http::Request;
using qy::http::Response;

namespace {

const qy::log::Logger& log() {
  static const qy::log::Logger l{"quillory::handlers"};
  return l;
}

// The same three words are written out again in the "Keywords:" line of the text form and in the
// n-gram input in api_bundle; a change here has to be made there too.
const std::vector<std::string>& bundle_keywords() {
  static const std::vector<std::string> k{"dag-bundle", "cbor", "graph"};
  return k;
}

// The client gets this general text; the path and the error go to the log at the places that fail.
Response persist_bundle_failed() {
  return Response::json(500, qy::json::dump(json{{"error", "failed to persist bundle"}}));
}

// The three files of one bundle, created exclusively under one stem.
struct Stored {
  std::string stem;
  // Kept after success so that api_bundle can remove the files again if the index line cannot be
  // written.
  std::vector<std::string> paths;
};

// The results of unlink are ignored: this runs while a failure or a taken name is being handled,
// and that outcome is reported either way.
void remove_all(const std::vector<std::string>& paths) {
  for (const auto& p : paths) ::unlink(p.c_str());
}

// "taken" asks the caller to try the next stem, while "failed" ends the request.
enum class Attempt { stored, taken, failed };

// Creates the files in the order given, stopping at the first that cannot be made. If ".cbor" is
// created but ".json" already exists, the new ".cbor" is removed and the result is taken. The file
// that was already there is not in the list of made files and so is left alone. "out" is set only
// on success.
Attempt try_store(const std::string& spool, const std::string& stem,
                  const std::vector<std::pair<std::string_view, std::string_view>>& files, Stored& out) {
  std::vector<std::string> made;
  for (const auto& [ext, bytes] : files) {
    const std::string path = spool + "/" + stem + std::string(ext);
    auto r = qy::fs::create_exclusive_whole(path, bytes, 0644, /*sync_data=*/true);
    if (!r || *r == qy::fs::CreateOutcome::already_exists) {
      remove_all(made);
      if (!r) {
        log().error("bundle {}: {}", path, r.error());
        return Attempt::failed;
      }
      return Attempt::taken;
    }
    made.push_back(path);
  }
  out = Stored{stem, std::move(made)};
  return Attempt::stored;
}

// The object's nodes, their texts and its CBOR, pretty JSON and paste
// forms: per byte of the files gathered (measured with bench/archives).
constexpr std::uint64_t kBundleWorkPerByte = 4;

// The names that count (non-empty strings), in order: each reads the spool
// file its id names, when it is a paste id.
Gather gather_of(const std::string& spool, const json& pastes) {
  std::vector<NamedPaste> named;
  for (const auto& p : pastes) {
    if (!p.is_string() || p.get_ref<const std::string&>().empty()) continue;
    const std::string& id = p.get_ref<const std::string&>();
    // An id that is not a valid paste id still gets an entry, with no path, so that the positions
    // keep in step with build_object. The check comes before the path is put together, so other
    // text is not joined to the spool directory.
    NamedPaste n;
    if (model::valid_paste_id(id)) n.paths.push_back(spool + "/" + id + ".txt");
    named.push_back(std::move(n));
  }
  return Gather(std::move(named));
}

// The bundle object over the gathered texts, or the refusal of a read (a
// file grown past the limit) or the client gone (asked between nodes).
std::expected<json, Response> build_object(const std::string& spool, const json& pastes, const std::string& created,
                                           const Gather& gather, const std::function<bool()>& gone) {
  // First record per id, in file order, from one read of the index.
  const auto entries = read_index_entries(spool);
  // The keys and pointers refer into "entries", which must stay alive and unchanged while the map
  // is used. try_emplace leaves an existing key as it is, so the first record of an id wins.
  std::unordered_map<std::string_view, const model::PasteIndex*> first;
  for (const auto& e : entries) first.try_emplace(e.id, &e);
  json nodes = json::array();
  // Counts only the ids that pass the test below, which is the same as the one in gather_of. For
  // ["a","",7,"b"], "a" reads text 0 and "b" reads text 1.
  std::size_t at = 0;
  for (const auto& p : pastes) {
    if (!p.is_string() || p.get_ref<const std::string&>().empty()) continue;
    // An empty function means that nobody is waiting on a connection, as in bundle::build, and the
    // question is skipped.
    if (gone && gone()) return std::unexpected(core::client_gone());
    const std::string& id = p.get_ref<const std::string&>();
    auto text = gather.read(at++);
    if (!text) return std::unexpected(std::move(text.error()));
    // An id with no text still becomes a node, with empty content; likewise an id without an index
    // record gets empty catalogue fields.
    std::string content = std::move(*text).value_or("");
    auto it = first.find(id);
    const model::PasteIndex* e = it == first.end() ? nullptr : it->second;
    json node = {{"cid", e ? e->cid : ""},
                 {"content", std::move(content)},
                 {"description", e && e->description ? json(*e->description) : json(nullptr)},
                 {"id", id},
                 {"keywords", e ? json(e->keywords) : json::array()},
                 {"timestamp", e ? e->timestamp : ""},
                 {"title", e ? e->title : ""},
                 {"url", "/paste/" + id},
                 {"witness", e ? e->witness : ""}};
    nodes.push_back(std::move(node));
  }
  // Taken before the array is moved into the result, since its size could not be relied on
  // afterwards.
  const std::size_t total = nodes.size();
  return json{{"created", created},
              {"nodes", std::move(nodes)},
              {"total_nodes", total},
              {"type", "dag-bundle"},
              {"version", "1"}};
}

}  // namespace

namespace bundle {

std::string title_of(const std::string& joined) {
  return "dag-bundle-" + std::string(qy::text::cut_chars(joined, 40));
}

// Since "/" and "." both turn into "_", the title can serve as part of a file name without adding
// a directory: "a.b/c" becomes "a_b_c". Characters that are kept are copied as their original
// bytes.
std::string file_safe(const std::string& title) {
  std::string out;
  std::size_t pos = 0;
  while (pos < title.size()) {
    const std::size_t start = pos;
    const char32_t cp = qy::text::next_code_point(title, pos);
    if (cp == U'-' || qy::text::is_alphanumeric(cp)) out.append(title, start, pos - start);
    else out += '_';
  }
  return out;
}

// Makes no check for a departed client, and a refused read gives a JSON null instead of an object.
json build(const std::string& spool, const json& pastes, const std::string& created) {
  return build_object(spool, pastes, created, gather_of(spool, pastes), {}).value_or(json());
}

}  // namespace bundle

Response api_bundle(Request& req, accounts::Sessions* sessions) {
  auto body = qy::http::json_body<json>(req, qy::json::parse);
  if (!body) return std::move(body.error());
  // Bundles are pastes: an identified agent stores them, as on every paste road.
  std::optional<std::string> agent;
  // Without a session store no agent can be identified, so the request ends in login_required.
  if (sessions) agent = current_agent(req, *sessions);
  if (!agent) return login_required();
  // Points into the parsed body, which therefore has to outlive its uses below.
  const json* pastes = body->is_object() && body->contains("pastes") ? &(*body)["pastes"] : nullptr;
  if (!pastes || !pastes->is_array())
    return Response::json(400, qy::json::dump(json{{"error", "Missing 'pastes' array"},
                                                    {"usage", "curl -X POST ... -d '{\"pastes\":[\"id1\",\"id2\"]}'"}}));
  const std::string spool = spool_dir();
  // Empty strings are kept here although they make no node: ["a","","b"] gives the joined text
  // "a__b" but a total of 2.
  std::vector<std::string> ids;
  for (const auto& p : *pastes)
    if (p.is_string()) ids.push_back(p.get<std::string>());
  const std::string joined = qy::text::join(ids, "_");

  // Sized, refused past the limit, and a share of the budget taken, before
  // any paste is read.
  const Gather gather = gather_of(spool, *pastes);
  // The result stays in scope until the handler returns, so it covers the encoding and storing as
  // well as the reads.
  auto work = gather.work(req, kBundleWorkPerByte);
  if (!work) return std::move(work.error());
  // "created" is stamped before the pastes are read, and the stem and index line use a second
  // stamp taken after encoding, so the two can differ.
  auto object = build_object(spool, *pastes, qy::text::utc_stamp_now(), gather, [&req] { return req.peer_gone(); });
  if (!object) return std::move(object.error());
  const std::size_t total = (*object)["total_nodes"].get<std::size_t>();
  auto cbor = qy::mf::cbor::encode(*object, qy::mf::cbor::KeyOrder::member);
  if (!cbor) return Response::text(500, "CBOR error: " + cbor.error());
  std::string pretty;
  // Nothing has been stored yet, so an exception from the writer can be answered with a 500 and
  // leaves no files to remove.
  try {
    pretty = qy::json::dump(*object, qy::json::Style::pretty);
  } catch (const std::exception& e) {
    return Response::text(500, std::string("JSON error: ") + e.what());
  }
  *object = json();  // its two forms hold it now
  // The last time the client is asked about; from here on the bundle is stored and listed even if
  // the connection closes.
  if (req.peer_gone()) return core::client_gone();

  const std::string stamp = qy::text::utc_stamp_now();
  const std::string title = bundle::title_of(joined);
  const std::string base_stem = stamp + "_" + bundle::file_safe(title);
  // The CID and the witness are both computed over the pretty JSON, the exact bytes of the ".json"
  // file, whereas the sizes reported are those of the CBOR.
  const auto digest = qy::crypto::sha256(pretty);
  const std::string cid = ipfs::cid_from_digest(qy::mf::ByteSpan(digest.data(), digest.size()));
  const std::string witness = qy::crypto::sha256_hex(pretty);

  Stored stored;
  // The first try uses the plain stem, the second adds "_2", and so on up to "_1000", after which
  // the request fails.
  for (unsigned n = 1;; ++n) {
    if (n > 1000) {
      log().error("bundle {}: no free name", base_stem);
      return persist_bundle_failed();
    }
    const std::string stem = n == 1 ? base_stem : fmt::format("{}_{}", base_stem, n);
    // Built anew for each try, because its first line carries the stem.
    const std::string text = fmt::format("--- {} ---\nTitle: {}\nKeywords: dag-bundle, cbor, graph\nCID: {}\nWitness: {}\nSize: {}\n\n{}",
                                         stem, title, cid, witness, cbor->size(), pretty);
    const auto a = try_store(spool, stem, {{".cbor", *cbor}, {".json", pretty}, {".txt", text}}, stored);
    if (a == Attempt::stored) break;
    if (a == Attempt::failed) return persist_bundle_failed();
  }

  model::PasteIndex line;
  // The stem that was really stored, which may carry a number, and not base_stem.
  line.id = stored.stem;
  line.title = title;
  line.author = author_of(agent).value_or("");
  line.keywords = bundle_keywords();
  line.cid = cid;
  line.witness = witness;
  line.timestamp = stamp;
  line.filename = stored.stem + ".cbor";
  line.ngrams = tagging::extract_ngrams(title + " dag-bundle cbor graph", 3, 10);
  // Readers of uucp_path expect the text form, not the binary one.
  line.uucp_path = spool + "/" + stored.stem + ".txt";
  line.description = fmt::format("DAG-CBOR bundle of {} pastes: {}", total, joined);
  line.size = cbor->size();
  // The files are flushed; their directory entries, then the index line,
  // each durable, before the 200.
  if (auto w = index_durable_file(spool, line); !w) {
    // An unlisted bundle is not kept half-stored.
    log().error("bundle {}: {}", stored.stem, w.error());
    // The directory is synced after the removal, so that the vanished names last too. Its result
    // is ignored because the answer is a failure in both cases.
    remove_all(stored.paths);
    (void)qy::fs::sync_dir(spool);
    return persist_bundle_failed();
  }

  // The id and both links use the stored stem, so after a name clash they lead to the numbered
  // bundle.
  return Response::json(200, qy::json::dump(json{{"cbor_size", cbor->size()},
                                                 {"cid", cid},
                                                 {"download_url", "/file/" + stored.stem},
                                                 {"format", "dag-cbor"},
                                                 {"id", stored.stem},
                                                 {"title", title},
                                                 {"total_nodes", total},
                                                 {"url", "/paste/" + stored.stem},
                                                 {"witness", witness}}));
}

}  // namespace quillory::handlers
