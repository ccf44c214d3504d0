// fs-dedup: counts, duplicate groups and ELF/Nix metadata of a scanned tree,
// from the paste's inventory document or from blocks of the block store.
#include "server/cards_data/fs_dedup.hpp"

#include <fmt/format.h>

#include "lib/json/reader.hpp"
#include "lib/multiformats/cbor.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/cards_data/kit.hpp"
#include "server/cards_data/quarvis.hpp"

namespace quillory::plugins::fs_dedup {

using namespace quillory::cards;
using nlohmann::json;

namespace {

// Renders inventory figures as HTML tables, reading them from JSON in the paste or from CBOR
// blocks fetched by key. The groups and binaries actions need a document that parse_tile accepts;
// summary falls back to the run block named in the paste, and lookup fetches the record of one
// digest. Block bytes pass through get_block and decode_cbor into the same JSON value type, so the
// renderers serve both sources. Small accessors treat missing or wrongly typed members as absent,
// which lets the renderers take incomplete documents without throwing.
const Declaration kDecl{"fs-dedup", "0.1.0",
                        "fs-dedup — content-addressed tree inventory: reclaimable duplicates, ELF build-ids, Nix store paths",
                        "fs_dedup",
                        {"detect", "summary", "groups", "binaries", "lookup"}};

constexpr std::string_view kDash = "\u2014";
constexpr std::string_view kNotATile = "Paste is not an fs-dedup tile or run summary.";
constexpr std::string_view kNoRunSummary = "No run summary in this paste.";
constexpr std::string_view kOptionKey = "Run block key refused: it begins with a dash, which the block tool would take as an option.";
constexpr std::size_t kShortChars = 72;
constexpr std::size_t kBinaryRows = 50;
constexpr std::size_t kGroupPaths = 3;

// Returns null for a missing key and also when v is not an object, so lookups can be chained on
// unchecked values. The pointer refers into v and lives no longer than it.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Missing, negative and non-integer values all count as 0: -5, 2.5 and "7" each give 0. The
// unsigned test comes first so that values above the signed range are read unchanged.
std::uint64_t count(const json& v, std::string_view key) {
  const json* m = member(v, key);
  if (m == nullptr) return 0;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer()) {
    auto i = m->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  return 0;
}

std::optional<std::string> text_of(const json& v, std::string_view key) {
  const json* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool is_true(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

const json* array_of(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

// A static null, so that member_or_null can return a reference even when there is no member to
// refer to.
const json& null_value() {
  static const json n;
  return n;
}

const json& member_or_null(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m ? *m : null_value();
}

// The replace handler substitutes invalid UTF-8; the library's default would throw while dumping.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The object table's member text: null shows as "null".
std::string object_text(const json& v, std::string_view key) {
  const json* m = member(v, key);
  if (m == nullptr) return std::string(kDash);
  if (m->is_string()) return m->get<std::string>();
  return compact(*m);
}

// Where the summary members live: "metadata" when the document has one.
const json& summary_of(const json& doc) {
  // The renderers call this first, so a bare summary and one wrapped in "metadata" are read alike.
  const json* meta = member(doc, "metadata");
  return meta ? *meta : doc;
}

// Takes markup: text from outside must go through esc first, while the fixed messages are passed
// directly.
std::string err_paragraph(std::string_view escaped) { return fmt::format("<p class=\"err\">{}</p>", escaped); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// C0, DEL and C1 controls; the text is UTF-8.
bool holds_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // In UTF-8 a C1 control is the byte c2 followed by 80 to 9f, for example c2 85. Testing the
    // pair rather than the second byte alone keeps characters such as e2 9c 85, a check mark, from
    // being refused.
    if (b == 0xc2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

PluginOutput html_ok(std::string html) { return PluginOutput{{"html", std::move(html)}, {"status", "ok"}}; }

// The inline document wins over the run block. Failures are also returned as "html" with status
// "ok", so the page shows the paragraph in place of the table. The second key test only chooses
// between two messages: a key refused for its dash, or no usable key.
PluginOutput summary_action(const std::string& text) {
  if (auto doc = parse_tile(text)) return html_ok(render_counts(*doc));
  auto key = run_block_key(text);
  if (!key) return html_ok(err_paragraph(names_option_key(text) ? kOptionKey : kNoRunSummary));
  auto bytes = get_block(*key);
  if (!bytes) return html_ok(err_paragraph(esc(bytes.error())));
  auto value = decode_cbor(*bytes);
  if (!value) return html_ok(err_paragraph(esc(value.error())));
  return html_ok(fmt::format("<h4>Run {}</h4>{}", esc(*key), render_counts(*value)));
}

PluginOutput lookup_action(const PluginInput& in, const std::string& text) {
  // An explicit target is preferred; otherwise the first digest in the paste is used, which is
  // what the tile's button relies on, as it sends only the action. With neither, the empty string
  // fails the length check.
  std::string digest = param(in, "target").value_or(first_sha256(text).value_or(""));
  bool well_formed = digest.size() == 64;
  // Length and alphabet are checked before the digest becomes part of a block key, so other input
  // never reaches the block tool.
  for (char c : digest) well_formed = well_formed && is_hex(c);
  auto failed = [](std::string message) { return PluginOutput{{"error", std::move(message)}, {"status", "error"}}; };
  if (!well_formed) return failed("not a sha256: " + qy::text::debug_quoted(digest));
  auto bytes = get_block("fsmeta/" + digest);
  if (!bytes) return failed(std::move(bytes.error()));
  auto value = decode_cbor(*bytes);
  if (!value) return failed(std::move(value.error()));
  return html_ok(render_object(*value));
}

class FsDedupPlugin : public DeclaredPlugin {
 public:
  FsDedupPlugin() : DeclaredPlugin(kDecl) {}
  // Pure renderers and one tool run per call: nothing shared between calls.
  bool concurrent() const override { return true; }
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in);
    // The stored file's header carries the content's own digest ("Witness:"),
    // which the digest search would otherwise find first.
    const std::string text = card_text_of(in.content);
    if (action == "detect") {
      bool hit = is_fs_dedup(text);
      PluginOutput out{{"is_fs_dedup", hit ? "true" : "false"}};
      if (hit) out["tile_html"] = render_tile_html(text, base_path_of(in), in.id);
      return out;
    }
    if (action == "summary") return summary_action(text);
    if (action == "groups" || action == "binaries") {
      // Only an inline document serves these two actions; a paste that merely names a run block
      // gets the "not a tile" paragraph.
      auto doc = parse_tile(text);
      if (!doc) return html_ok(err_paragraph(kNotATile));
      return html_ok(action == "groups" ? render_groups(*doc) : render_binaries(*doc));
    }
    if (action == "lookup") return lookup_action(in, text);
    return unknown_action(action);
  }
};

}  // namespace

// Apostrophes stay unescaped, so the result must not be placed inside a single-quoted attribute.
std::string esc(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::keep); }

// Keeps the end of a long text, since the last part of a path tells the most. With the limit of
// 72, a text of 100 characters becomes an ellipsis and its last 71 characters.
std::string short_text(std::string_view s) {
  // Characters are counted by their lead bytes.
  std::size_t chars = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++chars;
  if (chars <= kShortChars) return std::string(s);
  std::size_t keep = kShortChars - 1, start = s.size();
  // Walks back byte by byte and counts a character only at its lead byte, so the cut cannot fall
  // inside a multi-byte character.
  while (start > 0 && keep > 0) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xc0) != 0x80) --keep;
  }
  return "\u2026" + std::string(s.substr(start));
}

