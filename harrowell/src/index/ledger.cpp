/*
 * Parses the tab-separated master list into rows and converts ledger states to their labels and
 * back. read_ledger loads the file, checks that it is UTF-8 and hands the text to parse_ledger,
 * which skips lines it cannot use instead of failing. An error therefore comes from reading or
 * decoding, not from a malformed row.
 */
#include "harrowell/src/index/ledger.hpp"

#include <array>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"

namespace harrowell {

namespace {

// Indexed by the numeric value of LedgerState, so the order must match the enum; label and
// state_of both depend on it.
constexpr std::array<std::string_view, 7> kLabels = {"ONBOARDED",   "UNTRACKED", "OFF_LAYOUT",    "NO_CHECKOUT",
                                                     "MISSING",     "MIRROR_ONLY", "MIRROR_MISSING"};

}  // namespace

std::string web_host(std::string_view web_base) {
  if (auto p = web_base.find("://"); p != std::string_view::npos) web_base.remove_prefix(p + 3);
  return std::string(web_base.substr(0, web_base.find('/')));
}

std::string_view label(LedgerState s) { return kLabels[static_cast<std::size_t>(s)]; }

std::optional<LedgerState> state_of(std::string_view l) {
  for (std::size_t i = 0; i < kLabels.size(); ++i)
    if (kLabels[i] == l) return static_cast<LedgerState>(i);
  return std::nullopt;
}

std::vector<LedgerRow> parse_ledger(std::string_view text, std::string_view github_web) {
  std::vector<LedgerRow> rows;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);  // a last line keeps a CR at its very end
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    // Looks at the very first character, so " #" is an ordinary kind.
    if (!line.empty() && line.front() == '#') continue;
    if (qy::text::trim(line).empty()) continue;
    std::vector<std::string_view> f;
    std::size_t start = 0;
    // Adjacent tabs produce empty fields, so a line with three tabs has four fields whatever lies
    // between them.
    while (true) {
      std::size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // The kind may be empty, but owner, name and path may not.
    if (f.size() < 4 || f[1].empty() || f[2].empty() || f[3].empty()) continue;
    LedgerRow r{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]), {}};
    // A fifth field that is present but empty stays "" and does not get the default url.
    if (f.size() >= 5)
      r.url = std::string(f[4]);
    else
      r.url = std::string(github_web) + "/" + r.owner + "/" + r.name;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::expected<std::vector<LedgerRow>, std::string> read_ledger(const std::filesystem::path& path,
                                                                std::string_view github_web) {
  auto text = qy::fs::read_file(path);
  if (!text) return std::unexpected(qy::text::utf8_lossy(path.string()) + ": " + text.error());
  // One bad byte rejects the whole file; no partial rows are returned.
  if (!qy::text::is_valid_utf8(*text)) return std::unexpected(qy::text::utf8_lossy(path.string()) + ": stream did not contain valid UTF-8");
  return parse_ledger(*text, github_web);
}

}  // namespace harrowell
