/*
 * Answers a request for IPFS content with a directory listing, the file's bytes or a 404 page.
 * Both route bodies end in serve_ipfs, which finds the block for the CID or for the path below it,
 * asks describe what kind of node it is, and fetches file content only when it is no directory. If
 * one of these fetches fails, ipfs_missing turns the error text into a list and a plain report.
 * The index query reader and the reputation tile stand apart from this path.
 */
#include "server/archives/ipfs_gateway.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/cli/cli.hpp"
#include "lib/http/body.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/ipfs/ipfs_get.hpp"

namespace quillory::handlers {

using qy::http::Request;
using qy::http::Response;

namespace {

// An unset variable and one that is not valid UTF-8 both come back empty, so the page is built
// with an empty prefix.
std::string env_text(const char* name) {
  auto v = qy::cli::process_env(name);
  if (!v || !qy::text::is_valid_utf8(*v)) return {};
  return *v;
}

std::string_view trim_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string esc(std::string_view s) { return qy::text::html_escape(s); }

// An unsigned decimal with an optional "+", nothing else.
std::optional<std::uint64_t> index_number(std::string_view v) {
  auto n = qy::http::parse_u64(v);
  if (!n) return std::nullopt;
  return *n;
}

std::vector<std::string> detail_lines(std::string_view cid, std::string_view detail) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= detail.size()) {
    std::size_t nl = detail.find('\n', start);
    std::string_view line = detail.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = qy::text::trim(line);
    // The CID is dropped only when it is the whole trimmed line; a line that merely contains it
    // stays.
    if (!line.empty() && line != cid) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

constexpr std::string_view kMissingStyle =
    "body{background:#111;color:#ddd;font-family:ui-monospace,monospace;max-width:860px;margin:24px auto;"
    "padding:0 16px}a{color:#7cf}h1{font-size:1.3em}.cid{word-break:break-all;color:#fc6}"
    "code{color:#f99;word-break:break-all}pre#report{background:#000;border:1px solid #444;padding:12px;"
    "white-space:pre-wrap;word-break:break-all;user-select:all}button{font:inherit;padding:4px 12px}";

// Finds its elements by the ids copy and report, so the markup in ipfs_missing must keep both.
// Browsers offer navigator.clipboard only in secure contexts; where it is absent, or writeText is
// refused, manual selects the report for Ctrl+C instead.
constexpr std::string_view kCopyScript =
    "(function(){var b=document.getElementById('copy'),r=document.getElementById('report');"
    "function later(){setTimeout(function(){b.textContent='Copy report';},2000);}"
    "function manual(){var s=window.getSelection(),g=document.createRange();g.selectNodeContents(r);"
    "s.removeAllRanges();s.addRange(g);b.textContent='Press Ctrl+C';later();}"
    "b.addEventListener('click',function(){"
    "if(!navigator.clipboard||!navigator.clipboard.writeText){manual();return;}"
    "navigator.clipboard.writeText(r.textContent).then(function(){b.textContent='Copied';later();},manual);"
    "});})();";

}  // namespace

IpfsIndexParams ipfs_index_params(std::string_view query) {
  IpfsIndexParams p;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Moved on before the empty-piece check, since that check continues the loop. Without a
    // further "&" start becomes size + 1, which ends the loop; for "q=a&" the last piece is empty
    // and is skipped.
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    std::string value = qy::text::percent_decode(raw);
    if (!qy::text::is_valid_utf8(value)) value.assign(raw);
    if (key == "q" || key == "cid" || key == "name") {
      p.q = std::move(value);
    } else if (key == "offset") {
      // A value that is no number resets the field instead of leaving an earlier one:
      // "offset=5&offset=x" gives 0.
      p.offset = index_number(value).value_or(0);
    } else if (key == "limit") {
      p.limit = index_number(value).value_or(100);
    }
  }
  // Clamped once after all pairs: limit=0 becomes 1, limit=9000 becomes 500, and the fallback of
  // 100 passes unchanged.
  p.limit = std::clamp<std::uint64_t>(p.limit, 1, 500);
  return p;
}

IpfsIndexParams ipfs_index_params(const Request& req) { return ipfs_index_params(req.query); }

Response ipfs_missing(std::string_view cid, std::string_view detail) {
  return ipfs_missing(cid, detail, std::chrono::system_clock::now());
}

