/*
 * Reads a listing of Nix store paths with sizes, finds packages held at more than one version, and
 * draws a card with the space taken by the older ones and the commands to delete them.
 * parse_survey turns lines into entries, split_package separates name from version, and group
 * arranges the entries as index ranges. The HTML renderer and duplicate_packages both read that
 * grouping, so they agree on order and totals. The indices refer to the entry vector given to
 * group, which must stay unchanged while a Grouping is in use.
 */
#include "tessoran/tiles/nixstore.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "lib/text/text.hpp"
#include "tessoran/ipfs_node/esc.hpp"

namespace tessoran::tiles::nixstore {
namespace {

constexpr Refusal kRefusals[] = {
    {"dedup",
     "nixstore dedup runs where the store lives: nix-store --delete for the older paths, nix store optimise for "
     "hardlinks — a paste spawns nothing"},
};

// Suffixes dropped from the end of a path name, so that the outputs of one build count as one
// version.
constexpr std::string_view kOutputs[] = {"out",  "lib",   "dev",    "bin",    "man",    "doc",
                                         "src",  "info",  "debug",  "static", "headers"};

// Unsigned addition wraps, so a sum smaller than an operand means overflow; the total then stays
// at the maximum instead of restarting near zero.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

// The fields of a line, split at runs of Unicode white space.
void fields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t pos = 0, start = 0;
  bool in_field = false;
  while (pos < line.size()) {
    std::size_t at = pos;
    const unsigned char c = static_cast<unsigned char>(line[pos]);
    bool space;
    // ASCII bytes are settled without decoding; only bytes from 0x80 up go through the code point
    // reader, which moves pos itself.
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r');
      ++pos;
    } else {
      space = qy::text::is_unicode_space(qy::text::next_code_point(line, pos));
    }
    if (space) {
      if (in_field) out.push_back(line.substr(start, at - start));
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      start = at;
    }
  }
  // A field that runs to the end of the line has no space after it to close it.
  if (in_field) out.push_back(line.substr(start));
}

// Takes plain decimal bytes: "+4096" gives 4096, while "4.2M", "-1" and a number too large for 64
// bits give nothing. The plus is removed by hand because from_chars doesn't accept one.
std::optional<std::uint64_t> read_size(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return {};
  return v;
}

// Grouping keys are views into the entries, which outlive the grouping.
struct PackageKey {
  std::string_view store, name;
  bool operator==(const PackageKey&) const = default;
};
// The package index is part of the key, so version 1.0 of two different packages stays two
// versions.
struct VersionKey {
  std::size_t package;
  std::string_view version;
  bool operator==(const VersionKey&) const = default;
};
// One functor with two overloads serves both maps.
struct KeyHash {
  std::size_t operator()(const PackageKey& k) const {
    std::hash<std::string_view> h;
    return h(k.store) * 31 + h(k.name);
  }
  std::size_t operator()(const VersionKey& k) const { return std::hash<std::string_view>{}(k.version) * 31 + k.package; }
};

// The style attribute is left open on purpose: whoever appends this must add further styles or
// close the quote and the tag.
constexpr std::string_view kTd = "<td style=\"padding:6px 8px;border-bottom:1px solid #233";

}  // namespace

const Identity kIdentity{"nixstore", "Nix store survey — packages held at more than one version, and the dedup plan",
                         "is_nix_store_survey", kRefusals};

std::string html_escape(std::string_view s) { return ipfs_node::esc(s); }

