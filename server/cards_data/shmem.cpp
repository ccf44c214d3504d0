// shmem: every action asks the store afresh; nothing is kept.
#include "server/cards_data/shmem.hpp"

#include <fmt/format.h>

#include <map>

#include "lib/cli/cli.hpp"
#include "lib/http/outbound.hpp"
#include "lib/http_raw/raw_client.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_data/composition.hpp"
#include "server/cards_data/kit.hpp"

namespace quillory::plugins::shmem {

using namespace quillory::cards;
namespace raw = qy::http::raw;

namespace {

// execute answers the four actions listed here; an action added only to this list would end in
// unknown_action.
const Declaration kDecl{"shmem", "0.2.0",
                        "IPLD CAR shmem storage — query live TARQUEL CID blocks from the shmem HTTP service", "shmem",
                        {"detect", "health", "list", "query"}};

// pool_addr falls back to this port and also spells it inside its default address text, so a
// change has to be made in both places.
constexpr std::uint16_t kDefaultPort = 8153;
// list and query both fetch this one listing and do their grouping or filtering here, so the query
// text is not sent to the service.
constexpr std::string_view kBlocksPath = "/blocks?limit=50000";

// A service failure is an ordinary PluginOutput with status "error", because the card's script
// prints the output member of such an answer.
PluginOutput failed(std::string text) { return PluginOutput{{"status", "error"}, {"output", std::move(text)}}; }

class ShmemPlugin : public DeclaredPlugin {
 public:
  ShmemPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    if (action == "detect") {
      // The stored header and sheaf section are not the paste's text.
      bool hit = is_shmem(card_text_of(in.content));
      PluginOutput out{{"is_shmem", hit ? "true" : "false"}};
      // tile_html is set only on a hit, so a caller has to test for it before reading it.
      if (hit) out["tile_html"] = render_shmem_tile_html(in.id, base_path_of(in));
      return out;
    }
    // Unknown names leave here, before the address is read or a connection opened.
    if (action != "health" && action != "list" && action != "query") return unknown_action(action);
    auto [host, port] = pool_addr();
    if (action == "health") {
      auto r = http_get(host, port, "/health");
      if (!r) return failed("❌ Shmem service unreachable: " + r.error());
      return PluginOutput{{"status", "ok"}, {"output", "✅ Shmem service healthy\n" + std::string(qy::text::trim(*r))}};
    }
    auto r = http_get(host, port, kBlocksPath);
    if (!r) return failed((action == "list" ? "❌ Shmem list failed: " : "❌ Shmem query failed: ") + r.error());
    auto blocks = parse_blocks(*r);
    if (!blocks) return failed("❌ " + blocks.error());
    if (action == "list") {
      std::map<std::string, std::size_t> prefixes;
      // A path without a slash makes find return npos, and substr then takes the whole path as its
      // own prefix. emplace keeps the first entry for a repeated prefix. The counts start at 0 and
      // are filled by the second pass, so "a/x", "a/y" and "b" give a = 2 and b = 1.
      for (const auto& b : *blocks) prefixes.emplace(b.path.substr(0, b.path.find('/')), 0);
      // A prefix counts every path that begins with its text.
      for (auto& [prefix, count] : prefixes)
        for (const auto& b : *blocks)
          if (b.path.starts_with(prefix)) ++count;
      std::string text = fmt::format("✅ {} blocks, {} top-level prefixes\n", blocks->size(), prefixes.size());
      for (const auto& [prefix, count] : prefixes) text += fmt::format("  {}/  ({} blocks)\n", prefix, count);
      // The text goes under "list", not "output"; the card's script reads d.output || d.list to
      // cover both.
      return PluginOutput{{"status", "ok"}, {"list", std::move(text)}};
    }
    const std::string q = param_or(in, "query", "");
    // 20 stands when "max" is missing or does not parse as an unsigned number; a max of 0 does
    // parse and gives no hits.
    std::uint64_t max = 20;
    if (auto m = param(in, "max")) {
      if (auto v = qy::text::parse_unsigned<std::uint64_t>(*m)) max = *v;
    }
    // These point into *blocks, which therefore must not be resized or moved before the text below
    // is built.
    std::vector<const BlockEntry*> hits;
    for (const auto& b : *blocks) {
      // The limit is tested before the match, so with 25 matching blocks and the default max the
      // header says 20. Its second number is the size of the full listing, not the number of
      // matches.
      if (hits.size() >= max) break;
      if (q.empty() || b.path.find(q) != std::string::npos || b.description.find(q) != std::string::npos)
        hits.push_back(&b);
    }
    std::string text = fmt::format("✅ Query '{}' → {} of {} blocks (live from :{})\n", q.empty() ? "*" : q, hits.size(),
                                   blocks->size(), port);
    for (const auto* b : hits)
      text += fmt::format("  • {}  [{}]  {}B\n    {}…\n", b->path, qy::text::cut_chars(b->cid, 16), b->size,
                          qy::text::cut_chars(b->description, 60));
    return PluginOutput{{"status", "ok"}, {"output", std::move(text)}};
  }
};

}  // namespace

bool is_shmem(std::string_view text) {
  return contains_any(text, {"[[shmem]]", "ipld-car-shmem", "ipld-car-ipc-shmem", "shmem", "CAR"});
}

