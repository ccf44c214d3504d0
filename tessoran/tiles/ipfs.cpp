/*
 * Finds IPFS content addresses in a paste and draws them as an HTML card with links and three
 * buttons. find_cids cuts the text into tokens, take strips each token and keeps it when is_cid
 * accepts its shape, and render_ipfs_tile_html turns the list into table rows. Detection and
 * rendering each scan the text themselves, so no state passes between them. The buttons post an
 * action name that matches a key of the refusal table, and the answer loads in the card's own
 * iframe.
 */
#include "tessoran/tiles/ipfs.hpp"

#include <algorithm>

#include "lib/text/text.hpp"
#include "tessoran/ipfs_node/esc.hpp"

namespace tessoran::tiles::ipfs {
namespace {

using ipfs_node::esc;

// The scan stops on reaching this count. The note under the table spells out the number 8, so the
// two must change together.
constexpr std::size_t kMaxCids = 8;

// The first string of each pair is the action value a button posts, so these keys must stay equal
// to the ones in kButtons.
constexpr Refusal kRefusals[] = {
    {"add", "ipfs add runs in dazu-ipfs.service: POST /ipfs-rpc/api/v0/add — a tile does not write to the store"},
    {"pin", "ipfs pin runs in dazu-ipfs.service: POST /ipfs-rpc/api/v0/pin/add?arg=<cid>"},
    {"peers", "ipfs swarm peers runs in dazu-ipfs.service: POST /ipfs-rpc/api/v0/swarm/peers"},
};

struct Button {
  std::string_view action, style, label;
};
constexpr Button kButtons[] = {
    {"add", "background:#65c3ff;color:#032;border:none;padding:8px 16px;border-radius:4px;cursor:pointer", "➕ Add"},
    {"pin", "background:#00aaff;color:#fff;border:none;padding:8px 16px;border-radius:4px;cursor:pointer", "📌 Pin"},
    {"peers", "background:#9933ff;color:#fff;border:none;padding:8px 16px;border-radius:4px;cursor:pointer",
     "🛰 Peers"},
};

bool ends_token(char32_t cp) {
  return qy::text::is_unicode_space(cp) || cp == '"' || cp == '\'' || cp == '/' || cp == '<' || cp == '>' ||
         cp == '`';
}

bool trimmed_char(char c) {
  return std::string_view("\"'(),.:;[]").find(c) != std::string_view::npos;
}

// The base58 alphabet leaves out 0, I, O and l because they are easily mistaken for one another.
bool base58(char c) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum && c != '0' && c != 'I' && c != 'O' && c != 'l';
}

bool base32_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// Tests the shape and decodes nothing: exactly 46 base58 characters beginning "Qm", or 40 to 120
// lower-case base32 characters with one of the three prefixes.
bool is_cid(std::string_view t) {
  if (t.size() == 46 && t.starts_with("Qm")) return std::all_of(t.begin(), t.end(), base58);
  if (t.size() >= 40 && t.size() <= 120 && (t.starts_with("bafy") || t.starts_with("bafk") || t.starts_with("bafz")))
    return std::all_of(t.begin(), t.end(), base32_lower);
  return false;
}

// Adds the token when it names a new CID; false once the list is full.
bool take(std::string_view tok, std::vector<std::string>& cids) {
  while (!tok.empty() && trimmed_char(tok.front())) tok.remove_prefix(1);
  while (!tok.empty() && trimmed_char(tok.back())) tok.remove_suffix(1);
  // Drops a query or fragment stuck to the address, so "Qm...?x=1" is tested, and compared with
  // the list, as "Qm...".
  tok = tok.substr(0, tok.find_first_of("#?"));
  // An empty or repeated token returns true so that the scan goes on; false is kept for a full
  // list.
  if (tok.empty() || std::find(cids.begin(), cids.end(), tok) != cids.end()) return true;
  if (is_cid(tok)) cids.emplace_back(tok);
  return cids.size() < kMaxCids;
}

// Cuts first and escapes the pieces afterwards, so an HTML entity can't be split. A 46-character
// address shows as its first 10 and last 6 characters.
std::string short_form(std::string_view cid) {
  if (cid.size() < 19) return esc(cid);
  return esc(cid.substr(0, 10)) + "…" + esc(cid.substr(cid.size() - 6));
}

}  // namespace

const Identity kIdentity{"ipfs", "IPFS content addresses — open a CID on the gateway, or through this host's block store",
                         "is_ipfs", kRefusals};

