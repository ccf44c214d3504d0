/*
 * Measures a paste against the byte capacity of a QR symbol and renders an HTML card with the
 * arithmetic and two forms, one to split the text and one to verify a set. Marker lines in the
 * paste carry key=value settings; marker_config collects them, surface adds the counts, and
 * verdict and render_card work from that Surface. The settings are text from the paste, so they
 * are parsed with fallbacks and escaped before they reach the markup. Nothing is split or verified
 * here: the forms post to the service and show the reply in an iframe.
 */
#include "tessoran/tiles/zezezedav.hpp"

#include <limits>

#include "lib/text/text.hpp"

namespace tessoran::tiles::assets {
std::string_view zezezedav_comment();
std::string_view zezezedav_script();
std::string_view zezezedav_style();
}  // namespace tessoran::tiles::assets

namespace tessoran::tiles::zezezedav {
namespace {

constexpr std::string_view kMarker = "[[zezezedav]]";

struct Level {
  std::string_view name;
  std::uint64_t capacity;
};
constexpr Level kLevels[] = {{"L", 2953}, {"M", 2331}, {"Q", 1663}, {"H", 1273}};
constexpr std::uint64_t kPartSizes[] = {200, 400, 800, 1200};

// Returns the earliest value for a key, so with repeated settings the first in the paste wins. The
// pointer refers into `pairs` and holds only while that vector is unchanged.
const std::string* first(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

// Upper-cases the level, so ecc=q selects Q. An unknown level is kept as written, while capacity
// falls back to 2331 for it.
std::string ecc_of(const Pairs& pairs) {
  const std::string* v = first(pairs, "ecc");
  return v ? qy::text::ascii_upper(*v) : std::string("M");
}

// Words split at runs of Unicode white space.
template <class F>
void each_word(std::string_view t, F&& f) {
  std::size_t pos = 0, start = 0;
  bool in = false;
  while (pos < t.size()) {
    std::size_t at = pos;
    char32_t cp = qy::text::next_code_point(t, pos);
    if (qy::text::is_unicode_space(cp)) {
      if (in) f(t.substr(start, at - start));
      in = false;
    } else if (!in) {
      in = true;
      start = at;
    }
  }
  if (in) f(t.substr(start));
}

// Adds one for a remainder rather than computing a + b - 1, which could overflow; 2400 by 400
// gives 6 and 2401 gives 7. b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

bool has_frame_line(std::string_view text) {
  for (std::string_view line : qy::text::split_lines(text))
    if (qy::text::trim_start(line).starts_with("LC1|")) return true;
  return false;
}

}  // namespace

const Identity kIdentity{"zezezedav",
                         "text too long for one QR symbol: a hash-chained set of symbols, verifiable in any order",
                         "is_zezezedav", {}};

std::string escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::keep); }

MarkerConfig marker_config(std::string_view text) {
  MarkerConfig m;
  for (std::string_view line : qy::text::split_lines(text)) {
    std::string_view t = qy::text::trim(line);
    if (!t.starts_with(kMarker)) continue;
    m.found = true;
    m.header_len += line.size() + 1;
    each_word(t.substr(kMarker.size()), [&](std::string_view w) {
      // The first '=' splits the word, so a=b=c gives key a and value b=c; words without one are
      // ignored.
      std::size_t eq = w.find('=');
      if (eq != std::string_view::npos) m.pairs.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    });
  }
  // The count adds a line break to each marker line, even a last line that has none: a paste of
  // just the 13-byte marker gives 14, cut back to 13. surface subtracts this from the unsigned
  // byte count, which would otherwise wrap.
  if (m.header_len > text.size()) m.header_len = text.size();
  return m;
}

Surface surface(std::string_view text) {
  MarkerConfig m = marker_config(text);
  Surface s;
  if (m.found) s.pairs = std::move(m.pairs);
  s.bytes = text.size();
  s.chars = qy::text::char_count(text);
  s.body_bytes = s.bytes - m.header_len;
  for (std::string_view line : qy::text::split_lines(text)) {
    if (!qy::text::trim(line).empty()) ++s.lines;
    if (qy::text::trim_start(line).starts_with("LC1|")) ++s.frames;
  }
  return s;
}

std::uint64_t chunk_size(const Pairs& pairs) {
  constexpr std::uint64_t kDefault = 400;
  const std::string* v = first(pairs, "chunk_size");
  if (!v) return kDefault;
  std::string_view d = *v;
  if (d.starts_with('+')) d.remove_prefix(1);
  if (d.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying that n * 10 + digit still fits in 64 bits; a larger number yields
    // the default rather than a wrapped value.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefault;
    n = n * 10 + digit;
  }
  return n;
}

std::uint64_t capacity(std::string_view ecc) {
  for (const Level& l : kLevels)
    if (l.name == ecc) return l.capacity;
  return 2331;
}

// Compares the bytes outside the marker lines with one symbol's capacity. 3000 B at M exceed 2331,
// so at the default 400 B/part the answer is 8 symbols.
std::string verdict(const Surface& s) {
  const std::string ecc = ecc_of(s.pairs);
  const std::uint64_t cap = capacity(ecc);
  if (s.body_bytes <= cap) {
    return "fits one symbol at EC " + escape(ecc) + " (" + std::to_string(s.body_bytes) + " B of " +
           std::to_string(cap) + " B)";
  }
  const std::uint64_t chunk = chunk_size(s.pairs);
  // chunk_size can return 0, so the divisor is raised to at least 1.
  const std::uint64_t parts = ceil_div(s.body_bytes, chunk > 1 ? chunk : 1);
  return std::to_string(parts) + " symbols at " + std::to_string(chunk) + " B/part (one symbol holds " +
         std::to_string(cap) + " B at EC " + escape(ecc) + ")";
}

