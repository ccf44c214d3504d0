/*
 * Renders two NFT collections, murlet and hidvell, as HTML cards, and runs a codec that hides a
 * payload in carrier bytes. run takes the action from the input and passes it on to detection with
 * rendering, to the manifest summary, or to the codec's capacity, encode, decode and verify steps.
 * The renderers read a manifest from the folders in Paths, then a PNG per card whose hidden
 * payload is decoded and compared with the manifest for the audit line. Files are read again on
 * each call; the plug-in object keeps nothing but its Paths.
 */
#include "server/cards_forge/hidvell.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/cards_forge/family.hpp"
#include "server/cards_forge/hidvell_codec.hpp"
#include "server/intake/tagging.hpp"

namespace quillory::plugins::hidvell {

namespace {

using json = nlohmann::json;
using cards_forge::PluginInput;
using cards_forge::PluginOutput;

std::string esc(std::string_view s) { return qy::text::html_escape(s); }

// Returns an empty string when j is not an object, the key is missing or the value is not a
// string, so cards can be built from incomplete manifests without checks at each use.
std::string text_member(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Negative numbers, fractions, strings and missing keys all give 0, so a caller cannot tell an
// absent count from a real zero.
std::uint64_t number_member(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// Bad JSON becomes an empty object, from which text_member and number_member then return their
// defaults. Where the parse error should be shown, the renderers call qy::json::parse directly.
json parse_or_empty(std::string_view text) {
  auto v = qy::json::parse(text);
  return v ? *v : json::object();
}

// An empty file is treated like a missing one. The read is given a limit because the bytes end up
// inside the page as base64, which turns every 3 bytes into 4 characters.
std::optional<std::string> read_image(const std::string& path) {
  auto bytes = qy::fs::read_file(path, kMaxInlineImage);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

// A missing image, an undecodable payload and bad JSON all end in the same empty object, so the
// card code needs just one comparison to judge the audit.
json hidden_object(const std::optional<std::string>& image) {
  if (!image) return json::object();
  auto text = decode_payload(*image);
  return text ? parse_or_empty(*text) : json::object();
}

std::string image_element(const std::optional<std::string>& image, std::string_view alt) {
  if (!image) return "";
  return fmt::format(
      R"(<img src="data:image/png;base64,{}" alt="{}" style="width:100%;image-rendering:pixelated;border-radius:6px;display:block">)",
      b64_encode(*image), esc(alt));
}

// The result is finished, escaped HTML: the short form is visible and the full value sits in the
// tooltip. Callers insert it as it is; escaping it again would show the tags.
std::string hash_span(std::string_view full) {
  return fmt::format(R"(<span title="{}">{}</span>)", esc(full), esc(short_form(full)));
}

// This string and the three after it open a div and leave it open. The box is closed by the last
// piece a collection renderer appends, a card by the last piece of its card function.
constexpr std::string_view kMurletBox =
    R"(<div style="font-family:monospace;background:#0b0f14;border:1px solid #67e8f9;border-radius:8px;padding:14px;color:#ddd">)";
constexpr std::string_view kHidvellBox =
    R"(<div style="font-family:monospace;background:#0b0f14;border:1px solid #a78bfa;border-radius:8px;padding:14px;color:#ddd">)";
constexpr std::string_view kMurletCard =
    R"(<div style="width:224px;background:#111827;border:1px solid #155e75;border-radius:8px;padding:10px">)";
constexpr std::string_view kHidvellCard =
    R"(<div style="width:224px;background:#111827;border:1px solid #4c1d95;border-radius:8px;padding:10px">)";
// Opens the flex row that holds the cards; both renderers close it before the footer.
constexpr std::string_view kRow = R"(<div style="display:flex;gap:12px;flex-wrap:wrap;margin-top:12px">)";

// Builds one card from a line of manifest.jsonl. The picture is found by number alone: token 7 is
// read from 7.png in the collection folder.
std::string murlet_card(const json& line, const std::string& dir) {
  std::string repo = text_member(line, "repo");
  std::uint64_t token = number_member(line, "token_id");
  auto image = read_image(fmt::format("{}/{}.png", dir, token));
  json hidden = hidden_object(image);
  // The audit passes only if number and repo name inside the picture both equal the manifest line.
  // An unreadable payload yields 0 and an empty name, so a card with a non-zero token or a repo
  // name then shows a mismatch.
  bool pass = number_member(hidden, "n") == token && text_member(hidden, "repo") == repo;
  std::string audit = pass ? "✓ decoded repo=" + esc(repo) : "✗ decode mismatch";
  // contains must come first: line is const, and operator[] on a const object must not be used
  // with a missing key.
  bool starred = line.is_object() && line.contains("starred") && line["starred"].is_boolean() &&
                 line["starred"].get<bool>();
  std::string out(kMurletCard);
  out += image_element(image, repo);
  out += fmt::format(
      R"(<div style="margin-top:8px"><b style="color:#cffafe">{}</b></div><div style="font-size:11px;color:#9ca3af">token #{} {} · repo {}<br>image {}<br>audit: {}</div></div>)",
      esc(repo), token, starred ? "★" : "—", hash_span(text_member(line, "repo_sha256")),
      hash_span(text_member(line, "image_sha256")), audit);
  return out;
}

// Builds one card from three sources: the manifest entry, the picture it names, and an optional
// run file with the token number in its name. As a side effect it appends the token number to
// chain, so the order of calls decides the chain text in the footer.
std::string hidvell_card(const json& token, const std::string& dir, std::vector<std::string>& chain) {
  std::uint64_t id = number_member(token, "token_id");
  chain.push_back(fmt::format("#{}", id));
  std::string name = text_member(token, "name");
  std::string prev = text_member(token, "prev");
  std::optional<std::string> image;
  // An entry without a file name leaves image empty; the card then has no picture and no decoded
  // payload.
  if (std::string file = text_member(token, "image"); !file.empty()) image = read_image(fmt::format("{}/{}", dir, file));
  json run = json::object();
  // The run file is read with a limit of 1 << 20, or 1048576 bytes. If it cannot be read, the card
  // is still drawn, with zero counts, an empty run time and a dash for the build.
  if (auto r = qy::fs::read_file(fmt::format("{}/repocache-bootstrap-{}.json", dir, id), 1u << 20)) run = parse_or_empty(*r);
  json hidden = hidden_object(image);
  // Besides the number, the previous hash inside the picture must equal the manifest's, which ties
  // the audit to the token's place in the chain.
  bool pass = number_member(hidden, "n") == id && text_member(hidden, "prev") == prev;
  std::string audit = pass ? fmt::format("✓ decoded n={} prev={}", id, esc(short_form(prev))) : "✗ decode mismatch";
  std::string build_sha = text_member(run, "build_sha256");
  std::string build = build_sha.empty() ? "—"
                                        : fmt::format("{} ({} binaries)", hash_span(build_sha), number_member(run, "build_count"));
  std::string out(kHidvellCard);
  out += image_element(image, name);
  out += fmt::format(R"(<div style="margin-top:8px"><b style="color:#e9d5ff">{}</b></div>)", esc(name));
  // build, audit and the hash_span results are ready HTML by now; last_run is plain text and is
  // escaped here.
  out += fmt::format(
      R"(<div style="font-size:11px;color:#9ca3af">token #{} · sha {}<br>prev {}<br>entries {} · starred {}<br>run {}<br>audit: {}<br>build: {}</div></div>)",
      id, hash_span(text_member(token, "image_sha256")), hash_span(prev), number_member(run, "entries"),
      number_member(run, "starred"), esc(text_member(run, "last_run")), audit, build);
  return out;
}

// Drops Unicode white space, not just ASCII blanks. next_code_point moves pos forward, and the
// original bytes between start and pos are copied, so kept characters are not re-encoded: "ab cd"
// gives "abcd".
std::string without_spaces(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t cp = qy::text::next_code_point(s, pos);
    if (!qy::text::is_unicode_space(cp)) out.append(s.substr(start, pos - start));
  }
  return out;
}

// Shares the buffer without copying, so the Bytes object must outlive the view.
std::string_view as_view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

PluginOutput codec_head(std::uint32_t w, std::uint32_t h) {
  return {{"status", "ok"}, {"method", "dct-qim"}, {"width", std::to_string(w)}, {"height", std::to_string(h)}};
}

// Takes one of three ways to a result: a carrier given as hex, the built-in default, or a carrier
// generated for the asked size and key. Whatever goes wrong ends in the same error text with
// payload size, dimensions and capacity.
PluginOutput encode_action(const PluginInput& in, const Limits& limits) {
  std::uint32_t w = ex_u32(in.params, "width"), h = ex_u32(in.params, "height");
  std::uint64_t key = ex_u64(in.params);
  std::uint8_t q = ex_u8(in.params);
  std::uint64_t cap = frame_capacity(w, h);
  const std::string& payload = in.content;
  auto failed = [&] {
    return cards_forge::status_output(
        "error", fmt::format("dct-qim encode failed: payload {} B, width {} height {} (capacity {} B)", payload.size(),
                             w, h, cap));
  };
  // The answer holds the whole carrier as hex: one too large for the cap is
  // refused before a carrier is decoded, generated or encoded.
  const std::uint64_t cap_hex = limits.max_answer_bytes;
  std::optional<Bytes> out;
  auto given = in.params.find("carrier_hex");
  // A carrier_hex of blanks only counts as not given, and a carrier is then produced here.
  if (given != in.params.end() && !qy::text::trim(given->second).empty()) {
    const std::string hex = without_spaces(given->second);
    if (hex.size() > cap_hex) return failed();
    auto carrier = qy::crypto::hex_decode(hex);
    if (!carrier) return failed();
    out = dq_encode(payload, as_view(*carrier), w, h, key, q);
  } else if (static_cast<std::uint64_t>(w) * h > cap_hex / 6) {
    return failed();
  } else if (w == kDefaultSide && h == kDefaultSide && q == kDefaultQuality && key == kDefaultKey) {
    out = dq_encode_default(payload);
  } else if (usable_dimensions(w, h)) {
    // Checked before the carrier is generated, so no huge buffer is made.
    auto carrier = generate_carrier(w, h, key);
    // The same key is used for generating the carrier and for embedding. Unusable dimensions or a
    // failed generation leave out empty, which the next check turns into the error.
    if (carrier) out = dq_encode(payload, as_view(*carrier), w, h, key, q);
  }
  if (!out) return failed();
  PluginOutput a = codec_head(w, h);
  a["capacity"] = std::to_string(cap);
  a["payload_bytes"] = std::to_string(payload.size());
  a["carrier_len"] = std::to_string(out->size());
  a["carrier_hex"] = qy::crypto::hex_encode(*out);
  return a;
}

// Accepts the carrier either as hex, with white space allowed, or as raw bytes. Dimensions, key
// and quality must be supplied again by the caller, since they come from the parameters and not
// from the carrier.
PluginOutput decode_action(const PluginInput& in) {
  std::uint32_t w = ex_u32(in.params, "width"), h = ex_u32(in.params, "height");
  std::string compact = without_spaces(qy::text::utf8_lossy(in.content));
  auto carrier = qy::crypto::hex_decode(compact);
  // If the hex does not decode, the untouched input is used and not the lossy copy, which may have
  // replaced bytes that are not valid UTF-8.
  std::string_view bytes = carrier ? as_view(*carrier) : std::string_view(in.content);
  auto payload = dq_decode(bytes, w, h, ex_u64(in.params), ex_u8(in.params));
  if (!payload)
    return cards_forge::status_output("error", "dct-qim decode failed: invalid carrier, dimensions, key or quality");
  PluginOutput a = codec_head(w, h);
  a["len"] = std::to_string(payload->size());
  // The text form can lose bytes that are not valid UTF-8; data_hex carries the payload exactly.
  a["data"] = qy::text::utf8_lossy(as_view(*payload));
  a["data_hex"] = qy::crypto::hex_encode(*payload);
  return a;
}

// Encodes the input with the default settings, decodes it again and compares byte for byte. A
// failed round trip still has status "ok", because the check itself ran; callers must read "ok" or
// "roundtrip", which hold the same result.
PluginOutput verify_action(const PluginInput& in) {
  bool same = false;
  if (auto carrier = dq_encode_default(in.content)) {
    auto back = dq_decode(as_view(*carrier), kDefaultSide, kDefaultSide, kDefaultKey, kDefaultQuality);
    same = back && as_view(*back) == in.content;
  }
  return {{"status", "ok"},
          {"method", "dct-qim"},
          {"ok", same ? "true" : "false"},
          {"roundtrip", same ? "true" : "false"},
          {"capacity", "1170"}};
}

// A manifest that cannot be read is an error. One that is not valid JSON still answers "ok", with
// zero counts and an empty chain head.
PluginOutput status_action(const Paths& paths) {
  auto text = qy::fs::read_file(paths.hidvell_dir + "/manifest.json");
  if (!text) return cards_forge::status_output("error", text.error());
  json m = parse_or_empty(*text);
  return cards_forge::status_output(
      "ok", fmt::format("{} tokens, entries {}, starred {}, chain_head {}", number_member(m, "count"),
                        number_member(m, "entries"), number_member(m, "starred"), text_member(m, "chain_head")));
}

// Accepts the word with all underscores or with all hyphens: dct_qim_encode and dct-qim-encode
// match, the mixed dct-qim_encode does not.
bool is_action(std::string_view action, std::string_view word) {
  if (action == word) return true;
  std::string hyphen(word);
  std::replace(hyphen.begin(), hyphen.end(), '_', '-');
  return action == hyphen;
}

// Adapter between the plug-in interface and the free function run. It owns its copy of the paths,
// so the folders are fixed when the plug-in is made.
class HidvellPlugin final : public plugin::Plugin {
 public:
  explicit HidvellPlugin(Paths p) : paths_(std::move(p)) {}
  std::string_view name() const override { return "hidvell"; }
  std::string_view version() const override { return "0.1.0"; }
  std::string_view description() const override {
    return "Hidvell NFT collection brochure — bootstrapped generations as token cards";
  }
  plugin::PluginResult execute(const PluginInput& in) override { return run(in, paths_); }

 private:
  Paths paths_;
};

}  // namespace

bool is_murlet_collection(std::string_view text) {
  return cards_forge::contains_any(text, {"[[murlet]]", "ternwick-repos"});
}

bool is_hidvell_collection(std::string_view text) {
  if (cards_forge::contains_any(text, {"[[hidvell-collection]]", "repocache-bootstrap-hidvell"})) return true;
  // Neither string is enough alone: the tile format name must come together with the word hidvell
  // in double quotes, as it would stand in JSON.
  return text.find("jolv-tile/1") != std::string_view::npos && text.find("\"hidvell\"") != std::string_view::npos;
}

// Gives a notice for an unreadable manifest, the parse error for a broken one, or the full
// collection. The totals come from manifest.json, the cards from manifest.jsonl.
std::string render_murlet_collection_html(const Paths& paths) {
  const std::string& dir = paths.murlet_dir;
  auto text = qy::fs::read_file(dir + "/manifest.json");
  if (!text)
    return fmt::format(
        R"({}<h3 style="color:#a5f3fc;margin:0 0 6px 0">🎨 Ternwick Repo NFTs</h3><div style="color:#fca5a5">no generation yet ({}/manifest.json missing)</div></div>)",
        kMurletBox, esc(dir));
  auto m = qy::json::parse(*text);
  if (!m) return fmt::format(R"({}<div style="color:#fca5a5">manifest parse: {}</div></div>)", kMurletBox, esc(m.error()));
  std::string list = text_member(*m, "list_sha256"), coll = text_member(*m, "collection_sha256");
  std::string out = fmt::format(
      R"({}<h3 style="color:#a5f3fc;margin:0 0 4px 0">🎨 Ternwick Repo NFTs — the actual list</h3><div style="color:#aaa;font-size:12px">{} tokens · {} list entries · {} starred rows · list {} · collection {}</div>)",
      kMurletBox, number_member(*m, "count"), number_member(*m, "entries"), number_member(*m, "starred_count"),
      hash_span(list), hash_span(coll));
  out +=
      R"(<div style="color:#8b93a5;font-size:11px;margin-top:4px">artwork generated deterministically per repo (gradient + geometry + monogram, seeded by repo sha256). Pixels carry an LSB payload — fragile on re-encode; repo/image hashes here are the provenance. Featured: first 12 tokens; full set in artifacts.</div>)";
  out += kRow;
  // Without the line file the row stays empty, while heading and footer still appear.
  if (auto lines_text = qy::fs::read_file(dir + "/manifest.jsonl")) {
    auto lines = tagging::split_lines(*lines_text);
    // The limit counts lines, not cards: if two of the first twelve do not parse, ten cards are
    // shown and line thirteen is not tried.
    for (std::size_t i = 0; i < lines.size() && i < 12; ++i) {
      auto line = qy::json::parse(lines[i]);
      if (line) out += murlet_card(*line, dir);
    }
  }
  out += "</div>";
  out += fmt::format(
      R"(<div style="margin-top:12px;font-size:12px;color:#aaa">collection sha256 {} over manifest.jsonl ({} lines) · repo_sha256 = sha256 of the repo TSV line · artwork reproducible: murlet_gen.py @ {} · payload spec: SPEC.md in hidvell-nfts</div></div>)",
      hash_span(coll), number_member(*m, "count"), esc(dir));
  return out;
}

// Works like the murlet renderer, but takes its tokens from an array inside manifest.json and
// draws them all. The base path is needed for the links to the pastes in the footer.
std::string render_hidvell_collection_html(std::string_view base_path, const Paths& paths) {
  const std::string& dir = paths.hidvell_dir;
  auto text = qy::fs::read_file(dir + "/manifest.json");
  if (!text)
    return fmt::format(
        R"({}<h3 style="color:#c4b5fd;margin:0 0 6px 0">🖼 Hidvell Collection</h3><div style="color:#fca5a5">no generation yet ({}/manifest.json missing)</div></div>)",
        kHidvellBox, esc(dir));
  auto m = qy::json::parse(*text);
  if (!m) return fmt::format(R"({}<div style="color:#fca5a5">manifest parse: {}</div></div>)", kHidvellBox, esc(m.error()));
  std::string out = fmt::format(
      R"({}<h3 style="color:#c4b5fd;margin:0 0 4px 0">🖼 Hidvell Collection — Repocache Bootstrap Generation</h3><div style="color:#aaa;font-size:12px">{} tokens · {} entries · {} starred · last run {} · chain head {}</div>)",
      kHidvellBox, number_member(*m, "count"), number_member(*m, "entries"), number_member(*m, "starred"),
      esc(text_member(*m, "last_run")), hash_span(text_member(*m, "chain_head")));
  out +=
      R"(<div style="color:#8b93a5;font-size:11px;margin-top:4px">hash-chain attestation, not re-bootstrap: each token proves it was made after the previous one. Pixels are a convenience carrier — manifest &amp; inventory hashes are the durable provenance.</div>)";
  out += kRow;
  std::vector<std::string> chain;
  // The type is checked because a manifest may be valid JSON without being an object or having a
  // token list; the page then shows no cards.
  if (m->is_object() && m->contains("tokens") && (*m)["tokens"].is_array())
    for (const auto& token : (*m)["tokens"]) out += hidvell_card(token, dir, chain);
  out += "</div>";
  // Escaped once here for both links in the footer.
  std::string base = esc(base_path);
  std::string inventory = text_member(*m, "inventory_paste");
  std::string inventory_part =
      inventory.empty() ? ""
                        : fmt::format(R"( · <a href="{}/paste/{}" style="color:#c4b5fd">build inventory (all binaries)</a>)",
                                      base, esc(inventory));
  // chain was filled while the cards were drawn, so this must come after the loop. Tokens 1, 2 and
  // 3 read as genesis → #1 → #2 → #3.
  out += fmt::format(
      R"(<div style="margin-top:12px;font-size:12px;color:#aaa">chain: genesis → {} · attestation of order (each seed = previous image hash), not re-bootstrap<br>durability: LSB pixels break on re-encode — manifest + build-inventory hashes are the provenance; payloads above are decoded from the PNGs by this plugin (independent decoder; the payload spec and a standalone decoder are in the artifacts directory)<br>artifacts: {} · <a href="{}/paste/{}" style="color:#c4b5fd">generation manifest paste</a>{}</div></div>)",
      esc(qy::text::join(chain, " → ")), esc(dir), base, kGenerationManifestPaste, inventory_part);
  return out;
}

// Dispatches on the action. Detection reads the text, while the codec actions work on the
// parameters and the raw content. An unknown action gives a status "error" answer that names it.
plugin::PluginOutput run(const PluginInput& in, const Paths& paths, const Limits& limits) {
  std::string action = cards_forge::action_of(in);
  if (action == "detect") {
    std::string text = cards_forge::text_of(in);
    bool murlet = is_murlet_collection(text), hidvell = is_hidvell_collection(text);
    PluginOutput out{{"is_hidvell_collection", murlet || hidvell ? "true" : "false"}};
    // is_hidvell_collection is "true" for either collection, but a single tile is returned: when
    // both markers occur, murlet wins.
    if (murlet)
      out["tile_html"] = render_murlet_collection_html(paths);
    else if (hidvell)
      out["tile_html"] = render_hidvell_collection_html(cards_forge::base_path_of(in), paths);
    return out;
  }
  if (action == "status") return status_action(paths);
  if (is_action(action, "dct_qim_capacity")) {
    std::uint32_t w = ex_u32(in.params, "width"), h = ex_u32(in.params, "height");
    std::uint64_t cap = frame_capacity(w, h);
    PluginOutput a = codec_head(w, h);
    a["capacity"] = std::to_string(cap);
    // The test keeps the unsigned subtraction from wrapping to a huge number: a capacity of 1170
    // leaves 1163 for the payload, and one of 5 leaves 0.
    a["payload_capacity"] = std::to_string(cap >= 7 ? cap - 7 : 0);
    return a;
  }
  if (is_action(action, "dct_qim_encode")) return encode_action(in, limits);
  if (is_action(action, "dct_qim_decode")) return decode_action(in);
  if (is_action(action, "dct_qim_verify")) return verify_action(in);
  return cards_forge::status_output("error", fmt::format("unknown action: {}", action));
}

std::unique_ptr<plugin::Plugin> make_plugin() { return make_plugin(Paths{}); }
std::unique_ptr<plugin::Plugin> make_plugin(Paths paths) { return std::make_unique<HidvellPlugin>(std::move(paths)); }

}  // namespace quillory::plugins::hidvell
