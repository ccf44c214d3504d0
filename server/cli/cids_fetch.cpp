/*
 * Turns the arguments of a CID fetch into one call of fetch_to_pastes and prints what it reports,
 * as JSON or as text. The candidates come from the CIDs given, else from the references of one
 * named paste, else none are passed on. Errors are returned for an unusable spool or a name that
 * does not resolve, both before the fetch begins.
 */
#include "server/cli/cids_fetch.hpp"

#include <fmt/format.h>

#include "lib/text/text.hpp"
#include "server/cids/refs.hpp"
#include "server/cids/scan.hpp"

namespace quillory {

namespace {
// Caps the failure lines of the text report; its headline still gives the full count.
constexpr std::size_t kFailureLines = 20;
}

std::vector<std::string> fetch_candidates(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (std::string_view rest : values) {
    while (true) {
      const auto comma = rest.find(',');
      // Runs before the end test, so the piece after the last comma is kept too: "a, b,,a" gives
      // a, b, a.
      if (auto t = qy::text::trim(rest.substr(0, comma)); !t.empty()) out.emplace_back(t);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

RunOutcome run_cid_fetch_cli(const CidFetchArgs& a, Output& out, const cid_collection::FetchOptions& options) {
  auto spool = cid_spool(a.spool);
  if (!spool) return std::unexpected(spool.error());
  const std::string s = spool->string();

  std::optional<std::vector<std::string>> candidates;
  // Values that hold nothing but commas and blanks, such as ",", leave this list empty and count
  // as not given, so a.from is looked at next.
  if (auto given = fetch_candidates(a.cids); !given.empty()) {
    candidates = std::move(given);
  } else if (a.from) {
    auto res = cid_collection::resolve(s, *a.from);
    if (!res) return std::unexpected(fmt::format("no paste or CID '{}' in {}", *a.from, s));
    // Set before the loop, so a paste without references yields an empty list and not an absent
    // one.
    candidates.emplace();
    for (const auto& r : res->refs) candidates->push_back(r.cid);
  }

  const auto r = cid_collection::fetch_to_pastes(s, candidates, a.limit, a.offline, a.dry_run, options);
  if (a.json) {
    out.print(cid_collection::fetch_report_json(r) + "\n");
    return Outcome::finished;
  }
  std::string text = fmt::format(
      "{}: candidates {} | already linked {} | already local {} | fetched {} | created {} | existing {} | not local "
      "{} | failed {}{}\n",
      s, r.requested, r.already_linked, r.already_local, r.fetched, r.created, r.reused, r.not_local, r.failed.size(),
      r.dry_run ? " (dry run)" : "");
  for (const auto& p : r.pastes)
    text += fmt::format("  {} -> {}{}\n", p.cid, p.paste_id, p.reused ? " (existing paste)" : "");
  for (std::size_t i = 0; i < r.failed.size() && i < kFailureLines; ++i)
    text += fmt::format("  ! {}: {}\n", r.failed[i].cid, r.failed[i].error);
  out.print(text);
  return Outcome::finished;
}

}  // namespace quillory