// Splits at the first dash followed by a digit. "openssl-3.0.7-dev" loses its output name and
// gives "openssl" and "3.0.7"; "python3.11-requests-2.31.0" gives "python3.11-requests" and
// "2.31.0". Returns nothing when no such dash exists or the name starts with a digit.
std::optional<std::pair<std::string, std::string>> split_package(std::string_view c) {
  // A first dash at index 32 means a 32-character hash comes before the name; the hash and its
  // dash make 33 characters.
  if (c.find('-') == 32) c.remove_prefix(33);
  // Parts joined by "-" are substrings of c: find where the version part
  // starts and where a trailing output name begins, and cut there.
  std::size_t end = c.size();
  const std::size_t last = c.rfind('-');
  // An output name is removed only when an earlier dash exists, so in a name with a single dash
  // the last part stays.
  if (last != std::string_view::npos && c.find('-') != last &&
      std::find(std::begin(kOutputs), std::end(kOutputs), c.substr(last + 1)) != std::end(kOutputs))
    end = last;
  // Checks the position against end before reading, so a dash in last place can't cause a read
  // past the string.
  auto digit = [&](std::size_t at) { return at < end && c[at] >= '0' && c[at] <= '9'; };
  if (digit(0)) return std::nullopt;
  for (std::size_t dash = c.find('-'); dash != std::string_view::npos && dash < end; dash = c.find('-', dash + 1)) {
    // The version runs to end and may hold dashes itself: "bash-5.2-p15" gives "5.2-p15".
    if (digit(dash + 1)) return std::pair{std::string(c.substr(0, dash)), std::string(c.substr(dash + 1, end - dash - 1))};
  }
  return std::nullopt;
}

// Lines that don't fit are skipped without an error, so headings and stray text may surround the
// survey. An entry needs a store path, a size in bytes as second field, and a name that
// split_package can divide.
std::vector<Entry> parse_survey(std::string_view text) {
  std::vector<Entry> entries;
  std::string store;
  std::vector<std::string_view> f;
  for (std::string_view line : qy::text::split_lines(text)) {
    line = qy::text::trim_end(line);
    if (line.starts_with('#')) {
      std::string_view rest = qy::text::trim(line.substr(1));
      // The store named here applies to every entry below it until the next such line.
      if (rest.starts_with("store ")) {
        std::string_view label = qy::text::trim(rest.substr(6));
        store = label == "/nix/store" ? "" : std::string(label);
      }
      continue;
    }
    fields(line, f);
    // The store directory may stand anywhere in the path, which admits stores under another root.
    // Derivation files are left out.
    if (f.size() < 2 || f[0].find("/nix/store/") == std::string_view::npos || f[0].ends_with(".drv")) continue;
    std::optional<std::uint64_t> size = read_size(f[1]);
    if (!size) continue;
    // Only the part after the last slash is split, so a path to a file inside a package is judged
    // by the file's name.
    auto split = split_package(f[0].substr(f[0].rfind('/') + 1));
    if (!split) continue;
    entries.push_back(Entry{store, std::string(f[0]), std::move(split->first), std::move(split->second), *size});
  }
  return entries;
}

// Collects the numbers of a version up to the first place where two separators meet. "2.39-52"
// gives 2, 39, 52; "1.2rc1" gives 1, 2, because nothing lies between "r" and "c".
std::vector<std::uint64_t> version_key(std::string_view v) {
  std::vector<std::uint64_t> key;
  std::size_t pos = 0, start = 0;
  auto piece = [&](std::size_t end) {
    // An empty piece returns false, which ends the key.
    if (end == start) return false;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data() + start, v.data() + end, n);
    if (ec == std::errc()) key.push_back(n);  // a piece too large for 64 bits is dropped
    return true;
  };
  while (pos < v.size()) {
    std::size_t at = pos;
    char32_t cp = qy::text::next_code_point(v, pos);
    if (cp >= '0' && cp <= '9') continue;
    if (!piece(at)) return key;
    start = pos;
  }
  piece(v.size());
  return key;
}

// Compares numbers first, so 1.9 comes before 1.10, and a key that is a prefix of another comes
// first. Equal keys, as for "1.1.1v" and "1.1.1w", fall back to the text, so two different strings
// never compare as equal.
std::strong_ordering version_order(std::string_view a, std::string_view b) {
  auto ka = version_key(a), kb = version_key(b);
  if (auto c = ka <=> kb; c != 0) return c;
  return a.compare(b) <=> 0;
}

