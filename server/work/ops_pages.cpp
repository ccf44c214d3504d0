/*
 * Builds three HTML pages about tile mounts, web tiles and hydration by turning each record of the
 * state into one table row and placing the joined rows in a page template. Each page function
 * gathers its state and the request's context, then passes both to a renderer, which calls the row
 * helpers in the unnamed namespace. Templates are filled by position, so the values in a
 * fill_template list must stay in the order of the template's numbered marks. Helpers escape text
 * while they build a fragment, and finished fragments are inserted as they are, since a second
 * escape would show their tags as text.
 */
#include "server/work/ops_pages.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "lib/text/template.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/tiles/tile_host.hpp"
#include "server/tiles/tile_routes.hpp"
#include "server/work/priority_page.hpp"

namespace quillory::ops {
namespace {

// Shares the priority page's escape, so a change to html_escape there changes these pages too.
std::string esc(std::string_view s) { return priority::html_escape(s); }

// Text made only of white space counts as blank, so a title of spaces gets the same fallback as an
// empty one.
bool blank(std::string_view s) { return qy::text::trim(s).empty(); }

// An empty list gives an empty string, so the heading inside head disappears together with its
// items.
std::string list_section(const std::vector<std::string>& items, std::string_view head) {
  if (items.empty()) return {};
  std::string li;
  for (const auto& i : items) li += "<li>" + esc(i) + "</li>";
  return qy::text::fill_template(head, {li});
}

// The views do not own their text; look_of fills them from string literals, which live as long as
// the program.
struct StateLook {
  std::string_view symbol, colour, word;
};

StateLook look_of(hydration::Status s) {
  switch (s) {
    case hydration::Status::deployed: return {"\u25CF", "#0f0", "deployed"};
    case hydration::Status::declared: return {"\u25D0", "#ffcc00", "declared"};
    case hydration::Status::missing: return {"\u25CB", "#f66", "missing"};
    case hydration::Status::not_applicable: return {"\u2014", "#8b949e", "not_applicable"};
  }
  // Reached only by a value outside the four enumerators; with no default case above, a compiler
  // can warn when a new status lacks its own look.
  return {"", "", ""};
}

// A kind not named here gets the neutral grey instead of an error, so a new provider kind still
// renders.
std::string_view kind_colour(std::string_view kind) {
  if (kind == "cdylib") return "#ffcc00";
  if (kind == "exec") return "#4cc9f0";
  if (kind == "http" || kind == "static") return "#0f0";
  return "#8b949e";
}

// Optional parts start as empty strings and stay empty when the document lacks them, so the
// template below needs no conditions of its own.
std::string mount_row(const tile_mount::Mount& m, const PageContext& ctx) {
  const auto& d = m.doc;
  const std::string kind(d.provider.kind());
  const std::string name = esc(d.name);
  std::string a11y, tags, hyd;
  if (!d.a11y.empty()) {
    // The separator goes before every element but the first: levels 1, 2 and 3 become "1,2,3".
    for (std::size_t i = 0; i < d.a11y.size(); ++i) a11y += (i ? "," : "") + std::to_string(d.a11y[i]);
    a11y = "<div class=\"dim\">a11y " + a11y + "</div>";
  }
  if (!d.tags.empty()) {
    // The tags "a" and "b" become "#a #b".
    for (std::size_t i = 0; i < d.tags.size(); ++i) tags += (i ? " #" : "#") + esc(d.tags[i]);
    tags = "<div class=\"dim\">" + tags + "</div>";
  }
  if (!d.hydration.empty()) {
    // One symbol per hydration entry, in document order. An entry whose status text is not
    // recognised adds none, so there can be fewer symbols than entries.
    std::string symbols;
    for (const auto& s : d.hydration)
      if (auto st = hydration::status_from(s.status)) symbols += look_of(*st).symbol;
    hyd = qy::text::fill_template(
        "<div class=\"dim\" title=\"deployed / declared / missing / n/a\">hydration {{0}} <a "
        "href=\"{{1}}/hydration\">?</a></div>",
        {symbols, esc(ctx.base)});
  }
  // Only exec and http mounts get the form; for other kinds the last column stays empty.
  std::string form;
  if (kind == "exec" || kind == "http")
    form = qy::text::fill_template(
        "<form action=\"{{0}}/tile/{{1}}\" method=\"get\" class=\"try\"><input name=\"q\" placeholder=\"q\" size=\"10\"> "
        "<button type=\"submit\">render</button></form>",
        {esc(ctx.base), name});
  // Marks 1 and 4 are used twice, for the name in link and label and for the colour of border and
  // text. A blank title falls back to the name, and the cell shows a shortened cid with the full
  // one in its title attribute.
  return qy::text::fill_template(
      "<tr><td><a href=\"{{0}}/tile/{{1}}\">{{1}}</a><div class=\"dim\">{{2}}</div>{{3}}</td><td><span class=\"badge\" "
      "style=\"border-color:{{4}};color:{{4}}\">{{5}}</span><div class=\"path\">{{6}}</div>{{7}}{{8}}</td><td><code "
      "class=\"cid\" title=\"{{9}}\">{{10}}</code>{{11}}{{12}}{{13}}</td><td>{{14}}</td></tr>",
      {esc(ctx.base), name, esc(blank(d.title) ? d.name : d.title),
       blank(d.description) ? "" : "<div class=\"dim\">" + esc(d.description) + "</div>", std::string(kind_colour(kind)),
       kind, esc(d.provider.detail()), a11y, tags, esc(m.cid), esc(qy::text::cut_chars(m.cid, 18)),
       blank(d.source) ? "" : "<div class=\"dim\">source " + esc(d.source) + "</div>", hyd,
       m.error ? "<div class=\"err\">not loadable: " + esc(*m.error) + "</div>" : "", form});
}

// The error_code overload reports failure by returning false, so a missing or unreadable path
// cannot throw and spoil the whole page.
bool is_dir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// A tile that is not http is judged by whether its target directory exists at the time of
// rendering, with or without a probe. The self and remote cases must come before the port lookup,
// because they are answered without any probe result.
std::string upstream_cell(const web_tiles::WebTile& t, const std::optional<web_tiles::ProbeResult>& probe) {
  if (t.kind != "http") return is_dir(t.target) ? "<span class=\"up\">\u25CF dir</span>" : "<span class=\"down\">\u25CB dir</span>";
  if (t.self) return "<span class=\"up\">\u25CF self</span>";
  if (t.remote) return "<span class=\"dim\">remote</span>";
  const unsigned p = t.port.value_or(0);
  // A port missing from the probe result falls through to the "?" form, which keeps "not tested"
  // apart from "did not answer".
  if (probe && t.port) {
    auto it = probe->find(*t.port);
    if (it != probe->end())
      return it->second ? fmt::format("<span class=\"up\">\u25CF :{}</span>", p)
                        : fmt::format("<span class=\"down\">\u25CB :{}</span>", p);
  }
  return fmt::format("<span class=\"dim\">? :{}</span>", p);
}

std::string web_tile_row(const web_tiles::WebTile& t, const std::optional<web_tiles::ProbeResult>& probe,
                         const PageContext& ctx) {
  const std::string name = esc(t.name);
  std::string cell;
  // The self case wins over the shadowed one. Both show the bare name, because a link to the tile
  // address would not lead to this surface.
  if (t.self) cell = name + "<div class=\"dim\">served by this binary at its own route</div>";
  else if (t.shadowed) cell = name + "<div class=\"dim\">not mounted: a mount document owns this name</div>";
  else cell = qy::text::fill_template("<a href=\"{{0}}/tile/{{1}}/\">{{1}}</a>", {esc(ctx.base), name});
  return qy::text::fill_template(
      "<tr><td>{{0}}<div class=\"dim\">{{1}}</div></td><td><code>{{2}}</code><div class=\"dim\">{{3}}:{{4}}</div></td><td><span "
      "class=\"kind\">{{5}}</span><div class=\"path\">{{6}}</div></td><td>{{7}}</td></tr>",
      {cell, esc(t.title), esc(t.route), esc(t.file.string()), std::to_string(t.line), esc(t.kind), esc(t.target),
       upstream_cell(t, probe)});
}

// Decides only the class of the table row in slot_row; state and evidence are shown alike for both
// groups.
bool host_component(std::string_view id) {
  for (std::string_view h : {"hf", "nix", "ipfs", "pelmor", "chroot", "cloudflare"})
    if (id == h) return true;
  return false;
}

std::string slot_row(const hydration::Slot& s) {
  const StateLook look = look_of(s.status);
  std::string evidence;
  if (!s.evidence.empty()) {
    // Evidence lines are escaped one by one and joined with line breaks afterwards; escaping the
    // joined text would make the breaks visible as text.
    for (std::size_t i = 0; i < s.evidence.size(); ++i) evidence += (i ? "<br>" : "") + esc(s.evidence[i]);
    evidence = "<div class=\"path\">" + evidence + "</div>";
  }
  return qy::text::fill_template(
      "<tr class=\"{{0}}\"><td><span style=\"color:{{1}}\">{{2}}</span> <code>{{3}}</code><div "
      "class=\"dim\">{{4}}</div></td><td><span style=\"color:{{1}}\">{{5}}</span></td><td>{{6}}{{7}}</td></tr>",
      {host_component(s.id) ? "host" : "canonical", std::string(look.colour), std::string(look.symbol), esc(s.id),
       esc(hydration::label(s.id)), std::string(look.word), evidence,
       blank(s.note) ? "" : "<div class=\"dim\">" + esc(s.note) + "</div>"});
}

}  // namespace

void register_operations_pages(core::RouteSink& sink) {
  // Bound before the host check, because this page needs no tile host and must work without one.
  sink.add(201, "GET", "/hydration", [](qy::http::Request& req) { return hydration::page(req); });
  auto host = sink.state().tile_host;
  if (!host) return;  // no tile host: the two table pages stay unbound
  sink.add(203, "GET", "/tiles", [host](qy::http::Request& req) { return tile_mount::page(req, *host); });
  // Probing waits up to 250 ms on loopback connects: off the request pool.
  sink.add(
      204, "GET", "/web-tiles",
      [host](qy::http::Request& req) { return web_tiles::page(req, tile_mount::query_map(req), *host); },
      qy::http::RouteOptions{.outbound = true});
}

}  // namespace quillory::ops