Response ipfs_missing(std::string_view cid, std::string_view detail, std::chrono::system_clock::time_point now) {
  const std::string base = env_text("BASE_PATH");
  // Copied into a string in the same statement because the view points into env_text's temporary,
  // which is gone afterwards.
  const std::string base_url(trim_slashes(env_text("BASE_URL")));
  const std::vector<std::string> lines = detail_lines(cid, detail);

  std::string items;
  for (const auto& line : lines) {
    if (!items.empty()) items += '\n';
    items += "<li><code>" + esc(line) + "</code></li>";
  }
  if (items.empty()) items = "<li><code>no source was tried</code></li>";

  std::string report = fmt::format(
      "quillory: CID not served\ncid: {}\nurl: {}{}/ipfs/{}\nchecked: {}\n"
      "verdict: no source returned bytes matching this CID\n\nsources tried:",
      cid, base_url, base, cid, qy::text::rfc3339_seconds(now));
  // The report stays unescaped until it enters the page, where it is escaped once as a whole.
  // Escaping its lines here as well would garble an "&" on the page and in the copied text.
  for (const auto& line : lines) report += "\n  " + line;
  if (lines.empty()) report += "\n  (none)";

  const std::string retry = fmt::format("{}/ipfs/{}", trim_slashes(base), cid);
  const std::string c = esc(cid), b = esc(base);
  std::string page;
  page.reserve(4096 + report.size() * 2);
  page += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + c + " — not served</title>\n<style>" + std::string(kMissingStyle) + "</style>\n</head>\n<body>\n";
  page += "<h1>This block is not available here</h1>\n<p class=\"cid\">" + c + "</p>\n";
  page += "<p>The pastebin's own store does not hold it, and its IPFS node could not<br>\n"
          "retrieve it from the network. Each source that was tried said:</p>\n";
  page += "<ul>\n" + items + "\n</ul>\n";
  page += "<p>If this CID was published somewhere it may simply not be announced yet;<br>\n"
          "retrying later can succeed once a provider is online.</p>\n";
  page += "<h2>Status report</h2>\n<p>Copy this and share it:</p>\n";
  page += "<pre id=\"report\">" + esc(report) + "</pre>\n";
  page += "<p><button id=\"copy\" type=\"button\">Copy report</button></p>\n";
  page += "<p><a href=\"" + esc(retry) + "\">Retry</a> ·<br>\n<a href=\"" + b + "/search?q=" + c +
          "\">Search pastes for this CID</a> ·<br>\n<a href=\"" + b + "/ipfs\">IPFS index</a> ·<br>\n<a href=\"" +
          b + "/cids\">CID references</a></p>\n";
  // Placed last in the body because the script looks up the button and the report as soon as it
  // runs; both must already be parsed.
  page += "<script>" + std::string(kCopyScript) + "</script>\n</body>\n</html>\n";

  Response r = Response::html(404, std::move(page));
  r.header("X-Content-Type-Options", "nosniff");
  // A later retry may succeed, so no cache may keep answering with this 404.
  r.header("Cache-Control", "no-store");
  return r;
}

Response serve_ipfs(std::string_view cid, const std::vector<std::string>& segments) {
  std::string target;
  ipfs_get::Bytes bytes;
  ipfs_get::Source listing_source = ipfs_get::Source::Store;
  if (segments.empty()) {
    auto block = ipfs_get::block(cid);
    if (!block) return ipfs_missing(cid, block.error());
    target = block->cid;
    bytes = std::move(block->bytes);
    listing_source = block->source;
  } else {
    auto resolved = ipfs_get::resolve_path(cid, segments);
    // Errors are reported under the requested CID, not one reached below it, so the page names
    // what the visitor asked for.
    if (!resolved) return ipfs_missing(cid, resolved.error());
    target = std::move(resolved->first);
    bytes = std::move(resolved->second);
  }

  ipfs_get::NodeInfo info = ipfs_get::describe(target, bytes);
  if (info.kind == ipfs_get::NodeInfo::directory || info.kind == ipfs_get::NodeInfo::hamt) {
    Response r = Response::html(200, ipfs_get::render_listing(cid, segments, info.links, listing_source));
    r.header("X-Content-Type-Options", "nosniff");
    return r;
  }

  // The bytes read above only serve to tell the node's kind; the content and its source come from
  // this call. It takes target, because with segments cid names the starting directory and not the
  // file.
  auto file = ipfs_get::file_bytes(target);
  if (!file) return ipfs_missing(cid, file.error());
  std::string type(ipfs_get::content_type(segments, file->first));
  Response r = Response::bytes(200, std::string(file->first.begin(), file->first.end()), type);
  r.header("X-Content-Type-Options", "nosniff");
  r.header("X-Ipfs-Source", std::string(ipfs_get::label(file->second)));
  // The content may have been published by anyone but is served from this site's origin. A sandbox
  // directive without allowances stops scripts and gives the document an opaque origin; the rest
  // limits it to inline styles and data: or blob: images. The prefix test also catches a type with
  // a charset parameter.
  if (type.starts_with("text/html"))
    r.header("Content-Security-Policy", "sandbox; default-src 'none'; img-src data: blob:; style-src 'unsafe-inline'");
  return r;
}

Response ipfs_proxy(Request& req) { return serve_ipfs(req.param("cid").value_or(""), {}); }

Response ipfs_proxy_path(Request& req) {
  std::vector<std::string> segments;
  std::string_view tail = req.param("tail").value_or("");
  std::size_t start = 0;
  // Empty pieces are dropped, so "a//b/" gives a and b, and a tail of slashes alone acts like a
  // request without a path.
  while (start <= tail.size()) {
    std::size_t slash = tail.find('/', start);
    std::string_view seg = tail.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) segments.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return serve_ipfs(req.param("cid").value_or(""), segments);
}

Response ipfs_tile_peer_reputation(std::string_view peer_id) {
  std::string body;
  qy::json::Writer w(body);
  w.begin_object();
  w.key("peer_id");
  w.string(peer_id);
  w.key("reputation");
  w.f64(1.0);
  w.end_object();
  return Response::json(200, std::move(body));
}

}  // namespace quillory::handlers
