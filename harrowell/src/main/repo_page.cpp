// GET "/repo": one repository of the index with what git, GitHub and the
// ledger say about it, as a page or one JSON document. Reads the git
// metadata afresh (one git run) and may refresh the GitHub facts, so the
// route runs on the outbound pool.
#include <filesystem>
#include <system_error>

#include "harrowell/src/github/store.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "harrowell/src/main/pages.hpp"
#include "harrowell/src/meta/readme.hpp"
#include "harrowell/src/meta/render.hpp"
#include "harrowell/src/meta/store.hpp"

namespace harrowell::assets {
// Page template that repo_page fills. Its own namespace keeps it apart from the handler repo
// below.
std::string_view repo();
}

namespace harrowell {

namespace {

// The error_code overload does not throw, so a path that cannot be examined counts as absent. An
// empty path is false without touching the disk. Files pass as well as directories.
bool exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::exists(p, ec);
}

// Stands in when no metadata could be read: the page still renders, with this text in its error
// row.
meta::Meta empty_meta(std::string error) {
  meta::Meta m;
  m.error = std::move(error);
  return m;
}

// Puts the text into the markup as it is; callers escape whatever is not a literal.
std::string grey(std::string_view text) { return "<span class=\"g\">" + std::string(text) + "</span>"; }

// The value is HTML, not text, so each caller escapes its data before wrapping it in tags.
std::string fact(std::string_view label, const std::string& value) {
  return "<tr><td class=\"l\">" + std::string(label) + "</td><td>" + value + "</td></tr>";
}

// Used for the error answers of this route, which stay plain text even when format=json was asked
// for.
qy::http::Response plain(int status, std::string body) {
  return qy::http::Response::bytes(status, std::move(body), "text/plain; charset=utf-8");
}

}  // namespace

