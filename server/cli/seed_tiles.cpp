/*
 * Stores the mount documents of generated web tiles as pastes in a spool, or lists them in a dry
 * run. The runner settles the spool, obtains the documents, and builds one JSON row for each. Both
 * output forms are then made from those same rows, after the loop has ended. A failure therefore
 * returns before anything is printed.
 */
#include <algorithm>
#include <filesystem>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/cids/collection.hpp"
#include "server/cli/runners.hpp"
#include "server/intake/create_paste.hpp"
#include "server/tiles/mount_doc.hpp"
#include "server/web_tiles/web_tiles.hpp"

namespace quillory {

// Tags ["web", "tile", "web"] give ["tile", "web"]: the seeded "tile" also absorbs a tag of that
// name.
std::vector<std::string> seed_keywords(const std::vector<std::string>& tags) {
  std::vector<std::string> out{"tile"};
  for (const auto& t : tags)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

RunOutcome run_seed_web_tiles_cli(const SeedWebTilesArgs& a, Output& out) {
  // A blank --spool or UUCP_SPOOL is refused here, before anything is read.
  auto spool = destination_spool(a.spool);
  if (!spool) return std::unexpected(spool.error());

  web_tiles::Generated g;
  // Directories named by the caller replace the default source; the two are not combined.
  if (!a.dirs.empty()) {
    std::vector<std::filesystem::path> dirs(a.dirs.begin(), a.dirs.end());
    g = web_tiles::generated_in(dirs, std::nullopt, true);
  } else {
    g = web_tiles::generated();
  }

  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& doc : g.mounts) {
    const std::string title = "tile: " + doc.name;
    std::string content = tile_mount::write_mount_doc_pretty(doc);
    nlohmann::ordered_json row;
    // A dry row carries the document's size and a null id. The text listing later relies on that
    // null to print "(dry run)".
    if (a.dry_run) {
      row["bytes"] = content.size();
      row["id"] = nullptr;
    } else {
      model::Paste paste;
      paste.content = std::move(content);
      paste.title = title;
      paste.description = doc.description;
      paste.keywords = seed_keywords(doc.tags);
      const qy::http::Response answer = handlers::create_paste_as(paste, *spool, std::nullopt);
      // The first failure ends the run. Nothing here undoes documents stored earlier in the loop,
      // and their ids are not printed.
      if (answer.status != 200)
        return std::unexpected(
            fmt::format("create paste for {}: {}", doc.name, cid_collection::creation_error(answer)));
      auto body = qy::json::parse(answer.body);
      if (!body) return std::unexpected(fmt::format("parse response for {}: {}", doc.name, body.error()));
      // Status 200 alone does not count as stored: the body must be an object with a string id.
      // The object test comes first because indexing another JSON type by key would throw.
      if (!body->is_object() || !body->contains("id") || !(*body)["id"].is_string())
        return std::unexpected(fmt::format("{} was not stored: {}", doc.name, qy::text::utf8_lossy(answer.body)));
      row["id"] = (*body)["id"].get<std::string>();
    }
    row["name"] = doc.name;
    row["provider"] = std::string(doc.provider.kind());
    row["title"] = title;
    rows.push_back(std::move(row));
  }

  if (a.json) {
    nlohmann::ordered_json j;
    j["dry_run"] = a.dry_run;
    j["notes"] = g.warnings;
    j["spool"] = *spool;
    j["stored"] = std::move(rows);
    j["surfaces"] = g.tiles.size();
    out.print(qy::json::dump(j) + "\n");
    return Outcome::finished;
  }
  std::string text;
  for (const auto& row : rows)
    text += fmt::format("{}  {}  {}\n", row["id"].is_null() ? std::string("(dry run)") : row["id"].get<std::string>(),
                        row["name"].get<std::string>(), row["title"].get<std::string>());
  // The two counts may differ: rows come from the mount documents, surfaces from the tiles.
  text += fmt::format("{}: {} document(s) from {} surface(s){}\n", *spool, rows.size(), g.tiles.size(),
                      a.dry_run ? " (dry run)" : "");
  for (const auto& note : g.warnings) text += fmt::format("note: {}\n", note);
  out.print(text);
  return Outcome::finished;
}

}  // namespace quillory
