#include "tessoran/tiles/nixstore.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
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

constexpr std::string_view kOutputs[] = {"out",  "lib",   "dev",    "bin",    "man",    "doc",
                                         "src",  "info",  "debug",  "static", "headers"};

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
  if (in_field) out.push_back(line.substr(start));
}

std::optional<std::uint64_t> read_size(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return {};
  return v;
}

// A word the shell reads as itself stays as it is; any other becomes one
// quoted word, since the plan is meant to be pasted into a shell.
std::string shell_arg(std::string_view s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._+=:@-").find(c) != std::string_view::npos;
  });
  return plain ? html_escape(s) : html_escape(qy::text::shell_quote(s));
}

// Grouping keys are views into the entries, which outlive the grouping.
struct PackageKey {
  std::string_view store, name;
  bool operator==(const PackageKey&) const = default;
};
struct VersionKey {
  std::size_t package;
  std::string_view version;
  bool operator==(const VersionKey&) const = default;
};
struct KeyHash {
  std::size_t operator()(const PackageKey& k) const {
    std::hash<std::string_view> h;
    return h(k.store) * 31 + h(k.name);
  }
  std::size_t operator()(const VersionKey& k) const { return std::hash<std::string_view>{}(k.version) * 31 + k.package; }
};

std::uint64_t reclaimable(const Package& p) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i + 1 < p.versions.size(); ++i) sum = add_sat(sum, p.versions[i].total);
  return sum;
}

constexpr std::string_view kTd = "<td style=\"padding:6px 8px;border-bottom:1px solid #233";

}  // namespace

const Identity kIdentity{"nixstore", "Nix store survey — packages held at more than one version, and the dedup plan",
                         "is_nix_store_survey", kRefusals};

std::string html_escape(std::string_view s) { return ipfs_node::esc(s); }

std::optional<std::pair<std::string, std::string>> split_package(std::string_view c) {
  if (c.find('-') == 32) c.remove_prefix(33);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dash = c.find('-', start);
    parts.push_back(c.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() >= 3 && std::find(std::begin(kOutputs), std::end(kOutputs), parts.back()) != std::end(kOutputs))
    parts.pop_back();
  std::size_t v = 0;
  while (v < parts.size() && !(!parts[v].empty() && parts[v][0] >= '0' && parts[v][0] <= '9')) ++v;
  if (v == parts.size() || v == 0) return std::nullopt;
  std::pair<std::string, std::string> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string& to = i < v ? out.first : out.second;
    if (i != 0 && i != v) to += '-';
    to += parts[i];
  }
  return out;
}

std::vector<Entry> parse_survey(std::string_view text) {
  std::vector<Entry> entries;
  std::string store;
  std::vector<std::string_view> f;
  for (std::string_view line : qy::text::split_lines(text)) {
    line = qy::text::trim_end(line);
    if (line.starts_with('#')) {
      std::string_view rest = qy::text::trim(line.substr(1));
      if (rest.starts_with("store ")) {
        std::string_view label = qy::text::trim(rest.substr(6));
        store = label == "/nix/store" ? "" : std::string(label);
      }
      continue;
    }
    fields(line, f);
    if (f.size() < 2 || f[0].find("/nix/store/") == std::string_view::npos || f[0].ends_with(".drv")) continue;
    std::optional<std::uint64_t> size = read_size(f[1]);
    if (!size) continue;
    auto split = split_package(f[0].substr(f[0].rfind('/') + 1));
    if (!split) continue;
    entries.push_back(Entry{store, std::string(f[0]), std::move(split->first), std::move(split->second), *size});
  }
  return entries;
}

std::vector<std::uint64_t> version_key(std::string_view v) {
  std::vector<std::uint64_t> key;
  std::size_t pos = 0, start = 0;
  auto piece = [&](std::size_t end) {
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

std::strong_ordering version_order(std::string_view a, std::string_view b) {
  auto ka = version_key(a), kb = version_key(b);
  if (auto c = ka <=> kb; c != 0) return c;
  return a.compare(b) <=> 0;
}

std::vector<Package> duplicate_packages(const std::vector<Entry>& entries) {
  std::vector<Package> packages;
  std::unordered_map<PackageKey, std::size_t, KeyHash> package_of;
  std::unordered_map<VersionKey, std::size_t, KeyHash> version_of;
  package_of.reserve(entries.size());
  version_of.reserve(entries.size());
  for (const Entry& e : entries) {
    auto [it, fresh] = package_of.try_emplace(PackageKey{e.store, e.name}, packages.size());
    if (fresh) packages.push_back(Package{e.store, e.name, {}});
    Package& p = packages[it->second];
    auto [vt, vfresh] = version_of.try_emplace(VersionKey{it->second, e.version}, p.versions.size());
    if (vfresh) p.versions.push_back(Version{e.version, {}, 0});
    Version& v = p.versions[vt->second];
    v.paths.emplace_back(e.path, e.size);
    v.total = add_sat(v.total, e.size);
  }
  std::erase_if(packages, [](const Package& p) { return p.versions.size() < 2; });
  std::vector<std::pair<std::uint64_t, Package>> keyed;
  keyed.reserve(packages.size());
  for (Package& p : packages) {
    // Keys computed once per version, not once per comparison.
    std::vector<std::pair<std::vector<std::uint64_t>, Version>> vs;
    for (Version& v : p.versions) vs.emplace_back(version_key(v.version), std::move(v));
    std::stable_sort(vs.begin(), vs.end(), [](const auto& a, const auto& b) {
      if (auto c = a.first <=> b.first; c != 0) return c < 0;
      return a.second.version < b.second.version;
    });
    p.versions.clear();
    for (auto& [k, v] : vs) p.versions.push_back(std::move(v));
    std::uint64_t r = reclaimable(p);
    keyed.emplace_back(r, std::move(p));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.name < b.second.name;
  });
  std::vector<Package> out;
  out.reserve(keyed.size());
  for (auto& [r, p] : keyed) out.push_back(std::move(p));
  return out;
}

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
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  return buf;
}