// Below 1 GiB the unit is MiB with one decimal, otherwise GiB with two: 1572864 gives "1.5 MiB",
// 1610612736 gives "1.50 GiB", and a few hundred bytes show as "0.0 MiB".
std::string bytes_text(std::uint64_t n) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  if (n < kGiB) return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1 << 20));
  return fmt::format("{:.2f} GiB", static_cast<double>(n) / static_cast<double>(kGiB));
}

// Differs from object_text in one case: an explicit null becomes a dash here, not "null".
std::string s_from(const json& parent, std::string_view key) {
  const json* m = member(parent, key);
  if (m == nullptr || m->is_null()) return std::string(kDash);
  if (m->is_string()) return m->get<std::string>();
  return compact(*m);
}

// Finds the first unbroken run of 64 hex digits and returns it in lower case. In "fsmeta/"
// followed by a digest, the slash resets the run, the count reaches 64 at index 70, and the copy
// starts at 70 + 1 - 64 = 7. A longer run yields its first 64 digits.
std::optional<std::string> first_sha256(std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    run = is_hex(text[i]) ? run + 1 : 0;
    if (run == 64) return qy::text::ascii_lower(text.substr(i + 1 - 64, 64));
  }
  return std::nullopt;
}

// Text searches only, no parsing. The text must open with a brace or mention "fsmeta/"; then an
// "fs-dedup-" string or a "run_block" key is enough, and without those a "fsmeta/" mention needs a
// digest somewhere in the text.
bool is_fs_dedup(std::string_view text) {
  const bool has_fsmeta = text.find("fsmeta/") != std::string_view::npos;
  if (!qy::text::trim_start(text).starts_with('{') && !has_fsmeta) return false;
  if (text.find("\"fs-dedup-") != std::string_view::npos || text.find("\"run_block\"") != std::string_view::npos)
    return true;
  if (!has_fsmeta) return false;
  return first_sha256(text).has_value();
}

