/*
 * Finds large files in mirrored git histories and in the root checkout, and writes a plan for
 * archiving them. build drives it: it reads the dated snapshot, measures the packs of the mirrors
 * in parallel, scans the histories of the largest ones and lists big tracked files. verdict sorts
 * each path by its name alone, and only "archive" entries become candidates for the manifest and
 * recipe. A failed history scan is recorded and the run goes on, whereas an error in the date,
 * snapshot, pack-size workers or a write ends the build.
 */
#include "queravel/bigfiles/plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "queravel/base/conf.hpp"
#include "queravel/base/dateopt.hpp"
#include "queravel/base/gitcmd.hpp"
#include "queravel/base/newest.hpp"
#include "queravel/bigfiles/report.hpp"
#include "queravel/queue/snapshot.hpp"

namespace queravel::bigfiles {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kPackWorkers = 8;

// The callback gets the line without a newline. For stderr the newline is added first, so that
// line and ending go out in one call.
void say(const Env& env, std::string_view line) {
  if (env.progress) {
    env.progress(line);
    return;
  }
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

bool ext_in(std::string_view ext, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Changes ASCII letters only, independent of the locale.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Text that is not entirely one finite number gives 0 instead of an error, so such a pack sorts
// last rather than dropping out. Refusing NaN matters because it would break the ordering that the
// sort in build relies on.
double read_double(std::string_view s) {
  s = qy::text::trim(s);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

// Takes digits only: a sign, a space, a trailing character or a value beyond 64 bits gives
// nullopt.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Largest first. The stable sort leaves entries of equal size in the order git listed them, so
// repeated runs give the same order.
template <typename T>
void sort_by_size(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.size > b.size; });
}

}  // namespace

// The order of the checks decides, because a path can match several: "tests/data.json" is "keep"
// although json is an archive extension, and "target/tests/a.o" is "prune". Moving a check changes
// verdicts and with them the list of candidates.
std::string_view verdict(std::string_view path) {
  const std::string p = qy::text::to_lower(path);
  // The last dot of the whole path is used. For "v1.2/data" the extension becomes "2/data", which
  // is in none of the sets, so a dot in a folder name does no harm.
  const auto dot = p.rfind('.');
  const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(p).substr(dot + 1);
  if (ext_in(ext, {"o", "a", "so", "rlib", "rmeta", "olean", "dylib"})) return "prune";
  if (contains(p, "/target/")) return "prune";
  // The check above needs a slash before target, which a path starting with that folder does not
  // have.
  if (p.size() >= 7 && p.starts_with("target/")) return "prune";
  // The added slash lets "tests/a.csv" match at the start of the path, while "latests/a.csv" still
  // does not match.
  const std::string rooted = "/" + p;
  if (contains(rooted, "/tests/") || contains(rooted, "/test/")) return "keep";
  if (contains(p, "testdata")) return "keep";
  if (contains(p, "fixtures/") || contains(p, ".snap")) return "keep";
  if (ext_in(ext, {"json", "jsonl", "ndjson", "csv", "tsv", "parquet", "arrow", "npy", "npz", "h5",
                   "sqlite", "db", "tar", "tgz", "zip", "gz", "bz2", "xz", "zst", "7z", "bin", "dat",
                   "pkl", "pickle", "onnx", "safetensors", "mp4", "webm", "pdf", "svg", "png", "jpg",
                   "gif", "ipynb"}))
    return "archive";
  if (ext_in(ext, {"c", "h", "rs", "py", "cc", "go", "ts", "js", "sh", "md", "cpp", "nix", "yml",
                   "java", "lean", "toml", "yaml"}))
    return "split";
  return "review";
}

// Reads the size-pack line of git count-objects -vH. "size-pack: 1.50 MiB" becomes "1.50 MI" in
// upper case without the B; the suffix MI gives the factor 1048576 and leaves 1.50, so the result
// is 1572864 bytes. The original text is kept beside the number for display. Output without such a
// line gives nullopt.
std::optional<PackSize> parse_pack_size(std::string_view output) {
  for (std::string_view line : qy::text::split_lines(output)) {
    if (!line.starts_with("size-pack:")) continue;
    const std::string text(qy::text::trim(line.substr(10)));
    std::string u = upper_ascii(text);
    std::erase(u, 'B');
    std::string_view num = u;
    double factor = 1;
    constexpr std::pair<std::string_view, double> units[] = {
        {"K", 1024.0}, {"M", 1048576.0}, {"G", 1073741824.0}, {"T", 1099511627776.0}};
    bool done = false;
    for (const auto& [unit, f] : units)
      if (num.ends_with(std::string(unit) + "I")) {
        num.remove_suffix(2);
        factor = f;
        done = true;
        break;
      }
    // A bare K, M, G or T counts in powers of 1024 as well.
    if (!done)
      for (const auto& [unit, f] : units)
        if (num.ends_with(unit)) {
          num.remove_suffix(1);
          factor = f;
          break;
        }
    return PackSize{read_double(num) * factor, text};
  }
  return std::nullopt;
}

// Any non-zero exit code, a timeout included, gives nullopt, and build then leaves that mirror out
// of its ranking.
std::optional<PackSize> pack_size(const Path& mirror, const Env& env) {
  auto out = gitcmd::run({"count-objects", "-vH"}, mirror, env.git.count);
  if (out.code != 0) return std::nullopt;
  return parse_pack_size(out.stdout);
}

// Measures the mirrors in parallel and returns one slot per pair, in the order of pairs; an empty
// slot means that git gave no size. Each worker writes only to its own entry of found and failed,
// so the shared counter is the only thing that needs to be atomic.
std::expected<std::vector<std::optional<PackSize>>, std::string> pack_sizes(
    const std::vector<MirrorPair>& pairs, std::size_t workers, const Env& env) {
  std::vector<std::optional<PackSize>> slots(pairs.size());
  // At least one worker and no more than there are pairs: 3 pairs with 8 workers start 3 threads.
  // With no pairs the single worker stops at its first index.
  const std::size_t n = std::min(std::max<std::size_t>(pairs.size(), 1), std::max<std::size_t>(workers, 1));
  std::atomic<std::size_t> next{0};
  std::vector<std::vector<std::pair<std::size_t, std::optional<PackSize>>>> found(n);
  std::vector<std::exception_ptr> failed(n);
  std::string start_error;
  {
    // The closing brace of this block joins the threads. The code after it reads found and failed
    // without a lock, so it has to stay outside.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < n; ++t) {
      try {
        // t is copied because the loop goes on changing it while the thread runs; the rest is
        // captured by reference and outlives the join.
        threads.emplace_back([&, t] {
          try {
            for (;;) {
              // fetch_add hands out each index once, so no mirror is measured twice and a slow one
              // does not hold up the others.
              const std::size_t i = next.fetch_add(1);
              if (i >= pairs.size()) break;
              found[t].emplace_back(i, pack_size(pairs[i].second, env));
            }
          } catch (...) {
            // An exception that leaves a thread function would end the whole process, so it is
            // stored and reported after the join.
            failed[t] = std::current_exception();
          }
        });
      } catch (const std::exception& e) {
        // Stop the started workers early; they are joined below.
        next.store(pairs.size());
        start_error = fmt::format("start pack-size worker: {}", e.what());
        break;
      }
    }
  }
  if (!start_error.empty()) return std::unexpected(start_error);
  for (const auto& f : failed)
    if (f) {
      try {
        std::rethrow_exception(f);
      } catch (const std::exception& e) {
        return std::unexpected(fmt::format("pack-size worker failed: {}", e.what()));
      } catch (...) {
        return std::unexpected(std::string("pack-size worker failed"));
      }
    }
  // The index stored with each result puts it back into its slot, whichever worker finished first.
  for (auto& list : found)
    for (auto& [i, r] : list) slots[i] = std::move(r);
  return slots;
}

