// GET "/dead": the names GitHub answered null for, with their ledger
// state and age, as a page or JSON. Reads only; never waits for a scan.
#include <unordered_map>

#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/pages.hpp"

namespace harrowell::assets {
// Joins two sources into one listing: the names the GitHub store holds as gone, and the ledger
// status each has in the current snapshot. Without a snapshot the answer is a 503 before the store
// is asked. The list is filtered, counted and then cut to the limit, and only after that does the
// path split into JSON or table rows filled into the embedded page, so both forms carry the same
// names and figures.
std::string_view dead();
}

namespace harrowell {

namespace {

// Folds A to Z only; other bytes pass unchanged, so accented letters must match exactly.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

qy::http::Response dead_route(const AppPtr& app, const Input& in) {
  // Trailing slashes go because links append "/repo": "/x/" becomes "/x", and a lone "/" becomes
  // empty.
  std::string prefix = prefix_of(*app, in.headers());
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  const bool json = query_text(in.query, "format") == "json";
  auto snap = snapshot(app, false);
  if (!snap) return json_response(503, {{"error", snap.error()}, {"status", "error"}});
  const std::string q = query_text(in.query, "q");
  const std::string needle = lowered(q);
  // Zero is raised to one here, whereas filter() takes zero as no limit.
  std::uint64_t limit = limit_of(in.query, 1000);
  if (limit == 0) limit = 1;
  const std::int64_t now = unix_now();

  std::vector<std::pair<std::string, std::uint64_t>> list;
  if (app->github) list = app->github->gone();
  if (!needle.empty())
    std::erase_if(list, [&](const auto& p) { return lowered(p.first).find(needle) == std::string::npos; });
  // Taken before the cut: with 1500 matches and a limit of 1000, count stays 1500 while
  // list.size() becomes 1000.
  const std::size_t count = list.size();
  if (list.size() > limit) list.resize(limit);

  // The values are views of the entries' status text, so snap has to stay alive as long as this
  // map. For a repeated key the later entry wins.
  std::unordered_map<std::string, std::string_view> labels;
  labels.reserve((*snap)->index.entries.size());
  for (const auto& e : (*snap)->index.entries) labels.insert_or_assign(e.key(), e.status);
  auto label_of = [&](const std::string& name) -> std::string_view {
    auto it = labels.find(name);
    return it == labels.end() ? std::string_view("NOT_IN_LEDGER") : it->second;
  };
  auto days_of = [&](std::uint64_t asked) { return days_ago(now, asked); };
  const std::string& web = app->github_web;

  if (json) {
    // The members' order is also their byte order.
    nlohmann::json names = nlohmann::json::array();
    for (const auto& [name, asked] : list) {
      nlohmann::json el;
      el["days_ago"] = days_of(asked);
      el["github"] = web + "/" + name;
      el["repo"] = name;
      el["status"] = std::string(label_of(name));
      names.push_back(std::move(el));
    }
    return json_response(200, {{"count", count}, {"names", std::move(names)}, {"shown", list.size()}});
  }

  const std::string base = html_escape(prefix);
  std::string rows;
  for (const auto& [name, asked] : list) {
    // The name is encoded for the URL first and escaped for the attribute second; base was escaped
    // above.
    rows += "<tr><td><a href=\"" + base + "/repo?name=" + html_escape(url_encode(name)) + "\">" + html_escape(name) +
            "</a></td><td>" + html_escape(label_of(name)) + "</td><td>" + std::to_string(days_of(asked)) +
            "d</td><td><a href=\"" + html_escape(web + "/search?q=" + url_encode(name) + "&type=repositories") +
            "\">github search \xE2\x86\x97</a></td></tr>";
  }
  if (list.empty())
    rows = std::string("<tr><td colspan=\"4\">") +
           (q.empty() ? "nothing yet: the GitHub pass has not answered null for any name" : "no name matches that filter") +
           "</td></tr>";
  std::string note;
  if (list.size() < count)
    note = ", " + std::to_string(list.size()) + " shown \xE2\x80\x94 raise <code>?limit=</code> for the rest";
  // fill() pastes values as they come, so each must already be fit for markup.
  std::string body = fill(assets::dead(), {{"base", base},
                                           {"count", std::to_string(count)},
                                           {"note", std::move(note)},
                                           {"q", html_escape(q)},
                                           {"rows", std::move(rows)}});
  return qy::http::Response::bytes(200, std::move(body), "text/html; charset=utf-8");
}

}  // namespace harrowell