std::optional<json> parse_tile(std::string_view text) {
  // Read as a tree only what can be a summary: an object naming its
  // reclaimable bytes (a paste of megabytes of other JSON is not parsed).
  const std::string_view trimmed = qy::text::trim(text);
  if (!trimmed.starts_with('{') || trimmed.find("reclaimable_bytes") == std::string_view::npos) return std::nullopt;
  qy::json::Reader reader(trimmed);
  json doc;
  if (!reader.read_value(doc) || !reader.finish() || !doc.is_object()) return std::nullopt;
  // The text search above also matches a nested member or a string value, so the parsed tree is
  // asked again: the name must be a key at the top or directly under "metadata".
  const json* meta = member(doc, "metadata");
  if (doc.contains("reclaimable_bytes") || (meta != nullptr && meta->is_object() && meta->contains("reclaimable_bytes")))
    return doc;
  return std::nullopt;
}

namespace {

// The raw text of the "run_block" member's value, when there is one.
std::optional<std::string_view> run_block_text(std::string_view text) {
  constexpr std::string_view kKey = "\"run_block\"";
  auto at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = text.substr(at + kKey.size());
  // The search for the opening quote stops at the next "run_block" key, so the text of a second
  // occurrence is not taken for the first one's value.
  after = after.substr(0, after.find(kKey));
  auto open = after.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = after.substr(open + 1);
  return rest.substr(0, rest.find('"'));
}

}  // namespace

bool names_option_key(std::string_view text) {
  auto key = run_block_text(text);
  return key && key->starts_with('-');
}

// The key is later an argument of the block tool, so an empty one, one starting with a dash and
// one holding control characters are refused here.
std::optional<std::string> run_block_key(std::string_view text) {
  auto key = run_block_text(text);
  if (!key || key->empty() || key->front() == '-' || holds_control(*key)) return std::nullopt;
  return std::string(*key);
}

std::string render_counts(const json& doc) {
  const json& s = summary_of(doc);
  std::string roots;
  if (const json* r = member(s, "roots")) {
    if (r->is_array()) {
      std::string sep;
      // Entries that are not strings are skipped. The separator is set only after a root was
      // written, so a skipped first entry leaves no leading comma.
      for (const auto& e : *r) {
        if (!e.is_string()) continue;
        roots += sep + esc(e.get<std::string>());
        sep = ", ";
      }
    } else if (r->is_string()) {
      roots = esc(r->get<std::string>());
    }
  }
  if (roots.empty()) roots = kDash;
  return fmt::format(
      "<table class=\"fsd\">\n"
      "<tr><th>roots</th><td>{}</td></tr>\n"
      "<tr><th>names / objects</th><td>{} names \u00b7 {} unique inodes</td></tr>\n"
      "<tr><th>content</th><td>{} scanned \u00b7 {} duplicate groups \u00b7 <b>{} reclaimable</b></td></tr>\n"
      "<tr><th>binaries</th><td>{} ELF objects, {} with build-id \u00b7 {} Nix store paths</td></tr>\n"
      "</table>",
      roots, count(s, "files"), count(s, "objects"), bytes_text(count(s, "bytes_scanned")),
      count(s, "duplicate_groups"), bytes_text(count(s, "reclaimable_bytes")), count(s, "binaries"),
      count(s, "binaries_with_build_id"), count(s, "nix_paths"));
}