// Reads one "type size path" line. Only the first two spaces separate fields, so "blob 6291456
// data/a b.csv" keeps the path "data/a b.csv". Trees, commits, objects without a path and blobs
// below the threshold give nullopt; a blob of exactly the threshold is kept.
std::optional<Blob> blob_line(std::string_view line, std::uint64_t threshold) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto a = line.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = line.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  if (line.substr(0, a) != "blob") return std::nullopt;
  auto size = read_u64(line.substr(a + 1, b - a - 1));
  const auto rest = line.substr(b + 1);
  if (!size || *size < threshold || rest.empty()) return std::nullopt;
  return Blob{std::string(rest), {}, *size};
}

std::vector<Blob> parse_blobs(std::string_view output, std::uint64_t threshold) {
  std::vector<Blob> blobs;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    const auto line = output.substr(0, nl);
    if (auto b = blob_line(line, threshold)) blobs.push_back(std::move(*b));
    // The last line may lack a newline and is still parsed before the loop ends.
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  sort_by_size(blobs);
  // The sort has to come before the cut so that the largest blobs are the ones kept. Verdicts are
  // set afterwards, only for those that remain.
  if (blobs.size() > kBlobsKept) blobs.resize(kBlobsKept);
  for (auto& b : blobs) b.verdict = verdict(b.path);
  return blobs;
}

