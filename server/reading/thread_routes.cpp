// The thread pages, the threads list, the thread API and export routes,
// and the binding of this unit's rows (similar pastes and the fronts page
// included).
#include <algorithm>
#include <functional>

#include <fmt/core.h>

#include "lib/http/whole_number.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/core/client_gone.hpp"
#include "server/core/paste_work.hpp"
#include "server/core/routes.hpp"
#include "server/core/settings.hpp"
#include "server/model/spool.hpp"
#include "server/reading/fronts.hpp"
#include "server/reading/similar.hpp"
#include "server/reading/thread_export.hpp"
#include "server/reading/thread_index.hpp"
#include "server/reading/threads.hpp"
#include "server/reading/view.hpp"

namespace quillory::view {

// route_path goes into the links as given, so it must already be fit for HTML; render_thread_page
// builds it from the escaped id. Page 1 of 3 gives "Page 1/3" with just a Next link to page 2, and
// page 3 of 3 just a Prev link to page 2.
std::string render_thread_pager(std::string_view base, std::string_view route_path,
                                std::uint64_t page, std::uint64_t total_pages) {
  std::string out;
  if (page > 1) out += fmt::format("<a href=\"{}{}?page={}\">← Prev</a> ", base, route_path, page - 1);
  out += fmt::format("<span class=\"meta\">Page {}/{}</span>", page, total_pages);
  if (page < total_pages)
    out += fmt::format(" <a href=\"{}{}?page={}\">Next →</a>", base, route_path, page + 1);
  return out;
}

namespace {

// The "Find similar" buttons: each asks the similar-pastes route for five
// results and lists them under its post.
constexpr std::string_view kThreadScript = R"JS((function () {
  var base = __BASE__;
  function esc(v) {
    return (v === undefined || v === null ? '' : String(v))
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }
  document.querySelectorAll('.similar-btn').forEach(function (btn) {
    btn.addEventListener('click', function () {
      var id = btn.getAttribute('data-id');
      var box = document.getElementById('similar-' + id);
      if (!box) return;
      box.textContent = 'Searching...';
      fetch(base + '/api/similar/' + encodeURIComponent(id) + '?limit=5')
        .then(function (r) { return r.json(); })
        .then(function (data) {
          var results = (data && data.results) || [];
          if (!results.length) { box.textContent = 'No similar posts found.'; return; }
          box.innerHTML = results.map(function (r) {
            var score = typeof r.score === 'number' ? r.score : 0;
            return '<div class="similar-item"><a href="' + esc(r.url) + '">' + esc(r.title || r.id) +
              '</a> <span class="meta">score ' + score.toFixed(1) + ' · ' + esc(r.timestamp) +
              '</span><div class="excerpt">' + esc(r.excerpt) + '</div></div>';
          }).join('');
        })
        .catch(function () { box.textContent = 'Similar search failed.'; });
    });
  });
})();)JS";

// The lines both thread pages open with, up to their style rules, and the
// lines after those rules.
void open_page(std::string& out, std::string_view title) {
  // The title is not escaped here; both callers pass fixed text.
  out += fmt::format("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n<title>{}</title>\n<style>\n",
                     title);
}
constexpr std::string_view kStyleEnd = "</style>\n</head>\n<body>\n";

// The script holds __BASE__ without quotes, so js_string has to supply a complete JavaScript
// literal. The 8 is the length of the placeholder; if the placeholder were taken out of the
// script, find would give npos and replace would throw std::out_of_range.
std::string thread_script(std::string_view base) {
  std::string s(kThreadScript);
  s.replace(s.find("__BASE__"), 8, js_string(base));
  return s;
}

}  // namespace