// rfind splits at the last colon: "box:9000" gives {"box", 9000}, and "box:x" gives {"box", 8153}.
// A value without a colon yields the loopback default for both parts.
std::pair<std::string, std::uint16_t> pool_addr() {
  const auto v = qy::cli::process_env("JOLV_SHMEM_HTTP");
  std::string_view value = v ? std::string_view(*v) : std::string_view("127.0.0.1:8153");
  auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return {"127.0.0.1", kDefaultPort};
  auto port = qy::text::parse_unsigned<std::uint16_t>(value.substr(colon + 1));
  return {std::string(value.substr(0, colon)), port ? *port : kDefaultPort};
}

std::expected<std::string, std::string> http_get(const std::string& host, std::uint16_t port, std::string_view path) {
  auto head = raw::request_head("GET", path, 0,
                                {{"Host", host}, {"User-Agent", "quillory-shmem"}, {"Accept", "*/*"}, {"Connection", "close"}});
  if (!head) return std::unexpected(head.error());
  // Made after the head is built, so a bad head returns without it, and kept alive to the end of
  // the function so that it spans the call.
  qy::http::OutboundWait outside(qy::http::OnFull::wait_here);
  raw::Target target{host, port, std::string(path)};
  auto r = raw::call(raw::shmem_profile(), target, *head, "",
                     {.deadline = composition::call_deadline(), .reply_cap = composition::kReplyCap});
  if (!r) return std::unexpected(std::move(r.error()));
  // Redirects count as failures too, since 302 lies outside 200 to 299. The error text carries at
  // most 120 characters of the body.
  if (r->status < 200 || r->status > 299)
    return std::unexpected(
        fmt::format("HTTP {} from {}:{}{}: {}", r->status, host, port, path, qy::text::cut_chars(r->body, 120)));
  return std::move(r->body);
}

std::expected<std::vector<BlockEntry>, std::string> parse_blocks(std::string_view body) {
  auto r = read_block_listing(body);
  if (!r) return std::unexpected("parse error: " + r.error());
  return r;
}

std::string render_shmem_tile_html(std::string_view id, std::string_view base_path) {
  // h suits the id attributes. a is for the onclick handlers, where the browser first undoes the
  // HTML escaping and then reads the result as script; so the id is made fit for the script first
  // and for HTML second, and the two steps must keep that order.
  const std::string h = card_escape(id), a = card_escape(attr_js(id));
  // Single braces are fmt fields, so the script's own braces are doubled. A page with several
  // tiles defines runShmem again each time, which works because the id arrives as an argument. The
  // answer is set through textContent, so markup in it stays visible text.
  return fmt::format(
      "<div class=\"shmem-tile\" style=\"background:#1a1a2e;border:1px solid #f05033;border-radius:8px;padding:15px;"
      "margin:10px 0;font-family:monospace;color:#eee\">\n"
      "<h3 style=\"color:#f05033;margin:0 0 10px 0\">\U0001F517 Shmem Storage</h3>\n"
      "<div style=\"display:flex;gap:10px;flex-wrap:wrap\">\n"
      "<input type=\"text\" id=\"shmem-query-{0}\" placeholder=\"path prefix e.g. task-run/\" "
      "style=\"padding:6px;background:#0f0f1e;color:#eee;border:1px solid #444;border-radius:4px\">\n"
      "<button class=\"shmem-btn\" onclick=\"runShmem('{1}','query')\" style=\"background:#f05033;color:#fff;border:none;"
      "padding:6px 12px;border-radius:4px;cursor:pointer\">\U0001F50D Query</button>\n"
      "<button class=\"shmem-btn\" onclick=\"runShmem('{1}','list')\" style=\"background:#00aaff;color:#fff;border:none;"
      "padding:6px 12px;border-radius:4px;cursor:pointer\">\U0001F4CB List</button>\n"
      "<button class=\"shmem-btn\" onclick=\"runShmem('{1}','health')\" style=\"background:#2ecc71;color:#fff;border:none;"
      "padding:6px 12px;border-radius:4px;cursor:pointer\">\U0001F493 Health</button>\n"
      "</div>\n"
      "<pre id=\"shmem-output-{0}\" style=\"display:none;max-height:400px;overflow:auto;font-size:12px;"
      "white-space:pre-wrap;margin-top:10px\"></pre>\n</div>\n"
      "<script>\nfunction runShmem(id, action) {{\n  const base = {2};\n"
      "  const out = document.getElementById('shmem-output-' + id);\n  if (!out) return;\n"
      "  out.style.display = 'block';\n  out.textContent = '\u23F3 Running...';\n"
      "  const body = {{action: action}};\n"
      "  if (action === 'query') {{ const q = document.getElementById('shmem-query-' + id); body.query = q ? q.value : ''; }}\n"
      "  fetch(base + '/plugin/shmem/' + encodeURIComponent(id), {{method: 'POST', headers: {{'Content-Type': "
      "'application/json'}}, body: JSON.stringify(body)}})\n"
      "    .then(r => r.json())\n"
      "    .then(d => {{ out.textContent = d.status === 'ok' ? '\u2705 OK\\n' + (d.output || d.list || '') : "
      "'\u274C Error\\n' + (d.output || d.error || ''); }})\n"
      "    .catch(e => {{ out.textContent = '\u274C ' + e; }});\n}}\n</script>\n",
      h, a, script_js(base_path));
}

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<ShmemPlugin>(); }

}  // namespace quillory::plugins::shmem