std::string render_card(std::string_view paste_id, std::string_view base_path, std::string_view text) {
  const Surface s = surface(text);
  const std::string id = escape(paste_id);
  // The id is one path segment of the split action.
  const std::string seg = escape(qy::text::percent_encode(paste_id));
  // The paths appended below start with a slash, so trailing ones are dropped from the prefix.
  std::string_view b = base_path;
  while (b.ends_with('/')) b.remove_suffix(1);
  const std::string base = escape(b);
  // Both forms target the iframe of this name; the paste id in it keeps cards of different pastes
  // on one page apart.
  const std::string out_name = "lc-out-" + id;
  const std::string ecc = ecc_of(s.pairs);
  const std::string* label = first(s.pairs, "label");

  std::string out;
  out.reserve(6000);
  out += "<div class=\"lc\" id=\"lc-" + id + "\">\n";
  out += "<div class=\"lc-head\"><b>zezezedav</b> <span class=\"lc-dim\">" + std::to_string(s.bytes) + " B · " +
         std::to_string(s.chars) + " chars · " + std::to_string(s.lines) + " non-empty lines</span></div>\n";
  out += "<p class=\"lc-verdict\">" + verdict(s) + "</p>\n";
  if (s.frames > 0) {
    out += "<p class=\"note\">This paste carries " + std::to_string(s.frames) +
           " <code>LC1</code> symbol(s) — copy the whole set into the verify box below, one line each.</p>";
  }
  out += "\n<img class=\"lc-viz\" data-lc-viz alt=\"chunks per day\" loading=\"lazy\">\n";
  out += "<details class=\"lc-math\"><summary>arithmetic</summary>\n";
  out += "<table><tr><th>part size</th><th>parts</th><th>at that size</th></tr>";
  for (std::uint64_t p : kPartSizes) {
    const std::uint64_t n = ceil_div(s.body_bytes, p);
    // Up to 16 parts count as scannable: 400 B parts reach that at 6400 B, and 6401 B need 17.
    out += "<tr><td>" + std::to_string(p) + " B</td><td>" + std::to_string(n) + "</td><td>" +
           (n <= 16 ? "scannable set" : "printed grid") + "</td></tr>";
  }
  out += "</table>\n";
  out += "<p class=\"lc-dim\">one symbol holds: ";
  for (const Level& l : kLevels) {
    out += "<td><b>";
    out += l.name;
    out += "</b> " + std::to_string(l.capacity) + " B</td>";
  }
  out += "</p></details>\n";
  out += "<form class=\"lc-form\" method=\"post\" action=\"" + base + "/api/zezezedav/split/" + seg +
         "?format=html\" target=\"" + out_name + "\">\n";
  out += "  <label>part bytes <input type=\"number\" name=\"chunk_size\" value=\"" +
         std::to_string(chunk_size(s.pairs)) + "\" min=\"32\" max=\"2000\" step=\"8\"></label>\n";
  out += "  <label>EC <select name=\"ecc\">";
  // With an unknown level no option is marked selected and the browser shows the first, M, which
  // agrees with the 2331 B fallback.
  for (std::string_view o : {"M", "L", "Q", "H"}) {
    out += o == ecc ? "<option selected>" : "<option>";
    out += o;
    out += "</option>";
  }
  out += "</select></label>\n";
  out += "  <label>label <input type=\"text\" name=\"label\" value=\"" + (label ? escape(*label) : std::string()) +
         "\" size=\"14\" placeholder=\"playbook\"></label>\n";
  out += "  <button type=\"submit\">Split into symbols</button>\n";
  out += "</form>\n";
  out += "<form class=\"lc-form\" method=\"post\" action=\"" + base + "/api/zezezedav/verify\" target=\"" +
         out_name + "\">\n";
  out += "  <label class=\"lc-wide\">symbols, one <code>LC1</code> line each <textarea name=\"chunks\" rows=\"4\" "
         "placeholder=\"LC1|1/2|000000000000|playbook|I2J0YXBw...\"></textarea></label>\n";
  out += "  <label>root <input type=\"text\" name=\"root\" size=\"18\" placeholder=\"64 hex\"></label>\n";
  out += "  <button type=\"submit\">Verify chain</button>\n";
  out += "</form>\n";
  out += "<iframe name=\"" + out_name + "\" class=\"lc-out\" title=\"zezezedav output\"></iframe>\n";
  out += "<script>\n";
  out += assets::zezezedav_comment();
  // The function stays open here; the script text appended after `root` runs inside it and has to
  // close it.
  out += "(function () {\n";
  // A script element decodes no entities: the id goes in as a literal.
  out += "  var root = document.getElementById('lc-" + qy::text::js_attr(paste_id) + "');\n";
  out += assets::zezezedav_script();
  out += "</script>\n";
  out += "</div>\n";
  out += "<style>\n";
  out += assets::zezezedav_style();
  out += "</style>";
  return out;
}

bool ZezezedavTile::detect(std::string_view text) const { return marker_config(text).found || has_frame_line(text); }

std::optional<std::string> ZezezedavTile::render(const TileInput& input) const {
  // Only blank text is turned away; detect is not consulted, so a paste without a marker or frame
  // line still gets a card.
  if (qy::text::trim(input.text).empty()) return std::nullopt;
  return render_card(input.paste_id, input.base_path, input.text);
}

}  // namespace tessoran::tiles::zezezedav