// posts holds just the page to show, while total counts the whole thread. The articles are built
// first and then set into the frame of style rules, navigation, pagers and script.
std::string render_thread_page(std::string_view base, std::string_view id, std::uint64_t page,
                               std::uint64_t total_pages, std::uint64_t total,
                               const std::vector<model::ThreadPost>& posts) {
  const std::string eid = html_escape(id);
  std::string articles;
  for (const auto& p : posts) {
    const std::string pid = html_escape(p.id);
    // An absent reply, description or excerpt becomes an empty string, so its slot in the article
    // below disappears without leaving an empty element.
    std::string reply = p.reply_to
                            ? fmt::format(" <span class=\"meta\">↩ {}</span>", html_escape(*p.reply_to))
                            : std::string();
    std::string desc = p.description
                           ? fmt::format("<div class=\"meta\">{}</div>", html_escape(*p.description))
                           : std::string();
    std::string excerpt =
        p.content_excerpt.empty()
            ? std::string()
            : fmt::format("<div class=\"excerpt\">{}</div>", html_escape(p.content_excerpt));
    // The indent is 24 pixels a level: the first post at depth 0 sits at the margin, one at depth
    // 3 at 72px. The button's data-id and the box's id must come from the same value, because the
    // script finds the box as 'similar-' plus data-id.
    articles += fmt::format(
        "<article class=\"post\" style=\"margin-left:{0}px\"><h2><a "
        "href=\"{1}/paste/{2}\">{3}</a></h2><div class=\"meta\">{4} · {5} bytes · ID: "
        "{2}{6}</div>{7}{8}<button class=\"similar-btn\" data-id=\"{2}\">Find "
        "similar</button><div id=\"similar-{2}\" class=\"similar-results\"></div></article>",
        p.depth * 24, base, pid, html_escape(p.title), html_escape(p.timestamp), p.size, reply,
        desc, excerpt);
  }
  // Built once and shown both above and below the posts. It takes eid, not id, since the pager
  // does no escaping of its own.
  const std::string pager = render_thread_pager(base, "/thread/" + eid, page, total_pages);

  std::string out;
  auto line = [&](std::string_view l) {
    out += l;
    out += '\n';
  };
  open_page(out, "Thread - quillory");
  line("body{background:#000;color:#0f0;font-family:monospace;padding:20px}");
  line("a{color:#0ff;text-decoration:none;margin-right:10px}");
  line(".nav{background:#111;padding:10px;margin:10px 0;border:1px solid #0f0}");
  line(".post{border-left:3px solid #0f0;border-bottom:1px solid #333;padding:12px;margin:12px 0;"
       "background:#080808}");
  line(".meta{color:#888;font-size:12px}");
  line(".excerpt{color:#0a0;white-space:pre-wrap;word-wrap:break-word;margin:8px 0}");
  line(".pager{margin:15px 0}");
  line(".similar-btn{background:#0f0;color:#000;border:none;padding:5px 8px;cursor:pointer;"
       "margin-top:5px}");
  line(".similar-results{margin:8px 0}");
  line(".similar-item{border-left:2px solid #0ff;padding-left:8px;margin:6px 0}");
  // Appended directly, not through line(), because kStyleEnd brings its own newline.
  out += kStyleEnd;
  line(fmt::format(
      "<div class=\"nav\"><a href=\"{0}/\">🏠 Home</a> <a href=\"{0}/browse\">📚 Browse</a> <a "
      "href=\"{0}/threads\">🧵 Threads</a> <a href=\"{0}/paste/{1}\">Paste</a> <a "
      "href=\"{0}/thread/{1}/export\">Export</a> <a href=\"{0}/raw/{1}\">Raw</a></div>",
      base, eid));
  line("<h1>🧵 Thread</h1>");
  line(fmt::format("<p class=\"meta\">ID: {} · {} posts · page {}/{}</p>", eid, total, page,
                   total_pages));
  line(pager);
  line(fmt::format("<div id=\"thread\">{}</div>", articles));
  line(pager);
  // The script has to come after the articles: it looks up the buttons as soon as it runs and
  // would find none if it stood in the head.
  line("<script>");
  line(thread_script(base));
  line("</script>");
  line("</body>");
  out += "</html>";
  return out;
}

