// "deck": the export ledger written by the yeb tool, shown as a deck of
// collectible cards (the newest export of each distribution). The ledger
// is only read, afresh on every card and "list" call.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_forge/button_card.hpp"
#include "server/cards_forge/cards.hpp"
#include "server/cards_forge/family.hpp"

namespace quillory::plugins::deck {

namespace {

using namespace cards_forge;

constexpr Declaration kDeclaration{
    "deck", "0.1.0",
    "Collectors' deck — the yeb export distribution (source+binary posts) as NFT-style cards: overt links, covert "
    "hashes"};
// Both constants serve as recognition marks in is_deck; the id is also the target of the card's
// link to the intent post.
constexpr std::string_view kIntentId = "20261210_155231_untitled_hy45jidxlnmp";
constexpr std::string_view kIntentCid = "bafkreihy45jidxlnmpoquhfywtjkm2felfsomy5562wvuwhw5zwna6rwce";
constexpr std::string_view kTiles[] = {"deck-nft", "deck-build", "deck-fetch", "deck-extend", "deck-record"};

// Unset and empty look the same to the caller, so ledger_path skips an empty override.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Any stat failure counts as absent, a directory that may not be searched included.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The operator's home when HOME is unset: the running user's home
// directory from the account database.
std::string fallback_home() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/root";
}

// Walks one or two levels, as in manifest, then url. A missing key, a parent that is not an object
// and a value that is not a string all give "", so callers cannot tell them apart.
std::string str_at(const nlohmann::json& obj, std::string_view key, std::string_view sub = {}) {
  const nlohmann::json* v = &obj;
  auto step = [&](std::string_view k) {
    if (!v->is_object()) return false;
    auto it = v->find(std::string(k));
    if (it == v->end()) return false;
    v = &*it;
    return true;
  };
  if (!step(key) || (!sub.empty() && !step(sub))) return {};
  return v->is_string() ? v->get<std::string>() : std::string();
}

// The unsigned test must come first, because is_number_integer is true for unsigned values as
// well. A stamp above the int64 maximum becomes 0 instead of wrapping to a negative number;
// fractions and strings are 0 too, which sorts such entries after those with a positive stamp.
std::int64_t stamp_of(const nlohmann::json& obj) {
  auto it = obj.find("at_unix");
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// A negative or fractional size reads as 0, the same as a missing one.
std::uint64_t bytes_of(const nlohmann::json& obj) {
  auto b = obj.find("binary");
  if (b == obj.end() || !b->is_object()) return 0;
  auto it = b->find("bytes");
  if (it == b->end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// The heading counts all distributions, while the lines stop after 40.
std::string list_text() {
  auto cards = read_cards();
  std::string out = fmt::format("{} distinct distributions in {}\n", cards.size(), ledger_path());
  for (std::size_t i = 0; i < cards.size() && i < 40; ++i) {
    const Card& c = cards[i];
    out += fmt::format("{} v{} ({}) record {}\n", c.name, c.version, c.kind, c.manifest_cid);
  }
  return out;
}

PluginResult execute(const PluginInput& in) {
  std::string action = action_of(in);
  if (action == "detect") {
    bool hit = is_deck(text_of(in));
    PluginOutput out{{"is_deck", hit ? "true" : "false"}};
    // The card is rendered only on a hit, which spares other pastes the ledger read.
    if (hit) out["tile_html"] = render_deck_tile_html(in.id, base_path_of(in));
    return out;
  }
  if (action == "list") return status_output("ok", list_text());
  return unknown_action(action);
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }

// The two environment overrides win in this order and are returned without checking that the file
// exists, so a wrong path shows up in the card's message instead of being replaced silently.
std::string ledger_path() {
  if (std::string p = env_text("YEB_EXPORTS_LEDGER"); !p.empty()) return p;
  if (std::string d = env_text("YEB_EXPORT_DIR"); !d.empty()) return fmt::format("{}/exports.jsonl", d);
  constexpr std::string_view rel = "yeb-server/exports/exports.jsonl";
  const char* home = std::getenv("HOME");
  std::string fallback = fallback_home();
  std::string candidate = fmt::format("{}/{}", home ? std::string(home) : fallback, rel);
  if (exists(candidate)) return candidate;
  std::string second = fmt::format("{}/{}", fallback, rel);
  // With neither file present the HOME path is returned, so the message on an empty deck names the
  // first place looked at.
  return exists(second) ? second : candidate;
}

// Keeps one card per name, version and kind: the one with the highest stamp. Lines that are empty,
// not valid JSON, not an object or without a name are skipped, so one damaged line does not cost
// the rest.
std::vector<Card> cards_from(std::string_view ledger) {
  std::vector<Card> kept;
  std::unordered_map<std::string, std::size_t> at;  // key -> index in kept
  std::size_t pos = 0;
  while (pos < ledger.size()) {
    std::size_t lf = ledger.find('\n', pos);
    std::string_view line = ledger.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // A last line without a line break moves pos to the end and so finishes the loop.
    pos = lf == std::string_view::npos ? ledger.size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not UTF-8 costs only itself.
    if (line.empty() || !qy::text::is_valid_utf8(line)) continue;
    auto value = qy::json::parse(line);
    if (!value || !value->is_object()) continue;
    const nlohmann::json& o = *value;
    Card c;
    c.name = str_at(o, "name");
    if (c.name.empty()) continue;
    c.version = str_at(o, "version");
    c.kind = str_at(o, "kind");
    c.manifest_url = str_at(o, "manifest", "url");
    c.manifest_cid = str_at(o, "manifest", "cid");
    c.source_url = str_at(o, "source", "url");
    c.source_cid = str_at(o, "source", "cid");
    c.binary_url = str_at(o, "binary", "url");
    c.binary_ipfs_cid = str_at(o, "binary", "ipfs_cid");
    c.binary_sha256 = str_at(o, "binary", "sha256");
    c.at_unix = stamp_of(o);
    c.bytes = bytes_of(o);
    // The key joins three texts with a separator JSON strings may hold but
    // lengths make unambiguous.
    std::string key = fmt::format("{}:{}:{}:{}:{}", c.name.size(), c.version.size(), c.name, c.version, c.kind);
    // The two lengths keep apart what the joined text alone would not: name "a:b" with version "c"
    // starts "3:1:a:b:c", name "a" with version "b:c" starts "1:3:a:b:c".
    auto it = at.find(key);
    if (it == at.end()) {
      // The map stores an index, not a pointer, because push_back may move the cards. The size is
      // taken before the push, so it is the new card's position.
      at.emplace(std::move(key), kept.size());
      kept.push_back(std::move(c));
    } else if (c.at_unix > kept[it->second].at_unix) {
      kept[it->second] = std::move(c);  // equal stamps keep the earlier line
    }
  }
  // Newest first, then by name. Being stable, the sort leaves cards that tie on both, such as two
  // kinds of one name, in the order their keys first appeared in the ledger.
  std::stable_sort(kept.begin(), kept.end(), [](const Card& a, const Card& b) {
    if (a.at_unix != b.at_unix) return a.at_unix > b.at_unix;
    return a.name < b.name;
  });
  return kept;
}

std::vector<Card> read_cards() {
  auto text = qy::fs::read_file(ledger_path());
  // An unreadable ledger looks the same as an empty one; the renderer then shows its hint instead
  // of failing.
  if (!text) return {};
  return cards_from(*text);
}

bool is_deck(std::string_view text) {
  // These marks must match exactly; the phrase below is found in any ASCII case, but "Collectors'
  // Deck" with its apostrophe does not match it.
  if (contains_any(text, {"[[deck]]", "[[collectors-deck]]", kIntentCid, kIntentId})) return true;
  return qy::text::to_lower(text).find("collectors deck") != std::string::npos;
}

// base and url are joined without a separator and escaped here, while label goes in raw and must
// be fixed text. An empty url gives no link at all, so the card row simply omits it; the leading
// space separates neighbouring links.
std::string cards_html(std::string_view base, std::string_view url, std::string_view label) {
  if (url.empty()) return {};
  return fmt::format(" <a href=\"{}{}\" style=\"color:#0ff\">{}</a>", html_escape(base), html_escape(url), label);
}

std::string render_deck_tile_html(std::string_view id, std::string_view base) {
  auto cards = read_cards();
  std::string hbase = html_escape(base);
  std::string area;
  if (cards.empty()) {
    area = fmt::format(
        "<div style=\"color:#888;font-size:12px\">no export ledger readable at {} yet \u2014 run <code>yeb export "
        "plugin &lt;name&gt;</code> to mint the first card</div>",
        html_escape(ledger_path()));
  } else {
    // Shows at most the 12 newest, numbered from 1, while the heading below still gives the full
    // count.
    for (std::size_t i = 0; i < cards.size() && i < 12; ++i) {
      const Card& c = cards[i];
      area += fmt::format(
          "<div class=\"deck-card\" style=\"border:1px solid #444;border-radius:6px;padding:8px 10px;margin:6px 0;"
          "background:#11141c\">\n<div style=\"color:#ffd700;font-size:13px\">\U0001F0A1 #{} {} <span "
          "style=\"color:#888\">v{} \u00B7 {}</span></div>\n<div style=\"font-size:12px\">{}{}{}</div>\n<details "
          "style=\"color:#777;font-size:11px;margin-top:4px\"><summary>covert values</summary>{}</details>\n</div>",
          i + 1, html_escape(c.name), html_escape(c.version), html_escape(c.kind),
          cards_html(base, c.manifest_url, "record"), cards_html(base, c.source_url, "source"),
          cards_html(base, c.binary_url, "binary"),
          html_escape(fmt::format("sha256 {} \u00B7 record {} \u00B7 source {} \u00B7 binary-ipfs {} \u00B7 {} B \u00B7 "
                                  "exported {}",
                                  c.binary_sha256, c.manifest_cid, c.source_cid, c.binary_ipfs_cid, c.bytes,
                                  c.at_unix)));
    }
  }
  std::string links;
  for (auto t : kTiles) {
    if (!links.empty()) links += ' ';
    links += fmt::format("<a href=\"{}/tile/{}\" style=\"color:#ffd700\">{}</a>", hbase, t, t);
  }
  // This opens the outer box and does not close it; the closing tag comes with the button card's
  // tail appended at the end. area and links are markup already and go in as they are.
  std::string head = fmt::format(
      "<div class=\"deck-tile\" style=\"background:#1a1a2e;border:1px solid #ffd700;border-radius:8px;padding:15px;"
      "margin:15px 0;font-family:monospace\">\n<h3 style=\"color:#ffd700;margin:0 0 8px 0\">\U0001F0CF Collectors' "
      "Deck</h3>\n<div style=\"color:#ccc;font-size:12px;margin-bottom:6px\">1. using only yeb cli to manipulate posts "
      "as intent<br>2. create a distribution of the code and binaries<br>3. as a collectors deck of nfts<br>4. each one "
      "giving you overt and covert values</div>\n<div style=\"color:#888;font-size:12px\">intent post <a "
      "href=\"{0}/paste/{1}\" style=\"color:#0ff\">{1}</a> \u00B7 {2} distinct distributions in the export ledger "
      "\u00B7 control pages: {3}</div>\n{4}",
      hbase, kIntentId, cards.size(), links, area);
  // The title stays empty because the part that holds it is cut away below. Being static, the
  // description is built once and reused; its views refer to string literals, which live as long
  // as the program.
  static const ButtonCard button{
      .kind = "deck",
      .route = "deck",
      .colour = "#ffd700",
      .title = "",
      .function = "runDeck",
      .buttons = {{"list", "\U0001F4CB List", "background:#ffd700;color:#000"}},
      .done_when_empty = true,
  };
  // The button row, output block and script of the shared shape, without
  // its outer box and title.
  std::string rest = render_button_card(button, id, base);
  // With title and extra empty, the first match is the button row, so the cut removes exactly the
  // opening box and heading. The text searched for must stay equal to the markup in
  // render_button_card: with no match, row would be npos and substr would throw.
  std::size_t row = rest.find("<div style=\"display:flex");
  return head + "\n" + rest.substr(row);
}

}  // namespace quillory::plugins::deck
