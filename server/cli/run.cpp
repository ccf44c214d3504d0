/*
 * Turns a parsed command line into one runner call and holds the runners for the preset list, the
 * share menu test, the cids group, the ref import and the allm rename. run_cli visits the command
 * variant, and a cids command is visited a second time in run_cids_cli. The runners that work on a
 * spool settle its path first, then call into the model code, then print either JSON or a text
 * summary through Output. Failures travel back as the error text of RunOutcome, which failure_line
 * can turn into a line for standard error. The spool rules differ: the cids runners here use
 * cid_spool, import uses destination_spool, and rename has a check of its own.
 */
#include "server/cli/run.hpp"
#include "server/cli/runners.hpp"

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "server/archives/split_profiles.hpp"
#include "server/cli/cids_fetch.hpp"
#include "server/cids/collection.hpp"
#include "server/cids/index_rows.hpp"
#include "server/cids/refs.hpp"
#include "server/cids/scan.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/rename.hpp"
#include "server/model/spool.hpp"
#include "server/reading/share.hpp"

namespace quillory {
namespace {

using Json = nlohmann::ordered_json;

// Starts with a space because callers append it directly after the last count, with no separator
// in their format strings.
constexpr std::string_view kDry = " (dry run)";

std::string_view dry(bool d) { return d ? kDry : std::string_view{}; }

// Our own writers' compact text, indented two spaces.
std::string pretty(const std::string& compact) { return Json::parse(compact).dump(2); }

RunOutcome run_profiles(Output& out) {
  out.print(model::write_presets_indented());  // ends in its one line feed
  return Outcome::finished;
}

RunOutcome run_test_share_menu(Output& out) {
  if (auto ok = share::run_share_menu_test(); !ok) return std::unexpected(ok.error());
  out.print("share menu test passed\n");
  return Outcome::finished;
}

// Nothing is printed until index_spool has succeeded, so a failed run leaves standard output
// empty. The dry-run mark in both formats comes from the returned counts, not from the argument.
RunOutcome run_index(const CidIndexArgs& a, Output& out) {
  auto spool = cid_spool(a.spool);
  if (!spool) return std::unexpected(spool.error());
  const std::string s = spool->string();
  auto counts = cid_collection::index_spool(s, a.dry_run);
  if (!counts) return std::unexpected(fmt::format("index {}: {}", s, counts.error()));
  if (a.json) {
    // ordered_json writes keys in the order they are first assigned, so the order of these
    // statements is the order a reader of the output sees. Keep new keys in alphabetical place.
    Json j;
    j["added"] = counts->added;
    j["already_indexed"] = counts->already_indexed;
    j["dry_run"] = counts->dry_run;
    j["scanned"] = counts->scanned;
    j["spool"] = s;
    j["without_ipfs"] = counts->without_ipfs;
    out.print(j.dump() + "\n");
  } else {
    out.print(fmt::format("{}: scanned {} | indexed {} | already indexed {} | no IPFS CID {}{}\n", s,
                          counts->scanned, counts->added, counts->already_indexed, counts->without_ipfs,
                          dry(counts->dry_run)));
  }
  return Outcome::finished;
}

RunOutcome run_resolve(const CidResolveArgs& a, Output& out) {
  auto spool = cid_spool(a.spool);
  if (!spool) return std::unexpected(spool.error());
  const std::string s = spool->string();
  // A result without a value is reported as "not found", whatever the reason; no further detail is
  // passed on.
  auto res = cid_collection::resolve(s, a.target);
  if (!res) return std::unexpected(fmt::format("no paste or CID '{}' in {}", a.target, s));
  if (a.json) {
    // pretty() parses this text again, and parse throws on malformed JSON, so resolution_json has
    // to return a complete document. The closing line feed is added here because dump writes none.
    out.print(pretty(cid_collection::resolution_json(*res)) + "\n");
    return Outcome::finished;
  }
  std::string text = fmt::format("paste: {}", res->paste_id);
  if (res->ipfs_cid) text += fmt::format(" | IPFS: {}", *res->ipfs_cid);
  text += fmt::format("\nrefs: {} | linked to a paste: {} | block local: {}\n", res->refs.size(), res->linked,
                      res->available);
  // A ref may have no paste yet; the placeholder keeps three columns on every row.
  for (const auto& r : res->refs)
    text += fmt::format("  {}  {}  {}\n", r.cid, r.paste_id ? *r.paste_id : std::string("(no paste yet)"),
                        r.available ? "local" : "missing");
  out.print(text);
  return Outcome::finished;
}

// Loads the spool's entries, scans from a chosen index, saves the result and then reports it.
// Saving happens before the format is chosen, so a JSON run writes the scan as well.
RunOutcome run_scan(const CidScanArgs& a, Output& out) {
  auto spool = cid_spool(a.spool);
  if (!spool) return std::unexpected(spool.error());
  const std::string s = spool->string();
  auto entries = cid_collection::load_entries(s);
  std::size_t first = 0;
  // The limit keeps the tail of the list: with 120 entries and a limit of 50, first is 70. A limit
  // equal to or above the entry count leaves first at 0, which also keeps the subtraction from
  // wrapping. scan still receives the full list along with the index.
  if (a.limit && *a.limit < entries.size()) first = entries.size() - *a.limit;
  auto result = cid_collection::scan(s, entries, first);
  auto saved = cid_collection::write_scan(s, a.out, result.rows, result.report);
  // Not being able to save is a warning, not a failure: the report is already in memory and is
  // still printed, and the run still finishes.
  if (!saved) out.warn(fmt::format("warning: scan not saved for /cids: {}\n", saved.error()));
  const auto& r = result.report;
  if (a.json) {
    out.print(pretty(cid_collection::scan_report_json(r)) + "\n");
    return Outcome::finished;
  }
  std::string text = fmt::format("{}: pastes {} | with refs {} | refs {} | unique CIDs {} | linked {} | local {} | unlinked {}",
                                 s, r.pastes, r.pastes_with_refs, r.refs, r.unique_cids, r.linked, r.available,
                                 r.unlinked.size());
  if (r.unreadable) text += fmt::format(" | unreadable {}", r.unreadable);
  text += "\n";
  // At most ten unlinked refs are listed and the rest are counted: 13 of them give ten lines and
  // then "... and 3 more". The JSON branch has returned by now, so this cut concerns the text form
  // alone.
  for (std::size_t i = 0; i < r.unlinked.size() && i < 10; ++i) text += fmt::format("  ? {}\n", r.unlinked[i]);
  if (r.unlinked.size() > 10) text += fmt::format("  ? ... and {} more\n", r.unlinked.size() - 10);
  // Only a server on this spool shows the scan.
  if (saved)
    text += fmt::format("wrote {} rows to {} (served at /cids by a server on {})\n", result.rows.size(),
                        saved->rows_path, s);
  out.print(text);
  return Outcome::finished;
}

}  // namespace

std::string failure_line(std::string_view text) {
  // The text is made valid first, so each invalid run is one U+FFFD.
  return "Error: invalid input: " + qy::text::debug_quoted(qy::text::utf8_lossy(text)) + "\n";
}

// Not flushed, unlike warn, so on a buffered stream this text may appear after a warning that was
// issued later.
void Output::print(std::string_view text) {
  if (out_file_)
    std::fwrite(text.data(), 1, text.size(), out_file_);
  else
    out_.append(text);
}

// Flushed at once, so progress and memory lines show while a long run is still working.
void Output::warn(std::string_view text) {
  if (err_file_) {
    std::fwrite(text.data(), 1, text.size(), err_file_);
    std::fflush(err_file_);
  } else {
    err_.append(text);
  }
}

std::expected<std::string, std::string> destination_spool(const std::optional<std::string>& option) {
  // Trimming serves the blank test alone; the value is handed back exactly as given, with any
  // surrounding spaces. An option that fails the test falls through to the environment instead of
  // ending the run.
  auto usable = [](std::string_view v) { return qy::text::is_valid_utf8(v) && !qy::text::trim(v).empty(); };
  if (option && usable(*option)) return *option;
  if (const char* env = std::getenv("UUCP_SPOOL"); env && usable(env)) return std::string(env);
  return std::unexpected(std::string("no destination spool: pass --spool or set UUCP_SPOOL"));
}

// Gathers candidate CIDs, has them checked and reduced by unique_cids, then creates one collection
// paste from them. Candidates come from a.cids and from the refs of a.from, added together; the
// spool's own entries are used when those two give nothing.
RunOutcome run_cid_collect_cli(const CidCollectArgs& a, Output& out) {
  auto spool = cid_spool(a.spool);
  if (!spool) return std::unexpected(spool.error());
  const std::string s = spool->string();
  auto candidates = fetch_candidates(a.cids);
  if (a.from) {
    auto res = cid_collection::resolve(s, *a.from);
    if (!res) return std::unexpected(fmt::format("no paste or CID '{}' in {}", *a.from, s));
    for (const auto& r : res->refs) candidates.push_back(r.cid);
  }
  // The limit applies to this fallback and not to CIDs the caller named. The walk goes from the
  // last entry backwards. A limit of 0 takes nothing, and the run then ends with "no CIDs to
  // collect".
  if (candidates.empty()) {
    auto entries = cid_collection::load_entries(s);
    for (auto it = entries.rbegin(); it != entries.rend() && candidates.size() < a.limit; ++it) {
      if (!it->ipfs_cid) continue;
      const std::string& c = *it->ipfs_cid;
      // The order matters: has_block is asked last, so it sees only non-empty text of at most 128
      // bytes that has already passed as a CID. An entry failing a test is skipped without a
      // message.
      if (c.empty() || c.size() > 128 || !qy::mf::is_cid_text(c) || !ipfs::has_block(c)) continue;
      candidates.push_back(c);
    }
  }
  auto unique = cid_collection::unique_cids(candidates);
  // One rejected candidate refuses the whole run, and the message lists every rejected one. This
  // comes before the dry-run branch, so a dry run reports bad CIDs in the same way.
  if (!unique.rejected.empty()) return std::unexpected("not valid CIDs: " + qy::text::join(unique.rejected, ", "));
  if (unique.cids.empty()) return std::unexpected(std::string("no CIDs to collect"));
  // Returns before create_collection is reached, so a dry run shows the CIDs that would be used
  // without creating the paste.
  if (a.dry_run) {
    if (a.json) {
      Json j;
      j["cids"] = unique.cids;
      j["count"] = unique.cids.size();
      j["dry_run"] = true;
      out.print(j.dump() + "\n");
    } else {
      std::string text = fmt::format("would create a collection of {} CIDs\n", unique.cids.size());
      for (const auto& c : unique.cids) text += fmt::format("  {}\n", c);
      out.print(text);
    }
    return Outcome::finished;
  }
  auto made = cid_collection::create_collection(s, unique.cids, a.title, a.description);
  if (!made) return std::unexpected(made.error());
  if (a.json) {
    out.print(cid_collection::collection_created_json(*made) + "\n");
  } else {
    std::string text = fmt::format("collection paste: {} ({} CIDs)", made->id, made->cids);
    if (made->ipfs_cid) text += fmt::format(" | IPFS: {}", *made->ipfs_cid);
    text += fmt::format("\n  resolve: quillory cids resolve {}\n", made->id);
    out.print(text);
  }
  return Outcome::finished;
}

// The final else is reached by CidFetchArgs alone. A new alternative in CidCommand would land
// there and fail to compile until it gets a branch, since the argument types do not convert into
// each other.
RunOutcome run_cids_cli(const CidsArgs& args, Output& out) {
  return std::visit(
      [&](const auto& a) -> RunOutcome {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, CidIndexArgs>) return run_index(a, out);
        else if constexpr (std::is_same_v<T, CidResolveArgs>) return run_resolve(a, out);
        else if constexpr (std::is_same_v<T, CidScanArgs>) return run_scan(a, out);
        else if constexpr (std::is_same_v<T, CidCollectArgs>) return run_cid_collect_cli(a, out);
        else return run_cid_fetch_cli(a, out);
      },
      args.command);
}

