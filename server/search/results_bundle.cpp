#include "server/search/results_bundle.hpp"

#include <ctime>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/http/body.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/identity.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"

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

}  // namespace

std::string results_bundle_text(const std::string& spool, const std::string& title,
                                const std::vector<std::string>& ids, const std::string& created) {
  const auto entries = read_index_entries(spool);
  std::unordered_map<std::string_view, const model::PasteIndex*> first;
  for (const auto& e : entries) first.try_emplace(e.id, &e);
  const std::size_t n = ids.size();
  std::string out = fmt::format("=== Search Results Bundle ===\nTitle: {}\nCreated: {}\nTotal results: {}\n\n", title,
                                created, n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = ids[i];
    auto it = first.find(id);
    const model::PasteIndex* e = it == first.end() ? nullptr : it->second;
    std::optional<std::string> text;
    if (e) text = read_paste_content(e->uucp_path);
    else if (model::valid_paste_id(id)) text = read_paste_content(spool + "/" + id + ".txt");
    out += fmt::format("\n\n===== Result {}/{} =====\nID: {}\nTitle: {}\nTimestamp: {}\nKeywords: {}\nURL: /paste/{}\n\n{}\n",
                       i + 1, n, id, e ? e->title : id, e ? e->timestamp : "",
                       e ? qy::text::join(e->keywords, ", ") : "", id, text.value_or(std::string(kUnavailable)));
  }
  return out;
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
  model::Paste paste;
  paste.content = results_bundle_text(spool, title, ids, utc_now_text());
  paste.title = title;
  paste.description = fmt::format("Search results bundle from {} entries", ids.size());
  paste.keywords = std::vector<std::string>{"search", "bundle", "results"};
  return create_paste_as(paste, spool, agent);
}

}  // namespace quillory::handlers