namespace {

// The grouping as index ranges into the entries: packages in their final
// order, each a range of versions (oldest first), each a range of entries
// (survey order).
struct Grouping {
  struct Pkg {
    std::size_t first;  // an entry naming its store and name
    // The summed size of the package's versions except the newest.
    std::uint64_t reclaimable;
    // Half-open range into versions; ent_begin and ent_end below do the same for entries.
    std::size_t ver_begin, ver_end;
  };
  struct Ver {
    std::size_t first;  // an entry naming its version
    std::uint64_t total;
    std::size_t ent_begin, ent_end;
  };
  std::vector<Pkg> packages;
  std::vector<Ver> versions;
  std::vector<std::size_t> entries;
};

// Numbers packages and versions in order of first sight, drops packages with a single version,
// then lays the rest out in flat arrays and sorts them. With openssl 3.0.7 (100 bytes), openssl
// 3.0.12 (110) and zlib 1.3, zlib is dropped and openssl keeps two versions with 100 bytes
// reclaimable.
Grouping group(const std::vector<Entry>& entries) {
  const std::size_t n = entries.size();
  std::unordered_map<PackageKey, std::size_t, KeyHash> package_of;
  std::unordered_map<VersionKey, std::size_t, KeyHash> version_of;
  package_of.reserve(n);
  version_of.reserve(n);
  std::vector<std::size_t> pkg_first, pkg_versions, ver_pkg, ver_first, ver_count, entry_ver(n);
  std::vector<std::uint64_t> ver_total;
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = entries[i];
    // The current count is offered as the index of a new package; for one already known,
    // try_emplace leaves the stored index alone.
    auto [pt, pfresh] = package_of.try_emplace(PackageKey{e.store, e.name}, pkg_first.size());
    if (pfresh) {
      pkg_first.push_back(i);
      pkg_versions.push_back(0);
    }
    auto [vt, vfresh] = version_of.try_emplace(VersionKey{pt->second, e.version}, ver_first.size());
    if (vfresh) {
      ver_pkg.push_back(pt->second);
      ver_first.push_back(i);
      ver_count.push_back(0);
      ver_total.push_back(0);
      // Counts distinct versions, not entries, so two outputs of one version don't make a
      // duplicate.
      ++pkg_versions[pt->second];
    }
    entry_ver[i] = vt->second;
    ++ver_count[vt->second];
    ver_total[vt->second] = add_sat(ver_total[vt->second], e.size);
  }
  // Versions of the kept packages, laid out package by package.
  Grouping g;
  // SIZE_MAX marks a package that isn't kept. fill holds the next free version position for each
  // kept package.
  std::vector<std::size_t> pkg_slot(pkg_first.size(), SIZE_MAX), fill;
  for (std::size_t p = 0; p < pkg_first.size(); ++p) {
    if (pkg_versions[p] < 2) continue;
    pkg_slot[p] = g.packages.size();
    // Each range starts where the previous one ends: kept packages with 2 and 3 versions get 0 to
    // 2 and 2 to 5.
    const std::size_t begin = fill.empty() ? 0 : g.packages.back().ver_end;
    g.packages.push_back({pkg_first[p], 0, begin, begin + pkg_versions[p]});
    fill.push_back(begin);
  }
  std::vector<std::size_t> ver_slot(ver_first.size(), SIZE_MAX);
  g.versions.resize(g.packages.empty() ? 0 : g.packages.back().ver_end);
  for (std::size_t v = 0; v < ver_first.size(); ++v) {
    const std::size_t slot = pkg_slot[ver_pkg[v]];
    if (slot == SIZE_MAX) continue;
    ver_slot[v] = fill[slot]++;
    // ent_end holds the number of entries for now; the next loop turns it into a position.
    g.versions[ver_slot[v]] = {ver_first[v], ver_total[v], 0, ver_count[v]};
  }
  // Entries of each kept version, in survey order.
  std::size_t at = 0;
  for (Grouping::Ver& v : g.versions) {
    v.ent_begin = at;
    at += v.ent_end;
    // Set back to the start so that the following loop can use it as a write cursor; after the
    // last entry is placed it marks the true end of the range.
    v.ent_end = v.ent_begin;
  }
  g.entries.resize(at);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t slot = ver_slot[entry_ver[i]];
    if (slot != SIZE_MAX) g.entries[g.versions[slot].ent_end++] = i;
  }
  // Oldest first within each package; keys computed once per version.
  std::vector<std::vector<std::uint64_t>> keys(g.versions.size());
  // Keys follow the positions before sorting. That holds because the sort moves indices, and the
  // versions are written back after it has finished.
  for (std::size_t v = 0; v < g.versions.size(); ++v) keys[v] = version_key(entries[g.versions[v].first].version);
  std::vector<std::size_t> order;
  std::vector<Grouping::Ver> sorted;
  for (Grouping::Pkg& p : g.packages) {
    order.resize(p.ver_end - p.ver_begin);
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = p.ver_begin + k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      // Must give the same order as version_order, which isn't called here because it would
      // rebuild both keys at every comparison.
      if (auto c = keys[a] <=> keys[b]; c != 0) return c < 0;
      return entries[g.versions[a].first].version < entries[g.versions[b].first].version;
    });
    sorted.clear();
    // Each version record moves as a whole with its entry range, so the entries array needs no
    // reordering.
    for (std::size_t k : order) sorted.push_back(g.versions[k]);
    std::copy(sorted.begin(), sorted.end(), g.versions.begin() + static_cast<std::ptrdiff_t>(p.ver_begin));
    // Stops before the last version, the newest, which is the one to keep.
    for (std::size_t v = p.ver_begin; v + 1 < p.ver_end; ++v) p.reclaimable = add_sat(p.reclaimable, g.versions[v].total);
  }
  // Largest saving first, then by name; the stable sort leaves equal names from different stores
  // in the order they were first seen. Versions stay where they are, as each package carries its
  // own range.
  std::stable_sort(g.packages.begin(), g.packages.end(), [&](const Grouping::Pkg& a, const Grouping::Pkg& b) {
    if (a.reclaimable != b.reclaimable) return a.reclaimable > b.reclaimable;
    return entries[a.first].name < entries[b.first].name;
  });
  return g;
}

}  // namespace

