#include "server/search/results_bundle.hpp"

#include <ctime>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/http/body.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/core/client_gone.hpp"
#include "server/intake/create_paste.hpp"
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

std::string utc_now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

constexpr std::string_view kUnavailable = "[content unavailable]";

// The bundle text, the paste creation's copies and its own: per byte of
// the files gathered (measured with bench/archives).
constexpr std::uint64_t kResultsWorkPerByte = 4;

// First record per id, in file order, from one read of the index.
struct FirstEntries {
  std::vector<model::PasteIndex> entries;
  std::unordered_map<std::string_view, const model::PasteIndex*> first;
  explicit FirstEntries(const std::string& spool) : entries(read_index_entries(spool)) {
    for (const auto& e : entries) first.try_emplace(e.id, &e);
  }
  const model::PasteIndex* find(const std::string& id) const {
    auto it = first.find(id);
    return it == first.end() ? nullptr : it->second;
  }
};

// An indexed result is read from its record's file alone (only when that is
// a plain name inside the spool); another from the spool file its id names.
Gather gather_of(const std::string& spool, const FirstEntries& index, const std::vector<std::string>& ids) {
  std::vector<NamedPaste> named;
  named.reserve(ids.size());
  for (const auto& id : ids) {
    NamedPaste n;
    if (const auto* e = index.find(id)) {
      if (auto p = model::path_inside_spool(spool, e->uucp_path)) n.paths.push_back(std::move(*p));
    }
    else if (model::valid_paste_id(id)) n.paths.push_back(spool + "/" + id + ".txt");
    named.push_back(std::move(n));
  }
  return Gather(std::move(named));
}

// The text, or the refusal of a read (a file grown past the limit) or the
// client gone (asked between results).
std::expected<std::string, Response> bundle_text(const FirstEntries& index, const Gather& gather,
                                                 const std::string& title, const std::vector<std::string>& ids,
                                                 const std::string& created, const std::function<bool()>& gone) {
  const std::size_t n = ids.size();
  std::string out = fmt::format("=== Search Results Bundle ===\nTitle: {}\nCreated: {}\nTotal results: {}\n\n", title,
                                created, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (gone && gone()) return std::unexpected(core::client_gone());
    const std::string& id = ids[i];
    const model::PasteIndex* e = index.find(id);
    auto text = gather.read(i);
    if (!text) return std::unexpected(std::move(text.error()));
    out += fmt::format("\n\n===== Result {}/{} =====\nID: {}\nTitle: {}\nTimestamp: {}\nKeywords: {}\nURL: /paste/{}\n\n",
                       i + 1, n, id, e ? e->title : id, e ? e->timestamp : "", e ? qy::text::join(e->keywords, ", ") : "",
                       id);
    // Appended where it lies: no formatted copy of a large text.
    if (*text) out += **text;
    else out += kUnavailable;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string results_bundle_text(const std::string& spool, const std::string& title,
                                const std::vector<std::string>& ids, const std::string& created) {
  const FirstEntries index(spool);
  const Gather gather = gather_of(spool, index, ids);
  return bundle_text(index, gather, title, ids, created, {}).value_or(std::string());
}

Response api_search_results_bundle(Request& req, accounts::Sessions* sessions) {
  auto body = qy::http::json_body<json>(req, qy::json::parse);
  if (!body) return std::move(body.error());
  std::optional<std::string> agent;
  if (sessions) agent = current_agent(req, *sessions);
  if (!agent) return login_required();
  std::vector<std::string> ids;
  if (body->is_object() && body->contains("results") && (*body)["results"].is_array())
    for (const auto& r : (*body)["results"])
      if (r.is_object() && r.contains("id") && r["id"].is_string()) ids.push_back(r["id"].get<std::string>());
  if (ids.empty())
    return Response::json(400, qy::json::dump(json{{"error", "Missing or empty 'results' array"}}));
  std::string title = "search results bundle";
  if (body->contains("title") && (*body)["title"].is_string()) title = (*body)["title"].get<std::string>();
  // One spool for reading and writing: the server's own setting.
  const std::string spool = spool_dir();
  const FirstEntries index(spool);
  const Gather gather = gather_of(spool, index, ids);
  // Sized, refused past the limit, and a share of the budget taken, before
  // any result is read.
  auto work = gather.work(req, kResultsWorkPerByte);
  if (!work) return std::move(work.error());
  auto text = bundle_text(index, gather, title, ids, utc_now_text(), [&req] { return req.peer_gone(); });
  if (!text) return std::move(text.error());
  if (req.peer_gone()) return core::client_gone();
  model::Paste paste;
  paste.content = std::move(*text);
  paste.title = title;
  paste.description = fmt::format("Search results bundle from {} entries", ids.size());
  paste.keywords = std::vector<std::string>{"search", "bundle", "results"};
  return create_paste_as(std::move(paste), spool, agent);
}

}  // namespace quillory::handlers