namespace quillory::tile_mount {

std::string render_mounts_page(const MountTable& table, const ops::PageContext& ctx) {
  using ops::esc;
  std::string rows;
  for (const auto& m : table.mounts) rows += ops::mount_row(m, ctx);
  // An empty table gets one row spanning all four columns that tells the operator which setting to
  // look at.
  if (rows.empty())
    rows = "<tr><td colspan=\"4\" class=\"dim\">no mounts: set JOLV_TILE_MOUNTS to a directory of *.json mount "
           "documents</td></tr>";
  // Ten values for marks 0 to 9. The web tile count is taken from the same table as the rows, so
  // the figures on one page agree.
  return qy::text::fill_template(
      ops::mounts_template(),
      {esc(ctx.base), std::to_string(table.mounts.size()), std::string(kProtocol),
       esc(qy::text::join(table.dirs, ", ")), esc(ctx.time), std::to_string(table.web_tiles.size()), rows,
       ops::list_section(table.errors, "<h2>Load errors</h2><ul class=\"err\">{{0}}</ul>"),
       ops::list_section(table.notes, "<h2>Skipped</h2><ul class=\"dim\">{{0}}</ul>"), esc(ctx.absolute)});
}

qy::http::Response page(const qy::http::Request& req, tile_host::TileHost& host) {
  auto table = host.get();  // this request's snapshot
  return qy::http::Response::html(200, render_mounts_page(*table, ops::context_of(req)));
}

}  // namespace quillory::tile_mount