std::string render_nixstore_tile_html(std::string_view paste_id, const std::vector<Entry>& entries) {
  std::uint64_t all_bytes = 0;
  for (const Entry& e : entries) all_bytes = add_sat(all_bytes, e.size);
  const std::vector<Package> packages = duplicate_packages(entries);

  std::string out;
  out.reserve(1024 + 300 * entries.size());
  out += "<div class=\"nixstore-tile\" style=\"background:#1a1a2e;border:1px solid #4cc9f0;border-radius:8px;"
         "padding:15px;margin:15px 0;font-family:monospace\">\n";
  out += "<h3 style=\"color:#4cc9f0;margin:0 0 10px 0\">📦 Nix store <span style=\"color:#667;font-size:12px\">" +
         html_escape(paste_id) + "</span></h3>\n";
  if (packages.empty()) {
    out += "<p style=\"margin:0;color:#9c9\">No package appears at more than one version in this survey (" +
           std::to_string(entries.size()) + " entries, " + size_label(all_bytes) + ").</p>\n</div>";
    return out;
  }
  std::uint64_t all_reclaimable = 0;
  for (const Package& p : packages) all_reclaimable = add_sat(all_reclaimable, reclaimable(p));
  out += "<p style=\"margin:0 0 10px 0;color:#ccc\">" + std::to_string(packages.size()) +
         " packages at more than one version · " + size_label(all_bytes) +
         " in the survey · <strong style=\"color:#e8c07d\">" + size_label(all_reclaimable) +
         "</strong> held by older versions</p>\n";
  constexpr std::string_view th = "<th style=\"text-align:left;padding:4px 8px;border-bottom:1px solid #345;color:#9ab\">";
  out += "<table style=\"width:100%;border-collapse:collapse;font-size:13px\">\n<thead><tr>\n";
  out += std::string(th) + "package</th>\n" + std::string(th) + "versions (older → newest)</th>\n";
  out += "<th style=\"text-align:right;padding:4px 8px;border-bottom:1px solid #345;color:#9ab\">reclaimable</th>\n"
         "</tr></thead><tbody>";
  std::string plan;
  plan.reserve(120 * entries.size());
  for (const Package& p : packages) {
    const std::string name = html_escape(p.name);
    out += "<tr>\n";
    out += kTd;
    out += ";color:#4cc9f0\"><code>";
    out += name;
    out += "</code></td>\n";
    out += kTd;
    out += "\">";
    for (std::size_t i = 0; i < p.versions.size(); ++i) {
      const Version& v = p.versions[i];
      const bool newest = i + 1 == p.versions.size();
      out += "<span style=\"display:inline-block;background:";
      out += newest ? "#1d3b2a;color:#8fe3a8" : "#3b1d1d;color:#e8a0a0";
      out += ";border-radius:4px;padding:2px 6px;margin:2px 4px 2px 0;font-size:12px\"><code>";
      out += html_escape(v.version);
      out += "</code> · ";
      out += size_label(v.total);
      if (v.paths.size() >= 2) {
        out += " · ";
        out += std::to_string(v.paths.size());
        out += " outputs";
      }
      out += newest ? " · newest</span>" : " · older</span>";
    }
    out += "</td>\n";
    out += kTd;
    out += ";text-align:right;color:#e8c07d\">";
    out += size_label(reclaimable(p));
    out += "</td>\n</tr>";

    plan += "# ";
    plan += name;
    plan += '\n';
    const std::string store = p.store.empty() ? "" : "--store " + shell_arg(p.store) + " ";
    for (std::size_t i = 0; i + 1 < p.versions.size(); ++i) {
      for (const auto& [path, size] : p.versions[i].paths) {
        plan += "nix-store ";
        plan += store;
        plan += "--delete ";
        plan += shell_arg(path);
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

bool NixStoreTile::detect(std::string_view text) const { return parse_survey(text).size() >= 2; }

std::optional<std::string> NixStoreTile::render(const TileInput& input) const {
  const std::vector<Entry> entries = parse_survey(input.text);
  if (entries.size() < 2) return std::nullopt;
  return render_nixstore_tile_html(input.paste_id, entries);
}

std::optional<Json> NixStoreTile::detect_answer(const TileInput& input) const {
  const std::vector<Entry> entries = parse_survey(input.text);
  Json answer = Json::object();
  answer[std::string(kIdentity.detect_key)] = entries.size() >= 2 ? "true" : "false";
  if (entries.size() >= 2) answer["tile_html"] = render_nixstore_tile_html(input.paste_id, entries);
  return answer;
}

}  // namespace tessoran::tiles::nixstore
