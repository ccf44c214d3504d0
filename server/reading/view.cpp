/*
 * Builds the small pieces that pages are put together from: links under the configured base path,
 * 303 answers, client icons and the action tile, plus a plain text check of finished HTML. The
 * functions share no state and can be called in any order; BASE_PATH is read again for each link.
 * What goes into the tile is escaped first, once for attributes and text and once more,
 * separately, for the script.
 */
#include "server/reading/view.hpp"

#include <cstdlib>

#include <fmt/core.h>

#include "lib/cli/cli.hpp"
#include "lib/text/text.hpp"
#include "server/intake/tagging.hpp"

namespace quillory::handlers {

std::string with_base_url(std::string_view path) {
  auto base = qy::cli::process_env("BASE_PATH");
  if (base && !base->empty() && path.starts_with("/paste/")) {
    // Slashes are trimmed on both sides of the join so that exactly one stands there: BASE_PATH
    // "/q/" with "/paste/a1" gives "/q/paste/a1", and a BASE_PATH of "/" gives "/paste/a1" again.
    std::string_view b = *base;
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    std::string_view p = path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    return fmt::format("{}/{}", b, p);
  }
  return std::string(path);
}

qy::http::Response redirect_to(std::string_view location) {
  // A 303 makes the client fetch the location with GET whatever the request's method was, so a
  // reload after a form post does not post again.
  qy::http::Response r(303);
  r.header("Location", std::string(location));
  return r;
}

std::string_view client_icon(std::string_view client) {
  std::string_view t = qy::text::trim(client);
  if (t.empty()) return "";
  std::string low = tagging::ascii_lower(t);
  if (low == "curl" || low == "wget" || low == "httpie") return "\u2328\uFE0F";
  if (low == "node" || low == "axios" || low == "node-fetch") return "\U0001F7E2";
  if (low == "python" || low == "python-urllib" || low == "python-requests") return "\U0001F40D";
  if (low == "browser") return "\U0001F310";
  if (low == "pastebinit") return "\U0001F4CE";
  // A client that is named but not listed above gets this general icon; a blank one has already
  // returned the empty text.
  return "\U0001F4E1";
}

namespace {
// Counts matches that do not overlap. The needle must not be empty: the search would then find it
// at the same place forever.
std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size()))
    ++n;
  return n;
}
}  // namespace

std::vector<std::string> lint_html(std::string_view html) {
  std::string low = tagging::ascii_lower(html);
  auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
  std::vector<std::string> out;
  if (!(has("<html") && has("</html>"))) out.emplace_back("missing <html> root");
  if (!(has("<head>") && has("</head>"))) out.emplace_back("missing <head>");
  if (!(has("<body>") && has("</body>"))) out.emplace_back("missing <body>");
  if (!(has("<title>") && has("</title>"))) out.emplace_back("missing <title>");
  if (!has("<meta charset")) out.emplace_back("missing charset meta");
  if (!has("<pre")) out.emplace_back("missing <pre> content container");
  // Only the sums over the four tag names are compared, not their nesting: two div openers and one
  // script opener against two closers are reported as open=3 close=2.
  std::size_t open = count_of(html, "<select") + count_of(html, "<div") + count_of(html, "<script") +
                     count_of(html, "<style");
  std::size_t close = count_of(html, "</select>") + count_of(html, "</div>") +
                      count_of(html, "</script>") + count_of(html, "</style>");
  if (open != close) out.push_back(fmt::format("unbalanced tags: open={} close={}", open, close));
  return out;
}

std::string render_actions_tile(std::string_view id, std::string_view base,
                                const std::vector<std::string>& actions) {
  if (actions.empty()) return "";
  std::string buttons;
  for (const auto& a : actions) {
    std::string e = view::html_escape(a);
    buttons += fmt::format("<button class=\"action-btn\" data-action=\"{}\">{}</button>", e, e);
  }
  // The id and base are server-made, but a stored name may still hold a
  // quote: each is escaped for the place it lands in.
  std::string hid = view::html_escape(id);
  // Doubled braces are literal ones for the script. The id goes in twice, escaped for attributes
  // as {0} and as a script literal as {1}; the browser undoes the attribute escaping, so
  // getElementById still finds the tile.
  return fmt::format(
      "<div id=\"actions-{0}\" class=\"actions-tile\" style=\"margin:14px 0;padding:12px;border:1px solid "
      "#0f0;border-radius:6px\">\n"
      "<h3 style=\"margin:0 0 8px 0\">Next steps \u2014 pick one</h3>\n"
      "<div style=\"display:flex;flex-wrap:wrap;gap:8px\">{3}</div>\n"
      "<div id=\"action-status-{0}\" style=\"font-size:12px;color:#0a0;margin-top:6px\"></div>\n"
      "</div>\n"
      "<script>(function(){{var id={1},base={2};var tile=document.getElementById('actions-'+id);"
      "var status=document.getElementById('action-status-'+id);"
      "tile.querySelectorAll('.action-btn').forEach(function(b){{"
      "b.style.background='#002200';b.style.color='#0f0';b.style.border='1px solid #0f0';"
      "b.style.padding='6px 10px';b.style.cursor='pointer';"
      "b.addEventListener('click',function(){{var label=b.getAttribute('data-action');var old=b.textContent;"
      "b.disabled=true;b.textContent='posting\u2026';"
      "fetch(base+'/paste',{{method:'POST',headers:{{'Content-Type':'application/json'}},"
      "body:JSON.stringify({{content:'action: '+label,title:'action \u2014 '+label,reply_to:id}})}})"
      ".then(function(r){{if(r.status===401){{window.location=base+'/login';return null;}}"
      "if(!r.ok){{throw new Error('HTTP '+r.status);}}return r.json();}})"
      ".then(function(d){{if(d){{window.location=base+'/paste/'+d.id;}}}})"
      ".catch(function(e){{status.textContent='could not record the choice: '+e.message;"
      "b.disabled=false;b.textContent=old;}});}});}});}})();</script>",
      hid, view::js_string(id), view::js_string(base), buttons);
}

}  // namespace quillory::handlers
