#include "server/cards_data/tile_pages.hpp"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"
#include "server/core/client_gone.hpp"
#include "server/core/paste_work.hpp"
#include "server/core/routes.hpp"
#include "server/core/settings.hpp"
#include "server/model/index.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"

namespace quillory::cards {

namespace {

struct PageText {
  std::string_view colour, heading_colour, title, h1, intro, back_label, route, query;
};

const PageText& text_of(TilePage p) {
  static const PageText goap{"#ff8800", "#ffcc00", "GOAP Tileserver", "\U0001F3AF GOAP Planner Tileserver",
                             "Pastes detected as GOAP planner configurations.", "\U0001F519 GOAP Tileserver",
                             "/tiles/goap", "goap"};
  static const PageText lirrow{"#00cc88", "#00ffaa", "Lirrow Tileserver", "\U0001F510 Lirrow — Zantor Launch Dialog Proof",
                               "Pastes detected as Lirrow / Zantor launch-dialog security checks.",
                               "\U0001F519 Lirrow Tileserver", "/tiles/lirrow", "lirrow"};
  return p == TilePage::goap ? goap : lirrow;
}

std::string item(TilePage p, std::string_view id, std::string_view base) {
  const std::string hid = qy::text::html_escape(id);
  if (p == TilePage::goap)
    return fmt::format(
        "<div class=\"aimwright-summary\" style=\"background:#16213e;border:1px solid #ff8800;border-radius:8px;"
        "padding:15px;margin:15px 0;font-family:monospace\"><h3 style=\"color:#ffcc00;margin:0 0 6px 0\">\U0001F3AF "
        "GOAP: {}</h3>{}</div>",
        hid, plugins::goap::render_tile_html(id, base));
  return fmt::format(
      "<div class=\"lirrow-tile-summary\" style=\"background:#16213e;border:1px solid #00cc88;border-radius:8px;"
      "padding:15px;margin:15px 0;font-family:monospace\"><h3 style=\"color:#00ffaa;margin:0 0 6px 0;font-size:14px;\">"
      "\U0001F510 Lirrow: {}</h3>{}</div>",
      hid, plugins::lirrow::render_tile_html(id, base));
}

}  // namespace

std::string render_tile_page(TilePage page, const std::string& spool, std::string_view base,
                             const std::function<bool(std::uint64_t)>& admit) {
  const PageText& t = text_of(page);
  std::string items;
  auto index = handlers::shared_index(spool);
  bool stopped = false;
  index->for_each([&](const model::PasteIndex& row) {
    // Only an id and a path the spool rules accept name a file.
    if (stopped || !model::valid_paste_id(row.id)) return;
    auto path = model::path_inside_spool(spool, row.uucp_path);
    if (!path) return;
    if (admit) {
      struct stat st {};
      if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
      if (!admit(static_cast<std::uint64_t>(st.st_size))) {
        stopped = true;
        return;
      }
    }
    auto body = handlers::read_paste_content(*path);
    if (!body) return;
    std::string_view trimmed = qy::text::trim(*body);
    bool hit = page == TilePage::goap ? plugins::goap::is_goap(trimmed) : plugins::lirrow::is_lirrow_config(trimmed);
    if (hit) items += item(page, row.id, base);
  });
  if (stopped) return {};
  // The base path goes into links escaped for the attribute.
  const std::string hbase = qy::text::html_escape(base);
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>{title}</title>\n<style>\n"
      "body{{max-width:900px;margin:0 auto;padding:20px;background:#0a0a0a;color:#0f0;font-family:monospace}}\n"
      "h1{{border-bottom:2px solid {colour};padding-bottom:8px}}\n.nav{{margin-bottom:16px}}\n"
      ".nav a{{color:{colour};margin-right:14px;text-decoration:none}}\n"
      ".aimwright-summary,.lirrow-tile-summary{{background:#1a1a2e;border:1px solid {colour}}}\n"
      ".browse-btn{{display:inline-block;background:{colour};color:#000;padding:8px 16px;border-radius:4px;"
      "text-decoration:none}}\n</style>\n</head>\n<body>\n"
      "<div class=\"nav\"><a href=\"{base}/\">\U0001F3E0 Home</a><a href=\"{base}/browse\">\U0001F4DA Browse</a>"
      "<a href=\"{base}{route}\">{back}</a></div>\n<h1>{h1}</h1>\n<p>{intro}</p>\n{items}\n"
      "<div style=\"margin-top:20px\"><a class=\"browse-btn\" href=\"{base}/browse?q={query}\">Browse all pastes with "
      "&quot;{query}&quot;</a></div>\n</body>\n</html>\n",
      fmt::arg("title", t.title), fmt::arg("colour", t.colour), fmt::arg("base", hbase), fmt::arg("route", t.route),
      fmt::arg("back", t.back_label), fmt::arg("h1", t.h1), fmt::arg("intro", t.intro), fmt::arg("items", items),
      fmt::arg("query", t.query));
}

void register_routes(core::RouteSink& sink) {
  auto page = [](TilePage p) {
    return [p](qy::http::Request& req) {
      // Every paste is read whole, one at a time: each read holds a share of
      // the whole-paste budget (the text, and its trimmed test).
      std::optional<core::WorkBudget::Share> share;
      std::optional<qy::http::Response> refused;
      auto admit = [&](std::uint64_t size) {
        share.reset();
        if (req.peer_gone()) {
          refused = core::client_gone();
          return false;
        }
        auto s = core::take_paste_work(req, size);
        if (!s) {
          refused = std::move(s.error());
          return false;
        }
        share = std::move(*s);
        return true;
      };
      std::string html = render_tile_page(p, handlers::spool_dir(), core::base_path(), admit);
      if (refused) return std::move(*refused);
      return qy::http::Response::html(200, std::move(html));
    };
  };
  sink.add(36, "GET", "/tiles/goap", page(TilePage::goap));
  sink.add(37, "GET", "/tiles/lirrow", page(TilePage::lirrow));
}

}  // namespace quillory::cards