std::string render_groups(const json& doc) {
  const json& s = summary_of(doc);
  const json* groups = array_of(s, "top_groups");
  // A missing list and an empty list give different sentences; the first also covers a
  // "top_groups" that is not an array.
  if (groups == nullptr) return "<p>No duplicate groups: every object in this tree was unique.</p>";
  if (groups->empty()) return "<p>No duplicate groups.</p>";
  std::string out =
      "<table class=\"fsd\"><tr><th>sha256</th><th>size</th><th>names</th><th>reclaimable</th><th>paths</th></tr>";
  for (const auto& g : *groups) {
    std::string sha = text_of(g, "sha256").value_or("");
    std::string paths;
    if (const json* p = array_of(g, "paths")) {
      std::size_t n = 0;
      for (const auto& e : *p) {
        // Non-strings are skipped before the limit is tested, so they do not use up one of the
        // three places. With five path strings the first three are shown.
        if (!e.is_string()) continue;
        if (n == kGroupPaths) break;
        if (n++ > 0) paths += "<br>";
        paths += "<code>" + esc(short_text(e.get<std::string>())) + "</code>";
      }
    }
    out += fmt::format(
        "<tr><td><code>{}\u2026</code></td><td>{}</td><td>{} names / {} inodes</td><td>{}</td><td>{}</td></tr>",
        esc(qy::text::cut_chars(sha, 8)), bytes_text(count(g, "size")), count(g, "names"), count(g, "inodes"),
        bytes_text(count(g, "reclaimable")), paths);
  }
  return out + "</table>";
}

std::string render_binaries(const json& doc) {
  const json& s = summary_of(doc);
  // "examples" is preferred and "binaries_list" is read only when the former is missing or not an
  // array; an empty "examples" therefore ends in the "No ELF objects" sentence.
  const json* list = array_of(s, "examples");
  if (list == nullptr) list = array_of(s, "binaries_list");
  if (list == nullptr) return "<p>No binary metadata in this record.</p>";
  if (list->empty()) return "<p>No ELF objects in this tree.</p>";
  std::string out =
      "<table class=\"fsd\"><tr><th>path</th><th>arch</th><th>build-id</th><th>NEEDED</th><th>nix</th></tr>";
  std::size_t rows = 0;
  for (const auto& b : *list) {
    // The counter is compared before it grows, so entries 0 to 49 are written and the 51st ends
    // the loop.
    if (rows++ == kBinaryRows) break;
    // A null stands in for a missing part, and the accessors read nothing from it: the ELF cells
    // become dashes, the NEEDED count 0 and the nix cell stays empty.
    const json& elf = member_or_null(b, "elf");
    const json& nix = member_or_null(b, "nix");
    auto dash_or = [](std::optional<std::string> t) { return t ? esc(*t) : std::string(kDash); };
    const json* needed = array_of(elf, "needed");
    std::string nix_cell;
    if (!nix.is_null())
      nix_cell = esc(fmt::format("{}-{}{}", text_of(nix, "name").value_or(""), text_of(nix, "version").value_or(""),
                                 is_true(nix, "drv") ? " (.drv)" : ""));
    out += fmt::format("<tr><td><code>{}</code></td><td>{} {}{}</td><td><code>{}</code></td><td>{}</td><td>{}</td></tr>",
                       esc(short_text(text_of(b, "path").value_or(""))), dash_or(text_of(elf, "machine")),
                       dash_or(text_of(elf, "etype")), is_true(elf, "stripped") ? " (stripped)" : "",
                       dash_or(text_of(elf, "build_id")), needed ? needed->size() : 0, nix_cell);
  }
  return out + "</table>";
}

// Renders one object record. The first rows always appear, with 0 or a dash for missing members,
// while the ELF and nix rows are left out when their part is missing or null.
std::string render_object(const json& r) {
  auto row = [](std::string_view head, const std::string& cell) {
    return fmt::format("<tr><th>{}</th><td>{}</td></tr>", head, cell);
  };
  std::string out = "<table class=\"fsd\">";
  out += row("sha256", "<code>" + esc(object_text(r, "sha256")) + "</code>");
  out += row("size", bytes_text(count(r, "size")));
  // The mode is printed in octal, as file permissions are usually read: 33188 shows as 0o100644.
  out += row("mode", fmt::format("<code>0o{:o}</code> \u00b7 uid {} \u00b7 gid {}", count(r, "mode"), count(r, "uid"),
                                 count(r, "gid")));
  out += row("mtime", std::to_string(count(r, "mtime")));
  out += row("nlink", std::to_string(count(r, "nlink")));
  out += row("kind", esc(object_text(r, "kind")));
  out += row("first path", "<code>" + esc(object_text(r, "first_path")) + "</code>");
  if (const json* elf = member(r, "elf"); elf != nullptr && !elf->is_null()) {
    out += row("ELF", esc(fmt::format("{} \u00b7 {} \u00b7 {}{}", s_from(*elf, "machine"), s_from(*elf, "etype"),
                                      s_from(*elf, "class"), is_true(*elf, "stripped") ? " \u00b7 stripped" : "")));
    out += row("build-id", "<code>" + esc(s_from(*elf, "build_id")) + "</code>");
    out += row("interpreter", "<code>" + esc(s_from(*elf, "interpreter")) + "</code>");
    if (const json* needed = array_of(*elf, "needed")) {
      std::string cell;
      for (const auto& e : *needed) {
        if (!e.is_string()) continue;
        if (!cell.empty()) cell += ' ';
        cell += "<code>" + esc(e.get<std::string>()) + "</code>";
      }
      out += row("NEEDED", cell);
    }
  }
  if (const json* nix = member(r, "nix"); nix != nullptr && !nix->is_null()) {
    out += row("nix store hash", "<code>" + esc(s_from(*nix, "store_hash")) + "</code>");
    out += row("nix name", esc(fmt::format("{}-{}{}", s_from(*nix, "name"), s_from(*nix, "version"),
                                           is_true(*nix, "drv") ? " (derivation)" : "")));
  }
  return out + "</table>";
}