// Copies the grouping into strings and vectors of its own, so the result doesn't depend on entries
// afterwards.
std::vector<Package> duplicate_packages(const std::vector<Entry>& entries) {
  const Grouping g = group(entries);
  std::vector<Package> out;
  out.reserve(g.packages.size());
  for (const Grouping::Pkg& p : g.packages) {
    Package pkg{entries[p.first].store, entries[p.first].name, {}};
    for (std::size_t v = p.ver_begin; v < p.ver_end; ++v) {
      const Grouping::Ver& ver = g.versions[v];
      Version out_v{entries[ver.first].version, {}, ver.total};
      for (std::size_t k = ver.ent_begin; k < ver.ent_end; ++k)
        out_v.paths.emplace_back(entries[g.entries[k]].path, entries[g.entries[k]].size);
      pkg.versions.push_back(std::move(out_v));
    }
    out.push_back(std::move(pkg));
  }
  return out;
}

// Uses steps of 1024 and one decimal: 1023 gives "1023 B" and 1536 gives "1.5 KiB". Sizes beyond
// the last unit stay in TiB with a larger number.
std::string size_label(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024.0;
  std::size_t u = 0;
  while (v >= 1024.0 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  std::string label(buf, end);
  label += ' ';
  label += kUnits[u];
  return label;
}

namespace {

// Appends s escaped; most texts hold nothing to escape and are copied as they are.
void add_escaped(std::string& out, std::string_view s) {
  if (s.find_first_of("&<>\"'") == std::string_view::npos)
    out += s;
  else
    out += html_escape(s);
}

// Quotes for the shell first and escapes for HTML second, so the browser shows, and a copy yields,
// the quoted word. An empty string is quoted too, as it would otherwise vanish from the command.
void add_shell_arg(std::string& out, std::string_view s) {
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    switch (c) {
      case '/': case '.': case '_': case '+': case '=': case ':': case '@': case '-':
        return true;
      default:
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
  });
  // A word the shell would not read as itself becomes one quoted word: the
  // plan is meant to be pasted into a shell.
  if (plain)
    out += s;  // nothing in the plain set needs escaping
  else
    out += html_escape(qy::text::shell_quote(s));
}

}  // namespace

