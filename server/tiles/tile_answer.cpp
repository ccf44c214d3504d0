/*
 * Types a tile's raw text as HTML, plain text, JSON or a full response, and builds the HTML for a
 * failed nested tile and for the list of cdylib mounts. interpret_output tries JSON first, then a
 * leading '<', then settles for plain text. The two builders paste values straight into markup, so
 * names, messages, titles and paths go through html_escape before formatting.
 */
#include "server/tiles/tile_answer.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/json/value.hpp"
#include "lib/text/text.hpp"
#include "server/tiles/mount_table.hpp"

namespace quillory::tile_mount {

std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }

namespace {

// Sets the type and body alone; other fields keep the defaults of TileResponse.
TileResponse typed(std::string_view content_type, std::string body) {
  TileResponse r;
  r.content_type = std::string(content_type);
  r.body = std::move(body);
  return r;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

}  // namespace

TileResponse interpret_output(std::string_view text) {
  std::string_view trimmed = qy::text::trim(text);
  // Numbers, arrays, booleans and null parse too but match neither branch below and fall through:
  // [1,2] is sent as plain text.
  if (auto parsed = qy::json::parse(trimmed)) {
    nlohmann::json& v = *parsed;
    if (v.is_string()) {
      std::string s = v.get<std::string>();
      // Leading whitespace is ignored for this check but stays in the body.
      bool html = qy::text::trim_start(s).starts_with('<');
      return typed(html ? kHtml : kPlain, std::move(s));
    }
    if (v.is_object()) {
      auto body = v.find("body");
      auto html = v.find("html");
      if (body == v.end() && html != v.end() && html->is_string())
        return typed(kHtml, html->get<std::string>());
      if (body != v.end() || html != v.end()) {
        // If read_tile_response declines the object, a string under body, or under html when there
        // is no body, is still served as HTML. A member of another type falls on to the checks
        // below.
        if (auto r = read_tile_response(v)) return *r;
        auto member = body != v.end() ? body : html;
        if (member->is_string()) return typed(kHtml, member->get<std::string>());
      }
      // A status alone is data (a tool's own answer), not a finished
      // response: only a body in one of its two forms makes one.
      if (v.contains("body_base64")) {
        if (auto r = read_tile_response(v)) return *r;
      }
      // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead.
      return typed("application/json",
                   v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  if (!trimmed.empty() && trimmed[0] == '<') return typed(kHtml, std::string(trimmed));
  // Trimming first leaves exactly one newline at the end; empty input gives just that newline.
  return typed(kPlain, std::string(trimmed) + "\n");
}

std::string nested_error(std::string_view name, std::string_view message) {
  // Escaped once and used twice, in a double-quoted attribute and in the text.
  std::string n = html_escape(name);
  return fmt::format(
      "<div class=\"jolv-tile-error\" data-tile=\"{}\" style=\"border:1px solid #f55;color:#f55;"
      "padding:6px 8px;margin:4px 0;font-family:monospace;font-size:11px;white-space:pre-wrap\">"
      "nested tile '{}' failed: {}</div>",
      n, n, html_escape(message));
}

std::string render_yeb_card(const MountTable& table) {
  // Trailing slashes go because the links add their own: /app/ leads to /app/tile/x/, and a lone /
  // becomes empty, giving /tile/x/.
  std::string base(base_path());
  while (!base.empty() && base.back() == '/') base.pop_back();
  base = html_escape(base);
  std::string rows;
  std::size_t count = 0;
  for (const auto& m : table.mounts) {
    // Null for other provider kinds, so count covers the cdylib mounts while the paragraph below
    // reports the size of the whole table.
    const auto* c = std::get_if<CdylibProvider>(&m.doc.provider.v);
    if (!c) continue;
    ++count;
    std::string name = html_escape(m.doc.name);
    // A mount that failed to load keeps its row and is counted; the reason appears under its name.
    std::string err = m.error ? fmt::format("<div style=\"color:#f55;font-size:11px\">not loadable: {}</div>",
                                            html_escape(*m.error))
                              : "";
    // A blank title falls back to name, which is already escaped and must not be escaped again.
    std::string title = qy::text::trim(m.doc.title).empty() ? name : html_escape(m.doc.title);
    std::string abi = c->op ? "yeb_plugin_invoke(&quot;" + html_escape(*c->op) + "&quot;)" : "tile C ABI";
    auto slash = c->path.rfind('/');
    // Shows the file name alone, or the whole path if it has no slash.
    std::string lib = html_escape(slash == std::string::npos ? c->path : c->path.substr(slash + 1));
    rows += fmt::format(
        "<tr><td style=\"padding:3px 8px;vertical-align:top\"><a style=\"color:#0ff\" "
        "href=\"{}/tile/{}/\">{}</a>{}</td><td style=\"padding:3px 8px;vertical-align:top;color:#aaa\">{}"
        "</td><td style=\"padding:3px 8px;vertical-align:top;color:#ffcc00\">{}</td><td "
        "style=\"padding:3px 8px;vertical-align:top;color:#666\">{}</td></tr>",
        base, name, name, err, title, abi, lib);
  }
  std::string all_text = fmt::format(
      "provider.kind = cdylib, from the live mount table ({} mounts in all). The link is the "
      "endpoint that answers; the whole catalogue is at",
      table.mounts.size());
  return fmt::format(
      "<div class=\"yeb-plugins-tile\" style=\"background:#1a1a2e;border:1px solid #ffcc00;"
      "font-family:monospace;padding:8px;margin:8px 0\"><h3 style=\"color:#ffcc00;margin:0 0 6px\">"
      "🧩 YEB plugins · {} cdylib mounts</h3><p>{} <a style=\"color:#0ff\" href=\"{}/tiles\">{}/tiles</a></p>"
      "<table><thead><tr><th>mount</th><th>title</th><th>ABI</th><th>library</th></tr></thead>"
      "<tbody>{}</tbody></table></div>",
      count, all_text, base, base, rows);
}

}  // namespace quillory::tile_mount
