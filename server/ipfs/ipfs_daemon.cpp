/*
 * Reports the state of the IPFS store hosted in this process, as JSON and as an HTML page.
 * daemon_status gathers the figures from ipfs_node, the repo lookup and the environment, and
 * list_pins the pinned CIDs; status_json joins the two, and render_tile lays them out as a page.
 * Apart from a logger no state is kept here, so each call asks its sources again.
 */
#include "server/ipfs/ipfs_daemon.hpp"

#include <cstdlib>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/core/settings.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_node.hpp"

namespace quillory::ipfs_daemon {

using nlohmann::json;

namespace {

using core::base_path;

bool write_token_set() {
  const char* v = std::getenv("IPFS_WRITE_TOKEN");
  // The same conditions authorized in ipfs_api puts on the setting: present, not empty and valid
  // UTF-8.
  return v && *v && qy::text::is_valid_utf8(v);
}

}  // namespace

std::expected<bool, std::string> start_daemon() {
  if (!ipfs::repo_root())
    return std::unexpected(fmt::format("no IPFS repo at $IPFS_PATH or {}", ipfs::kDefaultRepo));
  static const qy::log::Logger log{"quillory::ipfs_daemon"};
  log.info("📦 IPFS: hosted in-process, nothing to start");
  // False is a success meaning that nothing had to be started; a missing repo is the error case
  // above.
  return false;
}

json daemon_status() {
  auto s = ipfs_node::stats();
  std::string base = base_path();
  json j;
  // No separate process exists to probe, so "running" means just that a repo was found.
  j["running"] = ipfs::repo_root().has_value();
  j["mode"] = "in-process";
  // An absent repo path is sent as an explicit null, so the member is present either way.
  j["repo_path"] = s.repo ? json(*s.repo) : json(nullptr);
  j["blocks"] = s.blocks;
  j["bytes"] = s.bytes;
  j["pins"] = s.pins;
  j["pinned_bytes"] = s.pinned_bytes;
  j["gateway_url"] = base + "/ipfs/";
  j["api_url"] = base + "/api/ipfs";
  j["writes_require_token"] = write_token_set();
  j["gateways"] = ipfs_node::gateways();
  return j;
}

std::vector<std::string> list_pins() {
  std::vector<std::string> out;
  // Keeps only the CID of each pin, in the order pins() lists them.
  for (auto& p : ipfs_node::pins()) out.push_back(std::move(p.cid));
  return out;
}

}  // namespace quillory::ipfs_daemon

namespace quillory::ipfs_tile {

using nlohmann::json;

json status_json() {
  json j;
  j["tile"] = "ipfs";
  j["daemon"] = ipfs_daemon::daemon_status();
  j["pins"] = ipfs_daemon::list_pins();
  j["peers"] = json::array();
  return j;
}

namespace {

// Passed to the page template as an argument, so its braces stay single. Pasted into the template
// itself, they would be read as format fields.
constexpr std::string_view kStyle = R"(body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; margin: 0; padding: 20px; background: #1a1a2e; color: #e0e0e0; }
h1 { color: #4cc9f0; border-bottom: 2px solid #4cc9f0; padding-bottom: 10px; }
.status { display: flex; align-items: center; gap: 10px; margin-bottom: 20px; }
.dot { width: 12px; height: 12px; border-radius: 50%; }
.dot.running { background: #4caf50; }
.dot.stopped { background: #f44336; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); gap: 15px; }
.card { background: #16213e; border-radius: 8px; padding: 15px; }
.card h3 { margin-top: 0; color: #4cc9f0; }
.cid { font-family: monospace; font-size: 0.9em; word-break: break-all; }
.peer { font-family: monospace; font-size: 0.85em; word-break: break-all; }
.rep { font-size: 0.8em; font-weight: bold; }
.rep.high { color: #4caf50; }
.rep.medium { color: #ffa726; }
.rep.low { color: #f44336; }
.btn { display: inline-block; padding: 8px 16px; margin: 4px; background: #4cc9f0; color: #000; border-radius: 4px; text-decoration: none; font-size: 0.9em; }
.btn:hover { background: #3aa8d0; }
.btn.secondary { background: #6c757d; color: #fff; }
.btn.secondary:hover { background: #5a6268; }
a { color: #4cc9f0; })";

std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t pos = 0, count = 0;
  // Counts code points, not bytes, so a multi-byte character is not cut in half. A string shorter
  // than n comes back whole.
  while (pos < s.size() && count < n) {
    qy::text::next_code_point(s, pos);
    ++count;
  }
  return s.substr(0, pos);
}

}  // namespace

std::string render_tile() {
  std::string base = core::base_path();
  json status = ipfs_daemon::daemon_status();
  auto pinned = ipfs_daemon::list_pins();
  // The type is tested first because get<bool> throws on a value that is not a boolean.
  bool running = status["running"].is_boolean() && status["running"].get<bool>();
  // Also used as a CSS class, so it must match the .dot.running and .dot.stopped rules in kStyle.
  std::string word = running ? "running" : "stopped";
  std::string state = running ? "Online" : "Offline";
  std::string rows;
  for (const auto& cid : pinned) {
    // Pins file contents are outside text by the time they reach a page.
    std::string esc = qy::text::html_escape(cid);
    // The label is shortened before it is escaped; the other way round the cut could fall inside
    // an entity such as &amp;. The links carry the full CID.
    rows += fmt::format(
        R"(<div class="cid"><a href="/ipfs/{0}" target="_blank">{1}</a> <a class="btn secondary" href="{2}/tile/ipfs/unpin/{0}">unpin</a></div>)",
        esc, qy::text::html_escape(first_chars(cid, 20)), base);
  }
  // The pin count is taken from the same list as the rows, not from the status figures, so the
  // heading agrees with what is shown below it.
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>IPFS Tile</title>
<style>
{style}
</style>
</head>
<body>
<h1>📦 IPFS Tile</h1>
<div class="status"><span class="dot {word}"></span><span>Daemon: {state} | Gateway: {gateway} | API: {api}</span></div>
<div class="grid">
<div class="card">
<h3>Daemon Control</h3>
<a class="btn" href="{base}/tile/ipfs/start">Start</a>
<a class="btn secondary" href="{base}/tile/ipfs/stop">Stop</a>
<a class="btn secondary" href="{base}/tile/ipfs/restart">Restart</a>
</div>
<div class="card">
<h3>Pinned CIDs ({count})</h3>
{rows}
</div>
<div class="card">
<h3>Connected Peers (0)</h3>
</div>
</div>
</body>
</html>
)",
                     fmt::arg("style", kStyle), fmt::arg("word", word), fmt::arg("state", state),
                     fmt::arg("gateway", status["gateway_url"].dump()),
                     fmt::arg("api", status["api_url"].dump()), fmt::arg("base", base),
                     fmt::arg("count", pinned.size()), fmt::arg("rows", rows));
}

}  // namespace quillory::ipfs_tile