std::string render_nixstore_tile_html(std::string_view paste_id, const std::vector<Entry>& entries) {
  std::uint64_t all_bytes = 0;
  // Covers the whole survey, including packages at a single version, unlike the reclaimable sum
  // further down.
  for (const Entry& e : entries) all_bytes = add_sat(all_bytes, e.size);
  const Grouping g = group(entries);

  std::string out;
  out += "<div class=\"nixstore-tile\" style=\"background:#1a1a2e;border:1px solid #4cc9f0;border-radius:8px;"
         "padding:15px;margin:15px 0;font-family:monospace\">\n";
  out += "<h3 style=\"color:#4cc9f0;margin:0 0 10px 0\">📦 Nix store <span style=\"color:#667;font-size:12px\">" +
         html_escape(paste_id) + "</span></h3>\n";
  // A survey without duplicates still gets a card, which says so and leaves out the table and the
  // plan.
  if (g.packages.empty()) {
    out += "<p style=\"margin:0;color:#9c9\">No package appears at more than one version in this survey (" +
           std::to_string(entries.size()) + " entries, " + size_label(all_bytes) + ").</p>\n</div>";
    return out;
  }
  out.reserve(4096 + 260 * g.versions.size() + 200 * g.packages.size() + 120 * g.entries.size());
  std::uint64_t all_reclaimable = 0;
  for (const Grouping::Pkg& p : g.packages) all_reclaimable = add_sat(all_reclaimable, p.reclaimable);
  out += "<p style=\"margin:0 0 10px 0;color:#ccc\">" + std::to_string(g.packages.size()) +
         " packages at more than one version · " + size_label(all_bytes) +
         " in the survey · <strong style=\"color:#e8c07d\">" + size_label(all_reclaimable) +
         "</strong> held by older versions</p>\n";
  constexpr std::string_view th = "<th style=\"text-align:left;padding:4px 8px;border-bottom:1px solid #345;color:#9ab\">";
  out += "<table style=\"width:100%;border-collapse:collapse;font-size:13px\">\n<thead><tr>\n";
  out += std::string(th) + "package</th>\n" + std::string(th) + "versions (older → newest)</th>\n";
  out += "<th style=\"text-align:right;padding:4px 8px;border-bottom:1px solid #345;color:#9ab\">reclaimable</th>\n"
         "</tr></thead><tbody>";
  // Filled in the same loop as the table rows, so both list packages in the same order. Its text
  // is escaped as it is added and goes into the page unchanged.
  std::string plan;
  plan.reserve(120 * g.entries.size() + 64 * g.packages.size());
  std::string store;
  for (const Grouping::Pkg& p : g.packages) {
    const Entry& named = entries[p.first];
    out += "<tr>\n";
    out += kTd;
    out += ";color:#4cc9f0\"><code>";
    add_escaped(out, named.name);
    out += "</code></td>\n";
    out += kTd;
    out += "\">";
    for (std::size_t v = p.ver_begin; v < p.ver_end; ++v) {
      const Grouping::Ver& ver = g.versions[v];
      // Versions are sorted oldest first, so the last one in the range is the newest.
      const bool newest = v + 1 == p.ver_end;
      out += "<span style=\"display:inline-block;background:";
      out += newest ? "#1d3b2a;color:#8fe3a8" : "#3b1d1d;color:#e8a0a0";
      out += ";border-radius:4px;padding:2px 6px;margin:2px 4px 2px 0;font-size:12px\"><code>";
      add_escaped(out, entries[ver.first].version);
      out += "</code> · ";
      out += size_label(ver.total);
      // The number of paths is shown only when a version has several, such as a library and its
      // headers.
      if (const std::size_t k = ver.ent_end - ver.ent_begin; k >= 2) {
        out += " · ";
        out += std::to_string(k);
        out += " outputs";
      }
      out += newest ? " · newest</span>" : " · older</span>";
    }
    out += "</td>\n";
    out += kTd;
    out += ";text-align:right;color:#e8c07d\">";
    out += size_label(p.reclaimable);
    out += "</td>\n</tr>";

    plan += "# ";
    add_escaped(plan, named.name);
    plan += '\n';
    store.clear();
    // An empty store label adds no option. Otherwise the text is built once per package and is
    // already escaped, so the commands below append it directly.
    if (!named.store.empty()) {
      store = "--store ";
      add_shell_arg(store, named.store);
      store += ' ';
    }
    // Leaves out the last version, as the reclaimable sum does, so the plan has a command for each
    // path counted there and none for the newest.
    for (std::size_t v = p.ver_begin; v + 1 < p.ver_end; ++v) {
      for (std::size_t k = g.versions[v].ent_begin; k < g.versions[v].ent_end; ++k) {
        plan += "nix-store ";
        plan += store;
        plan += "--delete ";
        add_shell_arg(plan, entries[g.entries[k]].path);
        plan += '\n';
      }
    }
  }
  out += "</tbody></table>\n";
  out += "<details style=\"margin-top:10px\"><summary style=\"cursor:pointer;color:#9ab\">dedup plan — older "
         "versions, then GC / hardlink optimise</summary>\n";
  out += "<pre style=\"background:#0d0d1a;padding:8px;border-radius:4px;overflow:auto;font-size:12px;color:#cdd\">";
  out += plan;
  out += "nix-collect-garbage -d   # or: nix store gc --store &lt;root&gt;\n"
         "nix store optimise           # hardlink identical files across paths\n</pre>\n";
  out += "<p style=\"margin:6px 0 0 0;color:#889;font-size:12px\">nix-store --delete refuses a path that anything "
         "still references, so this is a candidate list: a refusal is the check, not a failure. The tile runs "
         "none of it.</p>\n</details>\n</div>";
  return out;
}

// Asks for two readable entries, not for a duplicate, so a survey with nothing to reclaim still
// matches.
bool NixStoreTile::detect(std::string_view text) const { return parse_survey(text).size() >= 2; }

std::optional<std::string> NixStoreTile::render(const TileInput& input) const {
  const std::vector<Entry> entries = parse_survey(input.text);
  if (entries.size() < 2) return std::nullopt;
  return render_nixstore_tile_html(input.paste_id, entries);
}

// Parses once and uses the entries for both the verdict and the card. The verdict is the string
// "true" or "false", not a JSON boolean, and tile_html is present only when it is "true".
std::optional<Json> NixStoreTile::detect_answer(const TileInput& input) const {
  const std::vector<Entry> entries = parse_survey(input.text);
  Json answer = Json::object();
  answer[std::string(kIdentity.detect_key)] = entries.size() >= 2 ? "true" : "false";
  if (entries.size() >= 2) answer["tile_html"] = render_nixstore_tile_html(input.paste_id, entries);
  return answer;
}

}  // namespace tessoran::tiles::nixstore
