// The page text of GET "/similar" and GET "/related": the frame, rows,
// paragraphs and subtitles, filled in order with fmt ("{:.1f}" and "{:.2f}"
// are fixed-point, ties to even). Every text inserted is escaped by the
// caller unless it is markup built here.
#pragma once

#include <string_view>

namespace harrowell::pages {

// similar_page: nine lines joined by "\n".
inline constexpr std::string_view kFrame[] = {
    R"T(<!DOCTYPE html><html><head><meta charset="UTF-8"><title>{}</title></head>)T",
    R"T(<body style="background:#0d0d1a;color:#eee;font-family:ui-monospace,monospace;margin:0;padding:16px;font-size:13px;line-height:1.5">)T",
    R"T(<div style="max-width:1000px;margin:0 auto">)T",
    R"T(<div style="margin-bottom:10px">{}<a href="{}/" style="color:#4af;text-decoration:none">← back to the index</a></div>)T",
    R"T(<h2 style="color:#4af;margin:0 0 2px">{}</h2>)T",
    R"T(<div style="color:#888;font-size:11px;margin-bottom:12px">{}</div>)T",
    R"T(<form method="get" action="{}/{}" style="margin:0 0 14px"><input name="name" value="{}" placeholder="owner/repo" style="background:#12121f;color:#eee;border:1px solid #26263a;border-radius:4px;padding:4px 8px;font:inherit;font-size:11px;width:260px"><button style="background:#2b3138;color:#ddd;border:1px solid #333;border-radius:4px;padding:4px 10px;font:inherit;font-size:11px;cursor:pointer;margin-left:6px">compare</button></form>)T",
    R"T({})T",
    R"T(</div></body></html>)T",
};
// Filled with the prefix, the percent-encoded repo and the escaped repo. The separator at the end
// belongs to this piece, so the index link stands alone when there is no repo.
inline constexpr std::string_view kBackLink =
    R"T(<a href="{}/repo?name={}" style="color:#4af;text-decoration:none">← {}</a> · )T";

// /similar, name mode.
inline constexpr std::string_view kNameTitle = "🔁 Similar to {}";
// Takes the finished summary, the escaped prefix and the percent-encoded repo, in that order.
inline constexpr std::string_view kNameSubtitle =
    R"T(Candidates by name, ranked by how much of the name, the object store (pack bytes) and the README vocabulary they share. This repo: {}. A copy under a different name cannot appear here — <a href="{}/related?name={}" style="color:#8ab4f8;text-decoration:none">try the README twins →</a>)T";
// The third slot follows the second without a separator because kSummaryGithub brings its own.
// With nothing known the line reads "size unknown · no README on disk" and ends there.
inline constexpr std::string_view kSummary = "{} · {}{}";
inline constexpr std::string_view kSizeUnknown = "size unknown";
// Here the size is the plain byte count, unlike kMemberReadme, which is given human-readable text.
inline constexpr std::string_view kSummaryReadme = "{} · {} bytes";
inline constexpr std::string_view kNoReadmeOnDisk = "no README on disk";
inline constexpr std::string_view kSummaryGithub = " · ⭐{} · {}";
// Needs a floating-point argument: 0.5 prints as "0.5", and a string would throw.
inline constexpr std::string_view kNoNameMatch =
    R"T(<p style="color:#777">Nothing in the ledger has a name within {:.1f} of this one.</p>)T";
// The six headings match the six cells of kCandidateRow; a column added to one must be added to
// the other.
inline constexpr std::string_view kCandidateTable =
    R"T(<table style="width:100%;border-collapse:collapse;font-size:11px"><tr style="color:#777;text-align:left;font-size:10px"><th style="padding:0 10px 4px 0">repo</th><th style="padding:0 10px 4px">why</th><th style="padding:0 10px 4px">stars</th><th style="padding:0 10px 4px">size</th><th style="padding:0 10px 4px">README</th><th style="padding:0 0 4px">last commit</th></tr>{}</table>)T";
// The three score pieces take the colour first and the number second; 0.856 prints as 0.86.
inline constexpr std::string_view kWhyName = R"T(<span style="color:{}" title="name">name {:.2f}</span>)T";
inline constexpr std::string_view kWhySize = R"T(<span style="color:{}" title="object store">size {:.2f}</span>)T";
inline constexpr std::string_view kWhyReadme = R"T(<span style="color:{}" title="README words">readme {:.2f}</span>)T";
inline constexpr std::string_view kWhyJoin = " · ";
inline constexpr std::string_view kStars = R"T(<span style="color:#cc0">⭐{}</span>)T";
// Takes the same single argument as kStars, so candidate_row can choose between them freely.
inline constexpr std::string_view kStarsMore =
    R"T(<span style="color:#0f0" title="more stars than this repo">⭐{} ↑</span>)T";
// Already markup, so it goes into a cell unescaped; kNoSize below is the bare character and takes
// the cell's own colour.
inline constexpr std::string_view kDash = R"T(<span style="color:#666">—</span>)T";
inline constexpr std::string_view kNoSize = "—";
inline constexpr std::string_view kCellNoReadme = R"T(<span style="color:#666">no README on disk</span>)T";
// Used when the README's size is known; kCellReadme is the form for a name alone.
inline constexpr std::string_view kCellReadmeBytes = "<code>{}</code> · {}";
inline constexpr std::string_view kCellReadme = "<code>{}</code>";
inline constexpr std::string_view kCellCommit = "{} · {}";
// Nine slots: prefix, encoded repo, escaped repo, status, scores, stars, size, README, last
// commit. All are filled with strings, so fmt cannot notice two that are swapped; the order in
// candidate_row must match.
inline constexpr std::string_view kCandidateRow =
    R"T(<tr><td style="padding:4px 10px 4px 0;border-bottom:1px solid #1e1e2e;vertical-align:top"><a href="{}/repo?name={}" style="color:#4af;text-decoration:none">{}</a><div style="color:#666;font-size:10px">{}</div></td><td style="padding:4px 10px;border-bottom:1px solid #1e1e2e;font-size:10px;white-space:nowrap">{}</td><td style="padding:4px 10px;border-bottom:1px solid #1e1e2e;white-space:nowrap;color:#ccc">{}</td><td style="padding:4px 10px;border-bottom:1px solid #1e1e2e;white-space:nowrap;color:#ccc">{}</td><td style="padding:4px 10px;border-bottom:1px solid #1e1e2e;color:#999">{}</td><td style="padding:4px 0;border-bottom:1px solid #1e1e2e;color:#999">{}</td></tr>)T";

// /similar, group mode.
inline constexpr std::string_view kGroupTitle = "🔁 Duplicate names in the ledger";
// The adjacent literals are joined as they stand, so the space at the end of each piece is needed.
// The slots are the number of groups shown and the minimum in force after min_of.
inline constexpr std::string_view kGroupSubtitle =
    "Repos whose normalised name is the same — the suffix and punctuation dropped, so <code>tilemap-rs</code> and "
    "<code>tile_map</code> are compared. {} groups with at least {} members.";
// Name, member count, total size, then the finished rows. Each group gets a table of its own,
// without headings.
inline constexpr std::string_view kGroupBlock =
    R"T(<h3 style="color:#4af;margin:18px 0 6px;font-size:13px">{} <span style="color:#777;font-weight:normal">· {} repos · {}</span></h3><table style="width:100%;border-collapse:collapse;font-size:11px">{}</table>)T";
inline constexpr std::string_view kNoGroups = R"T(<p style="color:#777">No shared names in the ledger for that filter.</p>)T";
// Eight slots for six cells: prefix, encoded repo, escaped repo, stars, status, size, README,
// path. The README slot receives markup and the others plain or escaped text, so changing the
// order would also break the escaping.
inline constexpr std::string_view kMemberRow =
    R"T(<tr><td style="padding:3px 10px 3px 0;border-bottom:1px solid #1e1e2e"><a href="{}/repo?name={}" style="color:#4af;text-decoration:none">{}</a></td><td style="padding:3px 10px;border-bottom:1px solid #1e1e2e;color:#cc0;white-space:nowrap">{}</td><td style="padding:3px 10px;border-bottom:1px solid #1e1e2e;color:#777;white-space:nowrap">{}</td><td style="padding:3px 10px;border-bottom:1px solid #1e1e2e;color:#ccc;white-space:nowrap">{}</td><td style="padding:3px 10px;border-bottom:1px solid #1e1e2e;color:#999;white-space:nowrap">{}</td><td style="padding:3px 0;border-bottom:1px solid #1e1e2e;color:#666;font-size:10px;word-break:break-all">{}</td></tr>)T";
// No colour of its own, unlike kStars: the cell in kMemberRow sets it.
inline constexpr std::string_view kMemberStars = "⭐{}";
inline constexpr std::string_view kMemberReadme = "<code>{}</code> · {}";
inline constexpr std::string_view kMemberInObjectStore = R"T(<span style="color:#666">in the object store</span>)T";

// /related.
inline constexpr std::string_view kRelatedTitle = "🧬 README twins of {}";
// The slot is the largest bit distance that still counts as a match.
inline constexpr std::string_view kRelatedSubtitle =
    "Compared by README text alone — the name is not a filter, so a renamed copy still shows up. Each README is "
    "reduced to a 64-bit simhash; two fingerprints {} bits apart or fewer are a candidate, nearest first.";
// The repo name comes first, then the word minimum; the name is inserted as it is and has to be
// escaped beforehand.
inline constexpr std::string_view kNoReadme =
    R"T(<p style="color:#f66">No README on this host for {} — a directory the ledger names but nothing on disk, a bare repo with no README in HEAD, or one of fewer than {} words. There is nothing to compare.</p>)T";
// Fingerprints first, then readable paths; the first can be the smaller number, as a path may have
// no usable README.
inline constexpr std::string_view kPassCount =
    R"T(<p style="color:#888;font-size:11px">The pass has {} fingerprints from the {} ledger paths it can read.</p>)T";
// Opens a table that it does not close: rows from kMatchRow follow, then kTableEnd. The five slots
// before the table are repo, word count, fingerprint, number of matches and bit limit.
inline constexpr std::string_view kThisRepo =
    R"T(<p style="color:#888;font-size:11px;margin-bottom:8px">this repo: {} · {} README words · fingerprint <code>{}</code> · {} matches within {} bits</p><table style="width:100%;border-collapse:collapse;font-size:11px"><tr style="color:#777;text-align:left;font-size:10px"><th style="padding:0 10px 4px 0">repo</th><th style="padding:0 10px 4px">README</th><th style="padding:0 10px 4px">stars</th><th style="padding:0 10px 4px">ledger</th></tr>)T";
inline constexpr std::string_view kTableEnd = "</table>";
// The slot is the bit limit in force. Unrelated 64-bit fingerprints differ in about 32 bits on
// average, which is why a generous limit stops telling repos apart.
inline constexpr std::string_view kNoMatch =
    R"T(<p style="color:#777">No fingerprint is within {} bits. Raise <code>?max=</code> if you want the near misses — past about 22 bits a 64-bit fingerprint is chance, so what you get then is the ledger back.</p>)T";
// Eight slots under the four headings of kThisRepo: prefix, encoded repo, escaped repo, colour,
// differing bits, words, stars, ledger text. The colour comes before the bits it applies to.
inline constexpr std::string_view kMatchRow =
    R"T(<tr><td style="padding:4px 10px 4px 0;border-bottom:1px solid #1e1e2e;vertical-align:top"><a href="{}/repo?name={}" style="color:#4af;text-decoration:none">{}</a></td><td style="padding:4px 10px;border-bottom:1px solid #1e1e2e;white-space:nowrap"><span style="color:{}" title="bits that differ">{} bits</span> · <span style="color:#777">{} words</span></td><td style="padding:4px 10px;border-bottom:1px solid #1e1e2e;white-space:nowrap">{}</td><td style="padding:4px 10px;border-bottom:1px solid #1e1e2e;color:#777;white-space:nowrap">{}</td></tr>)T";
inline constexpr std::string_view kOverviewTitle = "🧬 README twins across the ledger";
// Its only slot is the bit limit, as in kRelatedSubtitle.
inline constexpr std::string_view kOverviewSubtitle =
    "Two repos that describe the same thing in the same words, whatever their names and sizes are. Each README is "
    "reduced to a 64-bit simhash; two fingerprints {} bits apart or fewer are a candidate.";
// Six slots: fingerprints, readable paths, repos in the ledger, word minimum, state, and a tail.
// The tail sits between the state and the full stop, so it can be empty or a clause such as
// kSoFar.
inline constexpr std::string_view kOverview =
    R"T(<p style="color:#ccc">Fingerprinted READMEs: <b>{}</b> of the <b>{}</b> ledger paths the pass can read ({} repos in the ledger). A repo with no README on this host has no fingerprint, and there is nothing to compare.</p><p style="color:#888;font-size:11px">A README of fewer than {} words is a title and a badge; it is read once and not fingerprinted. State: <code>{}</code>{}.</p>)T";
// Starts with its own comma so that it can follow a word directly: 12 gives ", 12s so far".
inline constexpr std::string_view kSoFar = ", {}s so far";

}  // namespace harrowell::pages