std::vector<std::string> find_cids(std::string_view text) {
  std::vector<std::string> cids;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t cp = qy::text::next_code_point(text, pos);
    if (!ends_token(cp)) continue;
    // Two separators in a row leave an empty token, which the first test skips. A full list ends
    // the scan here without reading the rest of the text.
    if (at > start && !take(text.substr(start, at - start), cids)) return cids;
    start = pos;
  }
  // The last token has no separator after it, so the loop never hands it over.
  if (text.size() > start) take(text.substr(start), cids);
  return cids;
}

// The scheme alone is enough to match, which is why the card has to cope with an empty address
// list.
bool IpfsTile::detect(std::string_view text) const {
  return text.find("ipfs://") != std::string_view::npos || !find_cids(text).empty();
}

std::optional<std::string> IpfsTile::render(const TileInput& input) const {
  if (!detect(input.text)) return std::nullopt;
  return render_ipfs_tile_html(input.paste_id, find_cids(input.text));
}

std::string render_ipfs_tile_html(std::string_view paste_id, const std::vector<std::string>& cids) {
  const std::string paste = esc(paste_id);
  // An id holding "/", "?" or "#" must not retarget the form: one encoded segment.
  const std::string action = "/plugin/ipfs/" + esc(qy::text::percent_encode(paste_id)) + "?format=html";
  // The forms name this frame as their target and the iframe carries the same name; if they
  // differed, the answer would open outside the card.
  const std::string frame = "ipfs-output-" + paste;
  const std::size_t n = cids.size();
  constexpr std::string_view td = "<td style=\"padding:4px 8px;border-bottom:1px solid #233\">";

  std::string out;
  out.reserve(2048 + 700 * n);
  out += "<div class=\"ipfs-tile\" style=\"background:#111a2e;border:1px solid #65c3ff;border-radius:8px;"
         "padding:15px;margin:15px 0;font-family:monospace\">\n";
  out += "<h3 style=\"color:#65c3ff;margin:0 0 10px 0\">🌐 IPFS · " + std::to_string(n) + " content address" +
         (n == 1 ? "" : "es") + "</h3>\n";
  out += "<table style=\"width:100%;border-collapse:collapse;font-size:12px\">\n";
  for (const std::string& cid : cids) {
    const std::string c = esc(cid);
    out += "<tr>\n";
    out += std::string(td) + "<code title=\"" + c + "\">" + short_form(cid) + "</code></td>\n";
    out += std::string(td) + "<a href=\"/ipfs-gw/ipfs/" + c +
           "\" target=\"_blank\" rel=\"noopener\" style=\"color:#6cf\">gateway</a></td>\n";
    out += std::string(td) + "<a href=\"/ipfs/" + c +
           "\" target=\"_blank\" rel=\"noopener\" style=\"color:#9c9\">this host</a></td>\n";
    out += std::string(td) + "<a href=\"ipfs://" + c + "\" style=\"color:#cc9\">ipfs://</a></td>\n";
    out += "</tr>\n";
  }
  out += "</table>\n";
  if (n == 0)
    out += "<p style=\"color:#888;margin:0\">this paste names IPFS but carries no content address</p>\n";
  else if (n == kMaxCids)
    out += "<p style=\"color:#888;margin:6px 0 0 0\">first 8 addresses shown</p>\n";
  out += "<div style=\"display:flex;gap:10px;flex-wrap:wrap;margin-top:10px\">\n";
  for (const Button& b : kButtons) {
    out += "<form method=\"post\" action=\"" + action + "\" target=\"" + frame +
           "\" style=\"margin:0\"><input type=\"hidden\" name=\"action\" value=\"";
    out += b.action;
    out += "\"><button class=\"ipfs-btn\" style=\"";
    out += b.style;
    out += "\">";
    out += b.label;
    out += "</button></form>\n";
  }
  out += "</div>\n";
  out += "<iframe name=\"" + frame + "\" title=\"ipfs output\" style=\"width:100%;height:120px;border:0;"
         "background:#0d1220;border-radius:4px;margin-top:10px;display:block\"></iframe>\n";
  out += "<p style=\"color:#778;font-size:11px;margin:8px 0 0 0\">gateway and API are <code>dazu-ipfs.service</code> "
         "on this host; the buttons answer where those calls run</p>\n";
  out += "</div>";
  return out;
}

}  // namespace tessoran::tiles::ipfs