// Builds the page from a view that repo() has filled. v.entry and v.meta are dereferenced without
// a test and must be set; v.gh and v.gh_readme may be null and then choose another wording.
std::string repo_page(const RepoView& v, std::string_view prefix) {
  // Trailing slashes go, so "/x/" becomes "/x" and "/" becomes empty; a path starting with a slash
  // can then follow the base without doubling it.
  std::string_view p = prefix;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const std::string base = html_escape(p);
  const Entry& e = *v.entry;
  const meta::Meta& m = *v.meta;
  const std::string key = e.key();

  std::string facts;
  if (m.error) facts += fact("error", "<span style=\"color:#f66\">" + html_escape(*m.error) + "</span>");
  facts += fact("status", "<span style=\"color:" + std::string(state_colour(e.status)) + "\">\xE2\x97\x8F " +
                              html_escape(e.status) + "</span>");
  facts += fact("upstream", "<a href=\"" + html_escape(e.url) + "\">" + html_escape(e.url) + "</a>");
  facts += fact("working tree", html_escape(m.dir));
  facts += fact("git dir", m.git_dir ? html_escape(*m.git_dir) : "\xE2\x80\x94");
  if (m.branch)
    facts += fact("branch", "<code style=\"color:#0ff\">" + html_escape(*m.branch) + "</code>");
  else if (m.detached)
    facts += fact("branch", "<i style=\"color:#ffcc00\">detached HEAD</i>");
  else
    facts += fact("branch", "\xE2\x80\x94");
  facts += fact("HEAD", m.sha ? "<code>" + html_escape(*m.sha) + "</code>" : "\xE2\x80\x94");
  if (m.commit) {
    const auto& c = *m.commit;
    // Twelve characters are enough to recognise the commit; the HEAD row above carries m.sha in
    // full.
    facts += fact("last commit", "<code>" + html_escape(c.sha.substr(0, 12)) + "</code> \xC2\xB7 " +
                                     html_escape(c.date) + " \xC2\xB7 " + html_escape(c.subject) + " \xC2\xB7 " +
                                     grey(html_escape(c.author)));
  } else {
    facts += fact("last commit", grey("no commit read (empty repo, or not a checkout)"));
  }
  facts += fact("refs", std::to_string(m.branches) + " branches \xC2\xB7 " + std::to_string(m.tags) + " tags");
  if (m.remotes.empty()) {
    facts += fact("remotes", "\xE2\x80\x94");
  } else {
    std::string r;
    for (const auto& [name, url] : m.remotes) {
      // The break goes before each remote but the first, so the cell does not end in an empty
      // line.
      if (!r.empty()) r += "<br>";
      r += "<code style=\"color:#8ab4f8\">" + html_escape(name) + "</code> \xE2\x86\x92 " + html_escape(url);
    }
    facts += fact("remotes", r);
  }
  // Three cases: a README was found on disk, there is a git directory without one at the root, or
  // there is no git directory at all and only a dash is shown.
  if (m.readme)
    facts += fact("README", "<code>" + html_escape(m.readme->file) + "</code> \xC2\xB7 " +
                                std::to_string(m.readme->bytes) + " bytes \xC2\xB7 " + grey(html_escape(m.readme->excerpt)));
  else if (m.git_dir)
    facts += fact("README", grey("no README at the root (a bare mirror keeps its README in the object store, not on disk)"));
  else
    facts += fact("README", grey("\xE2\x80\x94"));
  // Three cases again: facts at hand, a GitHub repository without facts, and a repository hosted
  // elsewhere. The middle one also appears after a failed fetch, because repo() then drops what it
  // had.
  if (v.gh) {
    std::string g = html_escape(v.gh->summary());
    if (v.gh->description) g += "<br>" + grey(html_escape(*v.gh->description));
    facts += fact("github", g);
  } else if (v.on_github) {
    facts += fact("github", grey("not read yet \xE2\x80\x94 the stars pass has not reached this repo, or there is no GitHub token"));
  } else {
    facts += fact("github", "\xE2\x80\x94");
  }

  std::string rows;
  for (const auto& row : v.rows) {
    rows += "<tr><td class=\"g\">" + html_escape(row.kind) + "</td><td>" + html_escape(row.path) + "</td><td>";
    // Presence is looked up on disk while the page is built, not taken from the ledger.
    rows += exists(row.path) ? "<span style=\"color:#0f0\">present</span>" : "<span style=\"color:#f66\">gone</span>";
    rows += "</td></tr>";
  }

  std::string readme;
  // A README on this host wins over the one from the GitHub API; the two notices below tell a
  // checkout without a README from a path that is no checkout.
  if (auto html = meta::readme_html(m)) {
    // The renderer escapes the text and allows only safe link addresses.
    readme = std::move(*html);
  } else if (v.gh_readme) {
    readme = "<div class=\"g\" style=\"font-size:11px\"><code>" + html_escape(v.gh_readme->name) + "</code> \xC2\xB7 " +
             std::to_string(v.gh_readme->size) +
             " bytes \xC2\xB7 fetched from the GitHub API (there is no README on this host)</div>" +
             meta::md_to_html(v.gh_readme->text);
  } else if (m.git_dir) {
    readme = grey("No README.md, README.rst, README.txt or README at the root.");
  } else {
    readme = grey("Nothing to read: the path is not a git checkout.");
  }

  // key_q is encoded for use in a URL and then escaped for the attribute around it, while key is
  // only escaped for display. The time in the frame name gives page loads in different seconds
  // different names.
  std::string out = fill(assets::repo(), {{"key", html_escape(key)},
                                          {"key_q", html_escape(url_encode(key))},
                                          {"base", base},
                                          {"dir", html_escape(m.dir)},
                                          {"frame", "onboard-repo-" + std::to_string(unix_now())},
                                          {"facts", std::move(facts)},
                                          {"ledger_rows", std::move(rows)},
                                          {"readme", std::move(readme)}});
  out += log_pane(p);
  return out;
}