// Takes its target from destination_spool, so without a usable option or UUCP_SPOOL it stops
// before the source is touched. An import error names both source and spool.
RunOutcome run_import_refs_cli(const ImportRefsArgs& a, Output& out) {
  auto spool = destination_spool(a.spool);
  if (!spool) return std::unexpected(spool.error());
  auto counts = ipfs_refs::import_refs(a.source, *spool, a.limit, a.dry_run);
  if (!counts) return std::unexpected(fmt::format("import {} into {}: {}", a.source, *spool, counts.error()));
  if (a.json) {
    Json j;
    j["added"] = counts->added;
    j["already_present"] = counts->already_present;
    j["dry_run"] = counts->dry_run;
    j["invalid"] = counts->invalid;
    j["scanned"] = counts->scanned;
    j["source"] = a.source;
    j["spool"] = *spool;
    j["without_cid"] = counts->without_cid;
    out.print(j.dump() + "\n");
  } else {
    out.print(fmt::format("{}: scanned {} | added {} | already present {} | no cid {} | invalid {}{}\n", *spool,
                          counts->scanned, counts->added, counts->already_present, counts->without_cid,
                          counts->invalid, dry(counts->dry_run)));
  }
  return Outcome::finished;
}

// Settles the spool, lets the model code plan or apply the renames, then prints the report. Errors
// on single pastes do not fail the run: they are counted in the summary, and the outcome is still
// finished.
RunOutcome run_rename_allm_pastes_cli(const RenameAllmPastesArgs& a, Output& out) {
  std::string spool;
  if (a.uucp_dir) {
    spool = *a.uucp_dir;
  } else {
    const char* env = std::getenv("UUCP_SPOOL");
    // A blank setting would rename inside the working directory or "/".
    if (env && qy::text::is_valid_utf8(env) && qy::text::trim(env).empty())
      return std::unexpected(std::string("no spool: UUCP_SPOOL is blank; pass --uucp-dir or set UUCP_SPOOL"));
    spool = rename::default_uucp_dir();
  }
  // Catches a blank --uucp-dir, which the environment check above does not see, and a blank
  // default.
  if (qy::text::trim(spool).empty())
    return std::unexpected(std::string("no spool: pass --uucp-dir or set UUCP_SPOOL"));
  // Lines from the rename code go to standard error, so standard output holds just the report and
  // stays parseable with JSON output.
  auto report = rename::rename_allm_pastes({a.limit, spool, a.apply, a.rename_files},
                                           [&](std::string_view line) { out.warn(line); });
  if (!report) return std::unexpected(report.error());
  if (a.json) {
    out.print(rename::report_json(*report) + "\n");
    return Outcome::finished;
  }
  out.print(fmt::format("allm rename: total={} renamed={} skipped={} errors={}\n", report->total, report->renamed,
                        report->skipped, report->errors.size()));
  // The summary line counts all errors, but no more than 20 are spelled out, on standard error.
  for (std::size_t i = 0; i < report->errors.size() && i < 20; ++i) {
    const auto& e = report->errors[i];
    out.warn(fmt::format("error {} {}: {}\n", e.id, e.filename, e.error));
  }
  std::string text;
  // Shows the first 20 items: a report with 25 gives 20 lines and "... 5 more". "applied" or
  // "planned" is decided for each item by its own flag, not by the apply option.
  for (std::size_t i = 0; i < report->items.size() && i < 20; ++i) {
    const auto& it = report->items[i];
    text += fmt::format("{}: {} -> {} | {} | {} files | {}\n", it.applied ? "applied" : "planned", it.old_title,
                        it.title, it.old_filename, it.selected_files, it.description);
  }
  if (report->items.size() > 20) text += fmt::format("... {} more\n", report->items.size() - 20);
  out.print(text);
  return Outcome::finished;
}