// The time shown for a row is whatever its record carries as timestamp; threads_list passes
// records from to_index_record, where that is the thread's latest activity and not the root's own
// time.
std::string render_threads_page(std::string_view base, std::uint64_t page,
                                std::uint64_t total_pages, std::uint64_t total,
                                const std::vector<model::PasteIndex>& roots) {
  std::string rows;
  for (const auto& r : roots) {
    const std::string eid = html_escape(r.id);
    // An empty or "untitled" title gives way to a non-empty description, and failing that the row
    // reads "untitled". thread_post_title differs in its last step, where it falls back to the id.
    std::string title = r.title;
    if (title.empty() || title == "untitled")
      title = r.description && !r.description->empty() ? *r.description : "untitled";
    // The label is cut to 16 code points before it is escaped, so the cut can't fall inside an
    // HTML entity; the link keeps the full value.
    std::string ipfs;
    if (r.ipfs_cid)
      ipfs = fmt::format("<br><a href=\"/ipfs/{}\" target=\"_blank\">IPFS: {}</a>",
                         html_escape(*r.ipfs_cid),
                         html_escape(handlers::first_chars(*r.ipfs_cid, 16)));
    std::string tags;
    for (std::size_t i = 0; i < r.keywords.size(); ++i) {
      if (i) tags += ' ';
      tags += fmt::format("<span class=\"tag\">{}</span>", html_escape(r.keywords[i]));
    }
    rows += fmt::format(
        "<div class=\"thread-root\"><a href=\"{0}/thread/{1}\" target=\"_blank\">{2}</a>\n<div "
        "class=\"meta\">{3} · {4} bytes</div>\n<div class=\"meta\">ID: {1}</div>\nCID: "
        "{5}{6}\n<div class=\"meta\">{7}</div></div>",
        base, eid, html_escape(title), html_escape(r.timestamp), r.size, html_escape(r.cid), ipfs,
        tags);
  }
  const std::string pager = render_thread_pager(base, "/threads", page, total_pages);

  std::string out;
  auto line = [&](std::string_view l) {
    out += l;
    out += '\n';
  };
  open_page(out, "Threads - quillory");
  line("  body{background:#000;color:#0f0;font-family:monospace;padding:20px}");
  line("  a{color:#0ff;text-decoration:none;margin-right:10px}");
  line("  .nav{background:#111;padding:10px;margin:10px 0;border:1px solid #0f0}");
  line("  .thread-root{border-bottom:1px solid #333;padding:12px 0}");
  line("  .meta{color:#888;font-size:12px}");
  line("  .pager{margin:15px 0}");
  line("  .tag{display:inline-block;margin:2px 4px;background:#0f3460;color:#fff;padding:2px 6px;"
       "border-radius:10px;font-size:0.8em}");
  out += kStyleEnd;
  line(fmt::format(
      "<div class=\"nav\"><a href=\"{0}/\">🏠 Home</a> <a href=\"{0}/browse\">📚 Browse</a> <a "
      "href=\"{0}/threads\">🧵 Threads</a></div>",
      base));
  line("<h1>🧵 Thread Roots</h1>");
  line(fmt::format("<p class=\"meta\">{} threads · page {}/{}</p>", total, page, total_pages));
  line(pager);
  line(fmt::format("<div id=\"threads\">{}</div>", rows));
  line(pager);
  line("</body>");
  out += "</html>";
  return out;
}

}  // namespace quillory::view

