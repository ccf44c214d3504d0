// composition: the view of "composition/1" pastes and the compile actions.
// The plug-in compiles nothing itself: every answer comes from the tile
// service at TESSORAN_URL.
#include "server/cards_data/composition.hpp"

#include <fmt/format.h>

#include <atomic>

#include "lib/cli/cli.hpp"
#include "lib/http/outbound.hpp"
#include "lib/http_raw/raw_client.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "server/cards_data/kit.hpp"

namespace quillory::plugins::composition {

using namespace quillory::cards;
namespace raw = qy::http::raw;

namespace {

// Turns a pasted composition into a view tile or a plain answer by posting its text over HTTP and
// wrapping what comes back. The detect action runs is_composition and, on a hit, render_inline,
// which yields markup for success and failure alike; the other actions return text with a status.
// Both routes take the address from compiler_base, split it with parse_base and send with
// http_call, so an unusable address and a failed call end in the same kind of answer. The only
// changeable state kept here is the call deadline, an atomic.
const Declaration kDecl{"composition", "0.1.0",
                        "composition/1 view tile — renders a tile composition as its compile plan, compiled by the "
                        "tile service",
                        "composition", {"detect", "compile", "report", "backends"}};

constexpr std::string_view kDefaultBase = "http://127.0.0.1:8870";
// Only the opening of the section is matched, in its escaped form and without the attribute's
// closing quote, so further text after the name does not hide it.
constexpr std::string_view kSheafStart = "&lt;div typeof=\"vunst:SheafSection";

// Limits a host to letters, digits, dash, dot and underscore before it reaches the Host header and
// the connect target. A space, a line break, "user@" or a bracketed IPv6 address makes parse_base
// refuse the URL.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Strips ASCII white space only and copies nothing: the result points into the argument, which
// must outlive it.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

std::string_view line_of(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Escapes only the paste id. The label and the inner markup go in as they are, so callers must
// escape whatever plain text they place in those two.
std::string section(std::string_view paste_id, std::string_view label, std::string_view inner) {
  return fmt::format(
      "<section class=\"composition-view\" data-protocol=\"composition/1\" data-paste=\"{}\" "
      "style=\"margin:15px 0\">\n<div style=\"font-family:monospace;font-size:11px;color:#666;margin:0 0 4px "
      "2px\">{}</div>\n{}\n</section>\n",
      card_escape(paste_id), label, inner);
}

constexpr std::string_view kTileStyle =
    "background:#1a1a2e;border:1px solid #f66;border-radius:8px;padding:15px;font-family:monospace";

std::string unreachable_output(std::string_view base, std::string_view error) {
  return fmt::format("❌ compiler unreachable at {}: {}", base, error);
}

class CompositionPlugin : public DeclaredPlugin {
 public:
  CompositionPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    // The stored file: its header and sheaf section are not the paste's text.
    const std::string text = card_text_of(in.content);
    if (action == "detect") {
      bool hit = is_composition(text);
      PluginOutput out{{"is_composition", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_inline(in.id, base_path_of(in), text);
      return out;
    }
    if (action == "compile" || action == "report" || action == "backends") {
      const std::string base = compiler_base();
      auto b = parse_base(base);
      // The address is checked before a path is built, because the host, port and prefix exist
      // only when parsing succeeded.
      if (!b) return PluginOutput{{"status", "error"}, {"output", unreachable_output(base, b.error())}};
      std::expected<Reply, std::string> r;
      if (action == "backends") {
        r = http_call("GET", b->host, b->port, b->prefix + "/api/compiler?probe=1", "text/plain", "");
      } else {
        // Both values are encoded, since an "&" or a space in them would otherwise split or end
        // the query.
        std::string path = fmt::format("{}/api/compose?paste_id={}&base_path={}", b->prefix, query_encode(in.id),
                                       query_encode(base_path_of(in)));
        r = http_call("POST", b->host, b->port, path, "text/plain; charset=utf-8", paste_body(text));
      }
      if (!r) return PluginOutput{{"status", "error"}, {"output", unreachable_output(base, r.error())}};
      // http_call reports success for any status, so the judgement is made here. A 422 gives
      // status "error" and http "422", and the body still becomes the output, which keeps the
      // service's own explanation.
      bool ok = r->status >= 200 && r->status <= 299;
      PluginOutput out{{"status", ok ? "ok" : "error"}, {"output", r->body}};
      if (action != "backends") out["http"] = std::to_string(r->status);
      return out;
    }
    return unknown_action(action);
  }
};

}  // namespace

namespace {
// A millisecond count in an atomic, so that a change on one thread is read whole by calls starting
// on others. A call already running keeps the deadline it read at its start.
std::atomic<std::int64_t> g_deadline_ms{kCallDeadline.count()};
}  // namespace

std::chrono::milliseconds call_deadline() { return std::chrono::milliseconds(g_deadline_ms.load()); }
void set_call_deadline(std::chrono::milliseconds deadline) { g_deadline_ms = deadline.count(); }

std::expected<Base, std::string> parse_base(std::string_view base) {
  using qy::text::debug_quoted;
  constexpr std::string_view scheme = "http://";
  if (!base.starts_with(scheme)) return std::unexpected("compiler url must be http://host:port, got " + debug_quoted(base));
  std::string_view rest = base.substr(scheme.size());
  std::string_view authority = rest;
  Base out;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    // Callers append paths that begin with a slash, so the prefix must not end in one; a bare "/"
    // shrinks to an empty prefix.
    std::string_view prefix = rest.substr(slash);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    out.prefix = std::string(prefix);
  }
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto port = qy::text::parse_unsigned<std::uint16_t>(authority.substr(colon + 1));
    if (!port) return std::unexpected("bad port in " + debug_quoted(authority) + ": " + port.error());
    out.port = *port;
  }
  if (host.empty()) return std::unexpected("no host in " + debug_quoted(base));
  for (char c : host)
    if (!host_char(c)) return std::unexpected("unexpected characters in host " + debug_quoted(host));
  out.host = std::string(host);
  return out;
}

std::expected<Reply, std::string> http_call(std::string_view method, std::string_view host, std::uint16_t port,
                                            std::string_view path, std::string_view content_type,
                                            std::string_view body, std::string_view user_agent) {
  // The head is built before the outbound wait begins, so a head that is refused returns without
  // entering it.
  auto head = raw::request_head(method, path, 0,
                                {{"Host", std::string(host)},
                                 {"User-Agent", std::string(user_agent)},
                                 {"Accept", "*/*"},
                                 {"Content-Type", std::string(content_type)},
                                 {"Content-Length", std::to_string(body.size())},
                                 {"Connection", "close"}});
  if (!head) return std::unexpected(head.error());
  // Must stay a named local: its scope has to cover the blocking call below, and a temporary would
  // end at once.
  qy::http::OutboundWait outside(qy::http::OnFull::wait_here);
  auto r = raw::call(raw::card_client_profile(), raw::Target{std::string(host), port, std::string(path)}, *head, body,
                     {.deadline = call_deadline(), .reply_cap = kReplyCap});
  if (!r) return std::unexpected(std::move(r.error()));
  return Reply{r->status, std::move(r->body)};
}

// Reuses the client's answer parser by placing a made-up response head in front of the body. The
// blank line closing that head must come directly before the first chunk size. A body holding one
// chunk "5", "hello" and the final zero chunk comes back as "hello".
std::expected<std::string, std::string> decode_chunked(std::string_view body) {
  std::string answer = "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  answer += body;
  auto r = raw::parse_answer(raw::card_client_profile(), answer);
  // No connection was made, so the error is described with an empty target.
  if (!r) return std::unexpected(raw::card_client_profile().describe(r.error(), raw::Target{}));
  return std::move(r->body);
}

std::string compiler_base() {
  if (auto v = qy::cli::process_env("TESSORAN_URL")) {
    std::string_view s = trim_ws(*v);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (!s.empty()) return std::string(s);
  }
  return std::string(kDefaultBase);
}

std::string paste_body(std::string_view text) {
  std::string_view body = text;
  // A leading "--- " alone does not prove a stored header. The block up to the first blank line
  // must also hold a line starting with "Title:" or "Keywords:", otherwise the text is the paste's
  // own and stays whole.
  if (text.starts_with("--- ")) {
    std::string_view rest = text.substr(4);
    if (auto blank = rest.find("\n\n"); blank != std::string_view::npos) {
      std::string_view head = rest.substr(0, blank);
      bool labelled = false;
      for (std::size_t pos = 0; pos <= head.size();) {
        std::size_t nl = head.find('\n', pos);
        std::string_view line = line_of(head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (line.starts_with("Title:") || line.starts_with("Keywords:")) labelled = true;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
      if (labelled) body = rest.substr(blank + 2);
    }
  }
  // Everything from the first section start onward is dropped. Trailing white space is trimmed
  // only in this case, so a paste without the section keeps its final line breaks.
  if (auto at = body.find(kSheafStart); at != std::string_view::npos) {
    body = body.substr(0, at);
    while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\n' || body.back() == '\r'))
      body.remove_suffix(1);
  }
  return std::string(body);
}

std::string query_encode(std::string_view text) { return qy::text::percent_encode(text); }

// The first line that is neither blank nor a "#" comment decides: it must start with "protocol"
// and mention "composition/". A protocol line further down does not count.
bool is_composition(std::string_view text) {
  const std::string body = paste_body(text);
  std::string_view rest = body;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = trim_ws(line_of(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("protocol") && line.find("composition/") != std::string_view::npos) return true;
    break;
  }
  // This test starts over from the top of the body and skips white space only, so "[composition]"
  // after a "#" line is not recognised.
  std::string_view lead = body;
  while (!lead.empty() && trim_ws(lead.substr(0, 1)).empty()) lead.remove_prefix(1);
  return lead.starts_with("[composition]");
}

// The error and the address are plain text and are escaped here, because section inserts its inner
// part as markup.
std::string unreachable_card(std::string_view paste_id, std::string_view base, std::string_view error) {
  std::string inner = fmt::format(
      "<div class=\"composition-tile\" style=\"{}\">\n<h3 style=\"color:#f66;margin:0 0 8px 0\">🧩 composition — "
      "compiler unreachable</h3>\n<div style=\"color:#ccc\">{}</div>\n<div style=\"color:#888\">the view slot posts "
      "this paste to <code>{}/tiles/composition</code>; with the tile service back, this card becomes the compile "
      "plan. Set <code>TESSORAN_URL</code> if it lives elsewhere.</div>\n<div style=\"color:#555;font-size:11px\">the "
      "paste itself is unchanged — <code>POST /api/compose</code> answers the same report once the service is "
      "up</div>\n</div>",
      kTileStyle, card_escape(error), card_escape(base));
  return section(paste_id, "view tile · composition/1", inner);
}

// Three outcomes share one frame: the service's tile on a 2xx status, a card with its refusal on
// another status, and the unreachable card when the address or the call fails.
std::string render_inline(std::string_view paste_id, std::string_view base_path, std::string_view text) {
  const std::string base = compiler_base();
  const std::string body = paste_body(text);
  // A steady clock, so that setting the system time cannot distort the figure. It starts before
  // the connection and thus counts connecting and waiting, not just compile time.
  const auto started = std::chrono::steady_clock::now();
  auto b = parse_base(base);
  if (!b) return unreachable_card(paste_id, base, b.error());
  std::string path = fmt::format("{}/tiles/composition?paste_id={}&base_path={}", b->prefix, query_encode(paste_id),
                                 query_encode(base_path));
  auto r = http_call("POST", b->host, b->port, path, "text/plain; charset=utf-8", body);
  if (!r) return unreachable_card(paste_id, base, r.error());
  if (r->status >= 200 && r->status <= 299) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::string label = fmt::format(
        "view tile · composition/1 · compiled by the tile service in {} ms · POST {}/tiles/composition", ms.count(), card_escape(base));
    // On success the body is the finished tile and goes in as markup; the refusal below is treated
    // as text and escaped.
    return section(paste_id, label, r->body);
  }
  std::string inner = fmt::format(
      "<div class=\"composition-tile\" style=\"{}\">\n<h3 style=\"color:#f66;margin:0 0 8px 0\">🧩 composition — "
      "declined by the compiler</h3>\n<div>HTTP {} from {}/tiles/composition</div>\n<pre "
      "style=\"white-space:pre-wrap;color:#f99\">{}</pre>\n</div>",
      kTileStyle, r->status, card_escape(base), card_escape(trim_ws(r->body)));
  return section(paste_id, "view tile · composition/1", inner);
}

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<CompositionPlugin>(); }

}  // namespace quillory::plugins::composition