// Collects everything repo_page or the JSON document needs. The view holds bare pointers to locals
// of this function and into the snapshot, so it must not outlive the call, and those locals must
// not be moved or reset once it points at them.
qy::http::Response repo(const AppPtr& app, const Input& in) {
  const std::string prefix = prefix_of(*app, in.headers());
  auto chosen = in.query.find("name");
  // "repo" counts only when "name" is absent. No parameter and a malformed one end in the same
  // 400.
  if (chosen == in.query.end()) chosen = in.query.find("repo");
  std::optional<std::string> key;
  if (chosen != in.query.end()) key = valid_repo(chosen->second);
  if (!key) return plain(400, "name must be owner/repo");
  auto snap = snapshot(app, false);
  if (!snap) return plain(503, snap.error());
  // Points into the snapshot's entries, so snap has to stay alive until the answer is built.
  const Entry* entry = nullptr;
  for (const auto& e : (*snap)->index.entries)
    if (e.key() == *key) {
      entry = &e;
      break;
    }
  if (!entry) return plain(404, "no ledger row for " + *key + " \xE2\x80\x94 try the index");

  // Splits the checked key at its slash: "octo/tool" has it at 4, which gives "octo" and "tool".
  const std::size_t slash = key->find('/');
  const std::string owner = key->substr(0, slash), name = key->substr(slash + 1);
  RepoView v;
  v.entry = entry;
  // The index entry is one record per repository here, while the ledger may hold several rows for
  // it, so the file is read again and every matching row kept. If it cannot be read, the rows stay
  // empty and the page is still served.
  if (auto rows = read_ledger(app->master_list, app->github_web))
    for (auto& r : *rows)
      if (r.owner == owner && r.name == name) v.rows.push_back(std::move(r));

  std::string dir;
  // A path that exists comes first, the checkout before the mirror. When neither exists, the
  // recorded one is still used, so that the metadata step has a directory to report on instead of
  // claiming that the ledger has none.
  if (entry->path && exists(*entry->path))
    dir = *entry->path;
  else if (entry->mirror && exists(*entry->mirror))
    dir = *entry->mirror;
  else if (entry->path)
    dir = *entry->path;
  else if (entry->mirror)
    dir = *entry->mirror;
  meta::Meta m;
  if (dir.empty()) {
    m = empty_meta("the ledger has no path for this repo");
  } else if (!app->meta) {
    m = empty_meta("metadata task failed: no metadata store");
  } else {
    // A throw while reading metadata becomes the page's error row, so the ledger and GitHub facts
    // are still shown.
    try {
      m = app->meta->ensure(*key, dir);
    } catch (const std::exception& ex) {
      m = empty_meta(std::string("metadata task failed: ") + ex.what());
    }
  }
  v.meta = &m;

  std::optional<github::Gh> gh;
  std::optional<github::ApiReadme> gh_readme;
  const std::string host = web_host(app->github_web);
  // The test for an empty host is needed because find("") matches at 0 in every URL, which would
  // mark all repositories as hosted on GitHub.
  v.on_github = !host.empty() && entry->url.find(host) != std::string::npos;
  if (v.on_github) {
    try {
      if (app->github) gh = app->github->ensure(*key);
      // The API is asked for a README only when the metadata found none on this host, which spares
      // an outside call per view.
      if (!m.readme && app->readmes) gh_readme = app->readmes->get(*key);
    } catch (const std::exception&) {
      // Both are dropped together: when the README call throws, facts already obtained go as well.
      // The failure does not reach the visitor as an error.
      gh.reset();
      gh_readme.reset();
    }
  }
  v.gh = gh ? &*gh : nullptr;
  v.gh_readme = gh_readme ? &*gh_readme : nullptr;

  if (query_text(in.query, "format") == "json") {
    nlohmann::json ledger = nlohmann::json::array();
    for (const auto& r : v.rows)
      ledger.push_back({{"kind", r.kind}, {"path", r.path}, {"present", exists(r.path)}, {"url", r.url}});
    // Only the README found on this host is rendered here; one from the API is reported by name
    // and size, without its text.
    auto html = meta::readme_html(m);
    nlohmann::json doc = nlohmann::json::object();
    doc["github"] = gh ? gh->to_json() : nlohmann::json(nullptr);
    doc["github_readme"] =
        gh_readme ? nlohmann::json{{"bytes", gh_readme->size}, {"name", gh_readme->name}} : nlohmann::json(nullptr);
    doc["ledger"] = std::move(ledger);
    doc["meta"] = m.to_json();
    doc["readme_html"] = html ? nlohmann::json(*html) : nlohmann::json(nullptr);
    doc["repo"] = entry_json(*entry);
    return json_response(200, doc);
  }
  return qy::http::Response::bytes(200, repo_page(v, prefix), "text/html; charset=utf-8");
}

}  // namespace harrowell