// Two kinds of failure end in one string: the tool could not be run, or it ran and reported
// failure, in which case its error output is trimmed and shown. Its output is returned untouched
// because blocks are binary.
std::expected<std::string, std::string> get_block(const std::string& key) {
  auto r = quarvis::run({"get", key});
  if (!r) return std::unexpected(std::move(r.error().message));
  // The exit status is tested before the output is used, so the partial output of a failed run is
  // not passed on as a block.
  if (r->status.success()) return std::move(r->out);
  return std::unexpected(
      fmt::format("no block at {}: {}", key, qy::text::trim(qy::text::utf8_lossy(r->err))));
}

std::expected<json, std::string> decode_cbor(std::string_view bytes) {
  auto v = qy::mf::cbor::decode(qy::mf::as_bytes(bytes));
  if (!v) return std::unexpected("not DAG-CBOR: " + v.error());
  return std::move(*v);
}

// Without an inline document the tile shows a sentence and does not fetch the run block, so
// rendering the page starts no tool.
std::string render_tile_html(std::string_view text, std::string_view base_path, std::string_view id) {
  auto doc = parse_tile(text);
  std::string counts = doc ? render_counts(*doc) : "<p>This paste has no run summary attached.</p>";
  // The address goes into the script as a literal; answers' "html" is the
  // server's escaped markup, an "error" is shown as text.
  std::string url = std::string(base_path) + "/plugin/fs-dedup/" + std::string(id);
  // Doubled braces are literal braces of the script; the two single pairs take the counts and the
  // quoted address, in that order. The script inserts "html" answers as markup, so the actions
  // above must escape what they put there.
  return fmt::format(
      "<div class=\"tile\" data-tile=\"fs-dedup\"><h3>\U0001F5C4\uFE0F fs-dedup inventory</h3>{}"
      "<button onclick=\"fsDedupAction(this,'groups')\">\U0001F4DA Duplicate groups</button>"
      "<button onclick=\"fsDedupAction(this,'binaries')\">\U0001F9EC Binary metadata</button>"
      "<button onclick=\"fsDedupAction(this,'lookup')\">\U0001F50E Look up sha256</button>"
      "<div class=\"tile-output\"></div></div>\n"
      "<script>\n"
      "async function fsDedupAction(btn, action) {{\n"
      "  const tile = btn.closest('.tile');\n"
      "  const out = tile ? tile.querySelector('.tile-output') : null;\n"
      "  const label = btn.innerHTML;\n"
      "  btn.disabled = true;\n"
      "  btn.textContent = '\u23F3';\n"
      "  try {{\n"
      "    const r = await fetch({}, {{method: 'POST', headers: {{'Content-Type': 'application/json'}},\n"
      "      body: JSON.stringify({{action: action}})}});\n"
      "    const j = await r.json();\n"
      "    if (out) {{\n"
      "      if (typeof j.html === 'string') out.innerHTML = j.html;\n"
      "      else out.textContent = (j.error !== undefined) ? String(j.error) : 'no output';\n"
      "    }}\n"
      "  }} catch (e) {{\n"
      "    if (out) out.textContent = 'failed: ' + e;\n"
      "  }} finally {{\n"
      "    btn.disabled = false;\n"
      "    btn.innerHTML = label;\n"
      "  }}\n"
      "}}\n"
      "</script>",
      counts, script_js(url));
}

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<FsDedupPlugin>(); }

}  // namespace quillory::plugins::fs_dedup
