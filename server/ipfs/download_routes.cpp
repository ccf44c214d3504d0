// The download page, its form and JSON starts, the job list and the route
// that serves saved files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/http/body.hpp"
#include "lib/http/static_files.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/text.hpp"
#include "lib/json/value.hpp"
#include "server/core/login_required.hpp"
#include "server/core/settings.hpp"
#include "server/ipfs/ipfs_api.hpp"
#include "server/ipfs/ipfs_download.hpp"

namespace quillory::ipfs_download {

namespace {

// Template that render_page fills by replacing its markers. __API__ and __BASEJSON__ stand
// unquoted in the script because their replacements are complete JSON string literals; the other
// markers sit in HTML and get escaped HTML. The script polls the job list every two seconds and
// rebuilds the whole list; a failed poll keeps the last view. It writes job data through
// textContent, so file names can't become markup. An entry of unknown size shows 0% until it is
// done; 512 of 2048 bytes shows 25.0%.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>IPFS downloads</title>
<style>
:root{color-scheme:dark}
body{margin:0;padding:2rem 1.25rem;background:#0e1116;color:#d7dde5;font:14px/1.5 ui-monospace,SFMono-Regular,Menlo,monospace}
main{max-width:72rem;margin:0 auto}
h1{font-size:1.1rem;color:#9fb3c8;margin:0 0 .5rem}
p.note{color:#6f8296;margin:.2rem 0 1rem}
p.error{color:#ff7b72}
form{display:flex;gap:.5rem;margin:0 0 1.5rem}
input[name=cid]{flex:1;padding:.4rem;background:#161b22;color:#d7dde5;border:1px solid #30363d;font:inherit}
button{padding:.4rem .9rem;background:#1f6feb;color:#fff;border:0;font:inherit;cursor:pointer}
section.job{border:1px solid #1c2330;border-radius:6px;padding:.75rem;margin:0 0 1rem}
.head{display:flex;gap:.75rem;align-items:center}
.state{padding:0 .45rem;border-radius:4px;background:#30363d;color:#d7dde5;font-size:.8rem}
.state.done{background:#1a7f37}
.state.error,.state.done_with_errors{background:#b62324}
.state.running,.state.downloading{background:#1f6feb}
p.meta{color:#6f8296;font-size:.8rem;margin:.3rem 0 .6rem;word-break:break-all}
table{width:100%;border-collapse:collapse}
th,td{padding:.25rem .4rem;border-bottom:1px solid #1c2330;text-align:left;vertical-align:top}
td.err{color:#ff7b72}
.bar{display:inline-block;width:6rem;height:.5rem;background:#30363d;margin-right:.4rem;vertical-align:middle}
.bar span{display:block;height:100%;background:#1f6feb}
.empty{color:#6f8296}
a{color:#7cc4ff;text-decoration:none}a:hover{text-decoration:underline}
</style></head><body><main>
<h1>IPFS downloads</h1>
<p class="note">Each file is streamed from the local jolv-ipfs node to <code>__DIR__</code>.<br>
A job keeps running in the background when you close this page.</p>
__ERROR__
<form method="post" action="__BASE__/ipfs/download">
<input type="text" name="cid" value="__CID__" placeholder="directory or file CID" autocomplete="off">
<button type="submit">Start download</button>
</form>
<div id="jobs"><p class="empty">Loading…</p></div>
<script>
const API = __API__;
const BASE = __BASEJSON__;
function human(n) {
  n = Number(n) || 0;
  if (n >= 1073741824) return (n / 1073741824).toFixed(2) + " GiB";
  if (n >= 1048576) return (n / 1048576).toFixed(1) + " MiB";
  if (n >= 1024) return (n / 1024).toFixed(1) + " KiB";
  return n + " B";
}
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
function render(data) {
  const box = document.getElementById("jobs");
  box.replaceChildren();
  const jobs = (data && data.jobs) || [];
  if (!jobs.length) {
    box.appendChild(el("p", "empty", "No download jobs yet. Start one with a CID above."));
    return;
  }
  for (const job of jobs) {
    const entries = job.entries || [];
    let total = 0, done = 0;
    for (const e of entries) { total += Number(e.size) || 0; done += Number(e.downloaded) || 0; }
    const sec = el("section", "job");
    const head = el("div", "head");
    head.appendChild(el("b", "", job.root));
    head.appendChild(el("span", "state " + job.state, job.state));
    sec.appendChild(head);
    let meta = human(done) + " of " + human(total) + " · saved in " + job.dir;
    if (job.finished_at) meta += " · finished " + job.finished_at;
    if (job.error) meta += " · " + job.error;
    sec.appendChild(el("p", "meta", meta));
    const table = el("table");
    const hr = el("tr");
    for (const h of ["file", "state", "progress", "size", "rate", ""]) hr.appendChild(el("th", "", h));
    table.appendChild(hr);
    for (const e of entries) {
      const tr = el("tr");
      const name = el("td");
      if (e.state === "done" && e.path) {
        const a = el("a", "", e.name);
        a.href = BASE + "/ipfs-downloaded/" + encodeURIComponent(job.root) + "/" + encodeURIComponent(e.name);
        name.appendChild(a);
      } else {
        name.textContent = e.name;
      }
      tr.appendChild(name);
      tr.appendChild(el("td", "state " + e.state, e.state));
      const size = Number(e.size) || 0, got = Number(e.downloaded) || 0;
      const p = size > 0 ? Math.min(100, got * 100 / size) : (e.state === "done" ? 100 : 0);
      const prog = el("td");
      const bar = el("span", "bar");
      const fill = el("span");
      fill.style.width = p + "%";
      bar.appendChild(fill);
      prog.appendChild(bar);
      prog.appendChild(document.createTextNode(p.toFixed(1) + "%"));
      tr.appendChild(prog);
      tr.appendChild(el("td", "", size > 0 ? human(size) : "?"));
      tr.appendChild(el("td", "", e.rate_bps ? human(Math.round(e.rate_bps)) + "/s" : ""));
      tr.appendChild(el("td", "err", e.error || ""));
      table.appendChild(tr);
    }
    sec.appendChild(table);
    box.appendChild(sec);
  }
}
async function poll() {
  try {
    const r = await fetch(API, {cache: "no-store"});
    render(await r.json());
  } catch (e) {}
}
poll();
setInterval(poll, 2000);
</script>
</main></body></html>
)PAGE";

// Replaces in place and continues after the inserted text, so a replacement that contains the
// marker isn't expanded again. The marker must not be empty: an empty one matches at every
// position and the loop would not end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}

// A JSON string literal that is also safe inside a script element.
std::string script_string(std::string_view s) {
  std::string out = nlohmann::json(std::string(s)).dump();
  replace_all(out, "<", "\\u003c");
  return out;
}

// Decodes one form value and trims it. Plus signs become spaces before the percent decoding, so an
// encoded plus survives: "a%2Bb+c" gives "a+b c".
std::string decode_value(std::string_view raw) {
  std::string plus(raw);
  for (char& c : plus)
    if (c == '+') c = ' ';
  std::string decoded = qy::text::percent_decode(plus);
  // When the decoded bytes aren't UTF-8, the text before percent decoding is used, with its
  // escapes still in it.
  if (!qy::text::is_valid_utf8(decoded)) decoded = plus;
  return std::string(qy::text::trim(decoded));
}

bool is_cid_key(std::string_view k) { return k == "cid" || k == "root" || k == "id"; }

// Calls f with the key and value of each "&"-separated piece, both still encoded, until f returns
// false. Empty pieces are skipped and a piece without "=" is a key with an empty value: "cid=a&&x"
// gives ("cid", "a") and then ("x", ""). The views point into t, so f must copy what it keeps.
template <class F>
void each_pair(std::string_view t, F&& f) {
  while (!t.empty()) {
    auto amp = t.find('&');
    std::string_view piece = t.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string_view key = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      if (!f(key, value)) return;
    }
    if (amp == std::string_view::npos) break;
    t.remove_prefix(amp + 1);
  }
}

using core::base_path;

}  // namespace

// Accepts three shapes of body: a JSON object, a form, or the bare CID. Text that starts with "{"
// is judged as JSON alone and gives an empty string when it doesn't parse or has no usable member;
// it is never retried as a form.
std::string cid_from_body(std::string_view body) {
  std::string lossy = qy::text::utf8_lossy(body);
  std::string t(qy::text::trim(lossy));
  if (t.starts_with('{')) {
    auto j = qy::json::parse(t);
    if (!j || !j->is_object()) return "";
    // The order of this list is the precedence, not the order in the body. A member that isn't a
    // string is passed over, so {"cid":5,"id":"x"} gives "x".
    for (const char* k : {"cid", "root", "id"})
      if (auto it = j->find(k); it != j->end() && it->is_string())
        return std::string(qy::text::trim(it->get<std::string>()));
    return "";
  }
  // Optional, to tell "cid=" (found, but empty) from a body with no such key, which is then taken
  // whole as the CID.
  std::optional<std::string> found;
  each_pair(t, [&](std::string_view key, std::string_view value) {
    std::string k = qy::text::percent_decode(key);
    if (!qy::text::is_valid_utf8(k)) k = std::string(key);
    if (!is_cid_key(k)) return true;
    found = decode_value(value);
    // Stops the walk, so the first matching pair of a form wins.
    return false;
  });
  return found ? *found : t;
}

// Unlike in a form body, the last matching pair wins here and the keys are compared without
// decoding. No match gives an empty string, which leaves the page's input blank.
std::string cid_from_query(std::string_view query) {
  std::string found;
  each_pair(query, [&](std::string_view key, std::string_view value) {
    if (is_cid_key(key)) found = decode_value(value);
    return true;
  });
  return found;
}

// Fills the template, escaping each value for the place it lands in: html_escape for text and
// attributes, script_string for the script. Only the error paragraph's own tags go in as markup.
std::string render_page(std::string_view base, std::string_view cid, const std::optional<std::string>& error) {
  using qy::text::html_escape;
  std::string page(kPage);
  replace_all(page, "__DIR__", html_escape(download_root().string()));
  replace_all(page, "__ERROR__", error ? "<p class=\"error\">" + html_escape(*error) + "</p>" : std::string());
  replace_all(page, "__BASEJSON__", script_string(base));
  replace_all(page, "__BASE__", html_escape(base));
  replace_all(page, "__API__", script_string(std::string(base) + "/api/ipfs/download"));
  // The CID comes from the request and goes in last, so marker text inside it is not replaced by
  // an earlier step.
  replace_all(page, "__CID__", html_escape(cid));
  return page;
}

// Finds the file on disk for a root and a name taken from the URL, or nothing. The root counts
// only through its parsed CID and the name must be a single path component, so the result is
// always built as download root, CID, name.
std::optional<std::filesystem::path> saved_path(std::string_view root, std::string_view name) {
  auto parsed = qy::mf::parse_cid(root);
  if (!parsed) return std::nullopt;
  // The view is given its length of 3 because the NUL would otherwise end the literal; a NUL in
  // the name would cut the path short when it reaches open.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return std::nullopt;
  // Jobs save under the canonical text; a root given with a path in front
  // must not lead anywhere else.
  auto path = download_root() / parsed->to_string() / std::string(name);
  // With an error code the check returns false instead of throwing, so a missing file or an
  // unreadable directory is simply not found. Directories are refused too.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

}  // namespace quillory::ipfs_download

namespace quillory::handlers {

using qy::http::Request;
using qy::http::Response;
namespace dl = quillory::ipfs_download;

// Only fills the form's input from the query; no job starts until the form is posted. The redirect
// after a successful start leads here with the new job's CID.
Response ipfs_download_page(Request& req) {
  return Response::html(200, dl::render_page(dl::base_path(), dl::cid_from_query(req.query), std::nullopt));
}

namespace {
// A start past the download budget is 507, any other refusal 400.
int refusal_status(const dl::StartError& e) { return e.over_budget ? 507 : 400; }
}  // namespace

Response ipfs_download_start_form(Request& req) {
  // Starting a job writes to the server's disk: an identified agent only,
  // checked before any body byte is read.
  if (!ipfs_api::identified(req)) return login_required();
  auto body = qy::http::raw_body(req);
  if (!body) return std::move(body.error());
  std::string base = dl::base_path();
  // Kept in a variable because a refused start shows the page again with the same text in the
  // input, next to the error message.
  std::string c = dl::cid_from_body(*body);
  auto job = dl::start(c);
  if (!job) return Response::html(refusal_status(job.error()), dl::render_page(base, c, job.error().message));
  // The job's root is the canonical CID text: nothing else of the body
  // reaches the header.
  return Response::redirect(fmt::format("{}/ipfs/download?cid={}", base, qy::text::percent_encode(job->root)), 303);
}

// Does no account check of its own, unlike the two start handlers. The page's script reads this
// list on every poll.
Response api_ipfs_download_list(Request&) { return Response::json(200, dl::jobs_json()); }

// The JSON counterpart of the form start: the same account check before the body, the same body
// shapes and the same refusal statuses, but it answers with the job itself instead of a redirect.
Response api_ipfs_download_start(Request& req) {
  if (!ipfs_api::identified(req)) return login_required();
  auto body = qy::http::raw_body(req);
  if (!body) return std::move(body.error());
  auto job = dl::start(dl::cid_from_body(*body));
  if (!job) return Response::json(refusal_status(job.error()), nlohmann::json{{"error", job.error().message}}.dump());
  return Response::json(200, dl::job_json(*job));
}

Response ipfs_downloaded_file(Request& req) {
  // A missing parameter becomes an empty string, which saved_path refuses, so it ends in the same
  // 404 as an unknown file.
  auto path = dl::saved_path(req.param("root").value_or(""), req.param("name").value_or(""));
  if (!path) return Response::text(404, "not downloaded");
  // Opened only to find out whether it can be read, and closed at once; serve_file gets the path,
  // not this descriptor. A failure here can name the system's reason in the 404.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Response::text(404, fmt::format("cannot open saved file: {}", qy::text::last_os_error()));
  ::close(fd);
  qy::http::FileOptions opts;
  // Inline lets the browser show the file in place, under its saved name. The sandbox header below
  // matters for just that case.
  opts.content_disposition = qy::http::disposition("inline", path->filename().string());
  Response r = qy::http::serve_file(*path, req, opts);
  // Saved files are outside content: never let them script this origin.
  r.set_header("Content-Security-Policy", "sandbox");
  // Keeps the browser to the declared type, so a file served as plain text isn't guessed to be
  // HTML.
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace quillory::handlers