// An absent command is a normal outcome, not an error: the caller learns from no_subcommand that
// no runner ran. As in run_cids_cli, the last else serves the one remaining type, here
// SeedWebTilesArgs.
RunOutcome run_cli(const Cli& cli, Output& out) {
  if (!cli.command) return Outcome::no_subcommand;
  return std::visit(
      [&](const auto& a) -> RunOutcome {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ProfilesArgs>) return run_profiles(out);
        else if constexpr (std::is_same_v<T, TestShareMenuArgs>) return run_test_share_menu(out);
        else if constexpr (std::is_same_v<T, CidsArgs>) return run_cids_cli(a, out);
        else if constexpr (std::is_same_v<T, ImportRefsArgs>) return run_import_refs_cli(a, out);
        else if constexpr (std::is_same_v<T, SplitArgs>) return run_split_cli(a, out);
        else if constexpr (std::is_same_v<T, SplitUrlArgs>) return run_split_url_cli(a, out);
        else if constexpr (std::is_same_v<T, RenameAllmPastesArgs>) return run_rename_allm_pastes_cli(a, out);
        else if constexpr (std::is_same_v<T, ArchiveArgs>) return run_archive_cli(a, out);
        else return run_seed_web_tiles_cli(a, out);
      },
      *cli.command);
}

}  // namespace quillory