// Lists the large blobs reachable from any ref, including files deleted since. rev-list prints an
// object name and path per line; cat-file looks up each name and returns the path through %(rest),
// so one process answers for the whole history.
std::expected<std::vector<Blob>, std::string> big_blobs(const Path& mirror, std::uint64_t threshold,
                                                        const Env& env) {
  auto rev = gitcmd::run({"rev-list", "--objects", "--all"}, mirror, env.git.history, std::nullopt,
                         env.git.history_cap);
  if (rev.code != 0) return std::unexpected(fmt::format("rev-list rc {}: {}", rev.code, rev.why()));
  // text is a view into rev.stdout, so rev must stay unchanged until the lines are copied into
  // input.
  std::string_view text = rev.stdout;
  if (rev.truncated) {
    // The cut line is not a whole object name.
    const auto nl = text.rfind('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
  }
  // Up to the end of the 400,000th line.
  std::size_t lines = 0, pos = 0, cut = text.size();
  while (pos < text.size()) {
    ++lines;
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    if (lines == kHistoryLines) {
      cut = nl;
      break;
    }
    pos = nl + 1;
  }
  // A capped listing is good enough if it still holds the full number of lines, since nothing
  // beyond them would be used. With fewer, objects would be missing without notice, so it is an
  // error.
  if (rev.truncated && lines < kHistoryLines)
    return std::unexpected(fmt::format("rev-list output passed {} bytes", env.git.history_cap));
  std::string input(text.substr(0, cut));

  auto cat = gitcmd::run({"cat-file", "--batch-check=%(objecttype) %(objectsize) %(rest)"}, mirror,
                         env.git.history, std::move(input), env.git.history_cap);
  // 124 is the code gitcmd::run gives for a timeout. A rev-list timeout has no branch of its own
  // and is reported through the rc message above.
  if (cat.code == 124) return std::unexpected(std::string("cat-file timeout"));
  if (cat.code != 0) return std::unexpected(fmt::format("cat-file rc {}: {}", cat.code, cat.why()));
  if (cat.truncated)
    return std::unexpected(fmt::format("cat-file output passed {} bytes", env.git.history_cap));
  return parse_blobs(cat.stdout, threshold);
}

// Lists regular files tracked in the checkout at root whose size on disk reaches the threshold. A
// missing .git or a failing git gives an empty list, which callers cannot tell from a checkout
// without big files.
std::vector<Tracked> tracked_big(const Path& root, std::uint64_t threshold, const Env& env) {
  std::vector<Tracked> out;
  // Without a .git entry here, git would search the parent folders and might list another
  // repository. The entry may be a folder or a file, as in a linked worktree.
  std::error_code ec;
  if (std::filesystem::symlink_status(root / ".git", ec).type() == std::filesystem::file_type::not_found ||
      ec)
    return out;
  // With -z the names end in NUL and are not quoted, so spaces, quotes and newlines in them
  // survive.
  auto ls = gitcmd::run({"ls-files", "-z"}, root, env.git.ls_files, std::nullopt, env.git.history_cap);
  if (ls.code != 0) return out;
  std::string_view rest = ls.stdout;
  if (ls.truncated) {
    // A capped list can end in the middle of a name, so everything after the last NUL is dropped.
    const auto z = rest.rfind('\0');
    rest = z == std::string_view::npos ? std::string_view() : rest.substr(0, z);
  }
  const std::string shown = root.string();
  while (!rest.empty()) {
    const auto z = rest.find('\0');
    const auto piece = rest.substr(0, z);
    rest = z == std::string_view::npos ? std::string_view() : rest.substr(z + 1);
    if (piece.empty()) continue;
    // A file that is tracked but gone from disk fails lstat and is skipped.
    struct stat st{};
    // git tracks a link itself, never the file it names.
    if (::lstat((root / std::string(piece)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < threshold) continue;
    out.push_back(Tracked{shown, std::string(piece), std::string(verdict(piece)), size});
  }
  sort_by_size(out);
  return out;
}

// Considers names that start with a digit and end in .json, and returns the greatest one without
// that ending: "2026-11-24.json" gives "2026-11-24". Dates in this form sort as text in calendar
// order. No match gives nullopt.
std::optional<std::string> newest_snapshot_date(const Path& dir) {
  auto n = newest_of_kind(dir, [](std::string_view name) -> std::optional<std::string> {
    if (name.empty() || name.front() < '0' || name.front() > '9' || !name.ends_with(".json"))
      return std::nullopt;
    while (name.ends_with(".json")) name.remove_suffix(5);
    return std::string(name);
  });
  if (!n) return std::nullopt;
  return n->key;
}

// Entries from histories come first, in scan order, then those from the checkout, which carry the
// checkout path in the mirror field. Nothing is merged, so a file found in both places appears
// twice.
std::vector<Candidate> candidates(const std::vector<Scanned>& scanned,
                                  const std::vector<Tracked>& tracked) {
  std::vector<Candidate> out;
  for (const auto& s : scanned)
    for (const auto& b : s.blobs)
      if (b.verdict == "archive") out.push_back(Candidate{s.repo, s.mirror, b.path, "archive", b.size});
  for (const auto& t : tracked)
    if (t.verdict == "archive")
      out.push_back(Candidate{std::string(kCheckoutRepo), t.checkout, t.path, "archive", t.size});
  return out;
}

// Stores the failures in full but only the number of blobs per scanned repository.
Json manifest(const std::vector<Candidate>& c, const std::string& date, const Json& failures,
              const std::vector<Scanned>& scanned, std::uint64_t threshold) {
  Json cands = Json::array();
  for (const auto& x : c)
    cands.push_back(Json{{"mirror", x.mirror}, {"path", x.path}, {"repo", x.repo}, {"size", x.size},
                         {"verdict", x.verdict}});
  Json scans = Json::array();
  for (const auto& s : scanned)
    scans.push_back(Json{{"blobs", s.blobs.size()}, {"pack", s.pack}, {"repo", s.repo}});
  return Json{{"candidates", std::move(cands)}, {"date", date}, {"failures", failures},
              {"scanned", std::move(scans)}, {"threshold", threshold}};
}

std::expected<Json, std::string> build(const opts::Opts& o, const Env& env) {
  // The default is 5 * 1024 * 1024 bytes. Raising the value to at least 1 has to happen before the
  // cast, because a negative number would turn into a huge unsigned one.
  const auto threshold = static_cast<std::uint64_t>(std::max<std::int64_t>(o.num("threshold").value_or(5242880), 1));
  const auto repos = static_cast<std::size_t>(std::max<std::int64_t>(o.num("repos").value_or(8), 1));
  auto given = date_option(o);
  if (!given) return std::unexpected(given.error());
  const auto watch = conf::watch_dir();
  // A given date wins, then the newest snapshot, then today. Today is reached only when the folder
  // has no dated snapshot, so the file check below then normally fails with the hint to run the
  // queue verb.
  std::string date;
  if (*given)
    date = **given;
  else
    date = newest_snapshot_date(watch).value_or(conf::today());

  // The plan works from the queue's snapshot: a missing one says so and how
  // to make it.
  const Path snapshot = watch / fmt::format("{}.json", date);
  // With an error code, exists does not throw; a failed check counts as a missing snapshot.
  std::error_code ec;
  if (!std::filesystem::exists(snapshot, ec)) {
    if (!*given) return std::unexpected(fmt::format("no dated snapshot in {} \u2014 run the queue verb first", watch.string()));
    return std::unexpected(queue::missing_snapshot_text(date, snapshot));
  }
  auto snap = queue::read_snapshot(snapshot);
  if (!snap) return std::unexpected(snap.error());

  // Repositories without a mirror are not measured and do not count in the totals.
  std::vector<MirrorPair> pairs;
  for (const auto& r : snap->repos)
    if (r.mirror) pairs.emplace_back(r.repo, Path(*r.mirror));
  say(env, fmt::format("{} mirrors; measuring pack sizes \u2026", pairs.size()));

  auto sizes = pack_sizes(pairs, kPackWorkers, env);
  if (!sizes) return std::unexpected(sizes.error());
  // The index into pairs is kept because sorting by size separates the measurements from the order
  // of pairs.
  struct Measured {
    double bytes;
    std::string text;
    std::size_t pair;
  };
  std::vector<Measured> measured;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if ((*sizes)[i]) measured.push_back(Measured{(*sizes)[i]->bytes, std::move((*sizes)[i]->text), i});
  std::stable_sort(measured.begin(), measured.end(),
                   [](const Measured& a, const Measured& b) { return a.bytes > b.bytes; });

  const Path root = conf::root();
  const auto tracked = tracked_big(root, threshold, env);

  std::vector<Scanned> scanned;
  Json failures = Json::array();
  // Only the largest packs are scanned, up to the repos option. A failed scan uses up its place;
  // the next smaller pack does not move up.
  for (std::size_t k = 0; k < measured.size() && k < repos; ++k) {
    const auto& [repo, mirror] = pairs[measured[k].pair];
    const auto t0 = std::chrono::steady_clock::now();
    auto blobs = big_blobs(mirror, threshold, env);
    if (!blobs) {
      failures.push_back(Json{{"error", blobs.error()}, {"repo", repo}});
      say(env, fmt::format("  {}. {}: {}", k + 1, repo, blobs.error()));
      continue;
    }
    // Rounds to a tenth of a second: 3.14 becomes 31.4, then 31, then 3.1.
    const double secs =
        std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 10) / 10;
    std::uint64_t total = 0;
    for (const auto& b : *blobs) total += b.size;
    say(env, fmt::format("  {}. {} ({}): {} blobs over {} MB in {}s", k + 1, repo, measured[k].text,
                         blobs->size(), mb(threshold), secs));
    // The total and the progress line are finished first, because the blobs are moved away here.
    scanned.push_back(Scanned{repo, mirror.string(), measured[k].text, std::move(*blobs), total, secs});
  }

  const auto cands = candidates(scanned, tracked);
  const Path plan_dir = root / "data" / std::string(kArchiveDir);
  if (auto m = qy::fs::make_dirs(plan_dir, 0777); !m) return std::unexpected(m.error());
  // The manifest has the date in its name, so plans for other dates stay. The recipe and report
  // have fixed names and are written anew by each run. As the manifest goes first, a later failure
  // leaves it in place beside an older report.
  const Path man = plan_dir / fmt::format("manifest-{}.json", date);
  if (auto w = qy::fs::write_atomic(
          man, qy::json::dump(manifest(cands, date, failures, scanned, threshold), qy::json::Style::pretty));
      !w)
    return std::unexpected(fmt::format("write {}: {}", man.string(), w.error()));

  const Path dir = conf::report_dir();
  if (auto m = qy::fs::make_dirs(dir, 0777); !m) return std::unexpected(m.error());
  const Path recipe = dir / "ARCHIVE.md", report = dir / "BIGFILES.md";
  if (auto w = qy::fs::write_atomic(recipe, render_recipe(cands, threshold)); !w)
    return std::unexpected(w.error());
  if (auto w = qy::fs::write_atomic(report, render_report(scanned, tracked, failures, pairs.size(), threshold));
      !w)
    return std::unexpected(w.error());
  say(env, fmt::format("report: {}", report.string()));
  say(env, fmt::format("manifest: {} ({} archive candidates)", man.string(), cands.size()));

  // Sums the candidates as listed, so a file found both in a mirror and in the checkout counts
  // twice.
  std::uint64_t archive_bytes = 0;
  for (const auto& c : cands) archive_bytes += c.size;
  return Json{{"archive_bytes", archive_bytes}, {"archive_candidates", cands.size()},
              {"failures", failures.size()},   {"manifest", man.string()},
              {"recipe", recipe.string()},     {"report", report.string()},
              {"scanned", scanned.size()}};
}

}  // namespace queravel::bigfiles