namespace quillory::handlers {

namespace {

// Page arithmetic shared by the thread routes.
struct PageCut {
  // The page really shown, counted from 1, after the request has been brought into range.
  std::uint64_t page;
  // At least 1, even for an empty list, so "page 1/1" can be shown.
  std::uint64_t pages;
  // from and to bound a half-open range: the items shown are from up to, but not including, to.
  std::size_t from;
  std::size_t to;
};

// size must not be zero, as it divides; paging gives 1 to 50. With 45 items and size 20 there are
// (45 + 19) / 20 = 3 pages, so a request for page 9 becomes page 3 with from 40 and to 45. With no
// items it is page 1 of 1 and an empty range.
PageCut cut_page(std::uint64_t requested, std::uint64_t size, std::size_t total) {
  PageCut c{};
  c.pages = std::max<std::uint64_t>(1, (total + size - 1) / size);
  // Bounding the page before the products below also keeps a huge requested number from
  // overflowing them.
  c.page = std::min(std::max<std::uint64_t>(requested, 1), c.pages);
  c.from = std::min<std::uint64_t>((c.page - 1) * size, total);
  // The last page may be short: page 3 of size 20 would end at 60, and is held to the 45 items
  // there are.
  c.to = std::min<std::uint64_t>(c.page * size, total);
  return c;
}

// The page asked for and its size (1..50, dflt when not given).
struct Paging {
  // page is as asked and may lie past the end; cut_page bounds it once the total is known.
  std::uint64_t page = 1, size = 0;
};

// Each query value can fail outright, which returns its error response, or be absent, which takes
// the default. limit is read first, so its error is the one returned when both are bad. A limit of
// 0 becomes 1 and one of 500 becomes 50.
std::expected<Paging, qy::http::Response> paging(const qy::http::Request& req, std::uint64_t dflt) {
  auto limit = qy::http::query_whole(req, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto page = qy::http::query_whole(req, "page");
  if (!page) return std::unexpected(std::move(page.error()));
  return Paging{page->value_or(1), std::clamp<std::uint64_t>(limit->value_or(dflt), 1, 50)};
}

qy::http::Response thread_not_found() {
  qy::http::Response r(404);
  r.body = "Thread not found";
  return r;
}

std::string path_id(const qy::http::Request& req) { return std::string(req.param("id").value_or("")); }

// Stops a thread's reads once its client has gone.
std::function<bool()> client_left(const qy::http::Request& req) {
  // The function holds a reference to req, so it must not be kept beyond the handler that made it.
  return [&req] { return req.peer_gone(); };
}

}  // namespace

// Works on the shared root list without changing it: positions are ordered instead of the roots,
// and full records are built just for the rows of the page, 50 at most.
qy::http::Response threads_list(qy::http::Request& req) {
  const std::string spool = spool_dir();
  const std::string base = core::base_path();
  // Bad parameters are answered before the root list is asked for, which can cost a walk of the
  // index.
  const auto asked = paging(req, 20);
  if (!asked) return asked.error();
  auto roots = thread_root_list(spool);
  auto c = cut_page(asked->page, asked->size, roots->size());
  // Latest activity first, then the greater id, then list order (what a
  // stable sort gives): only the shown page is put in order.
  std::vector<std::uint32_t> order(roots->size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const ThreadRootList& r = *roots;
  // The last step compares positions, so no two roots tie. nth_element and sort are not stable,
  // and with ties a root could show up on two pages or on none as the pages are asked for one by
  // one.
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    // Timestamps compare as text, greatest first. A root without a latest timestamp gives an empty
    // view and so comes last.
    if (auto ta = r.last_timestamp(a), tb = r.last_timestamp(b); ta != tb) return ta > tb;
    if (r.record(a).id != r.record(b).id) return r.record(a).id > r.record(b).id;
    return a < b;
  };
  // With 45 roots and page 2 of size 20, this moves the best 40 to the front, the next call splits
  // those at 20, and the sort then orders positions 20 to 39. On the last page c.to is the whole
  // length and there is nothing to cut off.
  if (c.to < order.size()) std::nth_element(order.begin(), order.begin() + c.to, order.end(), before);
  if (c.from > 0) std::nth_element(order.begin(), order.begin() + c.from, order.begin() + c.to, before);
  std::sort(order.begin() + c.from, order.begin() + c.to, before);
  std::vector<model::PasteIndex> shown;
  for (std::size_t i = c.from; i < c.to; ++i) shown.push_back(to_index_record(r.entry(order[i])));
  return qy::http::Response::html(
      200, view::render_threads_page(base, c.page, c.pages, roots->size(), shown));
}

// The whole thread is built, excerpts included, before the page is cut, since the total and the
// number of pages come from the number of posts.
qy::http::Response thread_page(qy::http::Request& req) {
  const std::string id = path_id(req);
  const auto asked = paging(req, 10);
  if (!asked) return asked.error();
  auto posts = build_thread_posts(spool_dir(), id, client_left(req));
  // A build stopped because the client left gives an empty list, the same as an unknown id. Asking
  // about the client first keeps the two apart; otherwise a dropped connection would be answered
  // as a 404.
  if (req.peer_gone()) return core::client_gone();
  if (posts.empty()) return thread_not_found();
  auto c = cut_page(asked->page, asked->size, posts.size());
  std::vector<model::ThreadPost> shown(posts.begin() + c.from, posts.begin() + c.to);
  return qy::http::Response::html(
      200, view::render_thread_page(core::base_path(), id, c.page, c.pages, posts.size(), shown));
}

// Takes the same road as thread_page but has no 404: an id without posts is answered with status
// 200, total 0 and total_pages 1.
qy::http::Response api_thread(qy::http::Request& req) {
  const std::string id = path_id(req);
  const auto asked = paging(req, 10);
  if (!asked) return asked.error();
  const std::uint64_t size = asked->size;
  auto posts = build_thread_posts(spool_dir(), id, client_left(req));
  if (req.peer_gone()) return core::client_gone();
  auto c = cut_page(asked->page, size, posts.size());
  std::vector<model::ThreadPost> shown(posts.begin() + c.from, posts.begin() + c.to);
  // The doubled braces are fmt's way to write one literal brace. limit and page report the values
  // used after bounding, so a request for limit=500 is answered with 50.
  std::string body = fmt::format("{{\"limit\":{},\"page\":{},\"posts\":", size, c.page);
  body += model::write_thread_posts(shown);
  body += ",\"thread_id\":";
  // The id comes from the request path, so it has to be quoted and escaped as a JSON string.
  qy::json::append_quoted(body, id);
  body += fmt::format(",\"total\":{},\"total_pages\":{}}}", posts.size(), c.pages);
  return qy::http::Response::json(200, std::move(body));
}

// Builds the thread as one text, splits it by max_bytes and sends either the single part as text
// or the parts as a zip. The checks after the build run in a fixed order: refused budget, client
// gone, unknown id.
qy::http::Response thread_export(qy::http::Request& req) {
  const std::string id = path_id(req);
  auto asked = qy::http::query_whole(req, "max_bytes");
  if (!asked) return asked.error();
  // 5,000,000 when not given; 0 is raised to 1 and anything above 50,000,000 is lowered to that.
  const std::uint64_t max_bytes = std::clamp<std::uint64_t>(asked->value_or(5'000'000), 1, 50'000'000);
  // The content read, the export text, its parts and their zip: a share of
  // the whole-paste budget before any content is read.
  constexpr std::uint64_t kExportWorkPerByte = 4;
  // Declared outside the callback so the share stays held until the handler returns, through the
  // splitting and zipping, and not just during the build.
  std::optional<core::WorkBudget::Share> work;
  std::optional<qy::http::Response> refused;
  // The build can be told no more than yes or no, so the response that explains a refusal is kept
  // in refused for the handler to return. For 1,000,000 bytes of content it asks for a share of
  // 4,000,000.
  auto reserve = [&](std::uint64_t bytes) {
    auto share = core::take_paste_work(req, kExportWorkPerByte * bytes);
    if (!share) refused = std::move(share.error());
    else work = std::move(*share);
    return share.has_value();
  };
  auto ex = build_thread_export(spool_dir(), id, client_left(req), reserve);
  // Tested before ex, so that a refusal is not taken for an unknown thread.
  if (refused) return std::move(*refused);
  if (req.peer_gone()) return core::client_gone();
  if (!ex) return thread_not_found();
  auto parts = split_export_text(id, ex->text, max_bytes);
  // Swapping with an empty temporary gives the buffer up, where clear() may keep its capacity. It
  // must follow the split, which reads the text.
  std::string().swap(ex->text);  // the parts hold it now
  const std::string slug = safe_thread_export_filename(id);
  // Exactly one part goes out as plain text, its content moved into the response; its part name is
  // not used, as the file name comes from the slug.
  if (parts.size() == 1) {
    auto r = qy::http::Response::text(200, std::move(parts.front().second));
    r.set_header("Content-Disposition", fmt::format("attachment; filename=\"thread-{}.txt\"", slug));
    return r;
  }
  auto zip = write_zip(parts);
  if (!zip) return qy::http::Response::text(500, zip.error());
  auto r = qy::http::Response::bytes(200, std::move(*zip), "application/zip");
  r.set_header("Content-Disposition", fmt::format("attachment; filename=\"thread-{}.zip\"", slug));
  return r;
}

void register_thread_routes(core::RouteSink& sink) {
  sink.add(39, "GET", "/threads", threads_list);
  sink.add(57, "GET", "/thread/{id}/export", thread_export);
  sink.add(58, "GET", "/thread/{id}", thread_page);
  sink.add(59, "GET", "/api/thread/{id}", api_thread);
  sink.add(144, "GET", "/api/similar/{id}", similar_pastes);
  sink.add(200, "GET", "/tile/nginx-fronts", nginx_fronts_tile,
           qy::http::RouteOptions{.outbound = true});  // asks the fronts service
}

}  // namespace quillory::handlers