namespace quillory::web_tiles {

std::string render_page(const std::vector<WebTile>& tiles, const std::vector<std::string>& notes,
                        const std::optional<ProbeResult>& probe, const ops::PageContext& ctx) {
  using ops::esc;
  std::string rows;
  for (const auto& t : tiles) rows += ops::web_tile_row(t, probe, ctx);
  if (rows.empty())
    rows = "<tr><td colspan=\"4\" class=\"dim\">no nginx surfaces: set JOLV_NGINX_TILE_DIRS to the trees to "
           "read</td></tr>";
  const std::string base = esc(ctx.base);
  // Tests whether a probe was made, not whether it found anything: an empty result still reads
  // "on" and offers the link that stops probing.
  const std::string toggle = probe ? "<a href=\"" + base + "/web-tiles\">stop probing</a>"
                                   : "<a href=\"" + base + "/web-tiles?probe=1\">probe upstreams</a>";
  return qy::text::fill_template(
      ops::web_tiles_template(),
      {base, toggle, std::to_string(tiles.size()), probe ? "on" : "off", rows,
       ops::list_section(notes, "<h2>Notes</h2><ul class=\"dim\">{{0}}</ul>"), esc(ctx.absolute)});
}

qy::http::Response page(const qy::http::Request& req, const std::map<std::string, std::string>& query,
                        tile_host::TileHost& host) {
  auto table = host.get();
  std::vector<WebTile> tiles;
  for (const auto& e : table->web_tiles) {
    // An entry that cannot be converted still gets a row with its name and shadowed flag, so the
    // page's count matches the number of entries in the table.
    if (auto t = from_entry(e)) tiles.push_back(std::move(*t));
    else {
      WebTile bare;
      bare.name = e.name;
      bare.shadowed = e.shadowed;
      tiles.push_back(std::move(bare));
    }
  }
  auto p = query.find("probe");
  // Stays empty unless the value is exactly "1"; "probe=true" or "probe=0" opens no connection.
  std::optional<ProbeResult> probe;
  if (p != query.end() && p->second == "1") probe = probe_ports(tiles);
  return qy::http::Response::html(200, render_page(tiles, table->notes, probe, ops::context_of(req)));
}

}  // namespace quillory::web_tiles

namespace quillory::hydration {

// The counts come from the report's own summary and are not recounted from the slots.
std::string render_page(const Report& report, const PageSettings& settings, const ops::PageContext& ctx) {
  using ops::esc;
  std::string rows;
  for (const auto& s : report.slots) rows += ops::slot_row(s);
  const auto& c = report.summary;
  return qy::text::fill_template(ops::hydration_template(),
                                 {esc(ctx.base), std::to_string(c.deployed), std::to_string(c.declared),
                                  std::to_string(c.missing), std::to_string(c.not_applicable), esc(settings.root),
                                  esc(settings.artifact), esc(settings.bind), esc(ctx.time), rows, esc(ctx.absolute)});
}

// The report and the three settings are fetched again for each request, so nothing is kept between
// two page loads.
qy::http::Response page(const qy::http::Request& req) {
  auto ctx = ops::context_of(req);
  return qy::http::Response::html(200, render_page(report(), {root(), artifact_path(), bind_address()}, ctx));
}

}  // namespace quillory::hydration
