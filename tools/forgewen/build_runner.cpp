/*
 * Turns a workspace into a list of crate names and artifact paths. build_all finds the crates and
 * takes them one at a time through build_crate, which digests the sources, asks the cache under a
 * key made from that digest, and only on a miss runs cargo, looks for the program and stores it.
 * Failures travel up as Result values, and the first one ends the run. Along the way emit fills
 * two in-memory records, the event list and the per-crate histories; the two write methods only
 * serialize what has been gathered, so they belong after the build.
 */
#include "tools/forgewen/build_runner.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "tools/forgewen/tree.hpp"

namespace forgewen::build_runner {

namespace {

using hoardel::fail;
using hoardel::quoted_path;

constexpr const char* kAllStep = "BuildScripts";
constexpr std::size_t kReadBlock = 1u << 20;

// The extension is what follows the last dot, compared with case: "Cargo.toml" and "lib.rs" pass,
// "lib.rs.bak" does not. A name whose only dot comes first, such as ".rs", counts as having no
// extension.
bool has_source_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  return ext == "rs" || ext == "toml";
}

std::string release_dir(std::string_view dir) { return tree::join(tree::join(dir, "target"), "release"); }

// Files others read go through a unique temporary and a rename: a crash
// never leaves half a file under the real name. Artifacts skip the flush:
// each is a copy of a cache blob that was flushed when it was stored.
Result<void> write_file(const std::string& path, std::string_view bytes, const std::string& what,
                        bool durable = true) {
  if (auto r = qy::fs::write_atomic(path, bytes, {.mode = 0666, .durable = durable}); !r)
    return fail(what + " " + quoted_path(path), {r.error()});
  return {};
}

// An artifact that already holds these bytes is left as it is: replacing
// it would only free and reallocate the same blocks, which costs more than
// the rest of a cache-hit run.
bool holds(const std::string& path, std::string_view bytes) {
  struct stat st {};
  // lstat does not follow links, so a symlink at the path is not taken for the artifact. The size
  // test spares reading a file that cannot match.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return false;
  // The path may have changed since lstat: O_NOFOLLOW still refuses a link, and O_NONBLOCK keeps
  // the open from waiting on a FIFO that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[65536];
  std::size_t at = 0;
  bool same = true;
  while (same) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Only a clean end of file at exactly the expected length counts as equal. For 70000 bytes,
    // reads of 65536 and 4464 are followed by a 0 with at == 70000, which gives true; a file that
    // shrank, or a read error, gives false.
    if (n <= 0) {
      same = n == 0 && at == bytes.size();
      break;
    }
    // The length test must come first: if the file has grown, at + n passes the expected size and
    // the loop ends without calling compare.
    same = at + static_cast<std::size_t>(n) <= bytes.size() &&
           bytes.compare(at, static_cast<std::size_t>(n), std::string_view(chunk, static_cast<std::size_t>(n))) == 0;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return same;
}

// holds answers false for an unreadable file too, so such an artifact is simply written anew and
// the comparison needs no error path of its own.
Result<void> write_artifact(const std::string& path, std::string_view bytes, const std::string& what) {
  if (holds(path, bytes)) return {};
  return write_file(path, bytes, what, false);
}

// Owns the descriptor and closes it on every way out of the scope. A copy would close it a second
// time, so keep it a plain local.
struct FdCloser {
  int fd;
  ~FdCloser() { if (fd >= 0) ::close(fd); }
};

// Feeds the whole file to the hash in 1 MiB blocks; errno or 0.
int hash_file(const std::string& path, qy::crypto::Sha256& h, std::vector<char>& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  FdCloser closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (;;) {
    // buf must not be empty: a read of zero bytes returns 0, which this loop takes for end of
    // file.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied into the return value before closer runs, so a close that changes errno
      // cannot hide the read error.
      return errno;
    }
    if (n == 0) return 0;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

// Whole seconds print without a fraction, anything else with three decimals: 7200000 ms gives
// "7200", 1500 ms gives "1.500".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}", d.count() / 1000);
  return fmt::format("{:.3f}", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

// The cache comes first, so if it cannot be opened no build root is created.
Result<BuildRunner> BuildRunner::create(const std::string& cache_root, const std::string& build_root) {
  auto cache = hoardel::Cache::create(cache_root);
  if (!cache) return std::unexpected(cache.error());
  if (auto r = qy::fs::make_dirs(build_root, 0777); !r)
    return fail("create build root " + quoted_path(build_root), {r.error()});
  return BuildRunner(std::move(*cache), build_root);
}

std::vector<Crate> BuildRunner::discover_crates(const std::string& workspace) {
  std::vector<Crate> crates;
  // The first callback names the directories to leave out, the second sees the entries. The second
  // returns true throughout because one workspace can hold many crates, nested ones included.
  tree::walk(
      workspace,
      [](const tree::Entry& e) {
        auto n = e.name();
        return (!n.empty() && n[0] == '.') || n == "target";
      },
      [&](const tree::Entry& e) {
        // Empty components mean the walk's starting point itself, which has no name below the
        // workspace to test.
        if (e.components.empty() || e.name() != "Cargo.toml") return true;
        std::string dir = tree::parent(e.path).value_or(std::string());
        auto last = tree::file_name(dir);
        // The crate is named after its directory, not after the package name in Cargo.toml, which
        // is not read here. A path with no last name, as "." may be, falls back to "unknown". The
        // name is computed before dir is moved from.
        crates.push_back({last ? qy::text::utf8_lossy(*last) : std::string("unknown"), std::move(dir)});
        return true;
      });
  std::stable_sort(crates.begin(), crates.end(), [](const Crate& a, const Crate& b) { return a.name < b.name; });
  return crates;
}

// Files are collected and sorted before hashing, so the digest does not depend on the order in
// which the file system lists them. One unreadable file fails the whole digest, since a partial
// one would become a wrong cache key.
Result<std::string> BuildRunner::source_digest(const std::string& crate_dir) {
  std::vector<tree::Entry> files;
  tree::walk(crate_dir, nullptr, [&](const tree::Entry& e) {
    if (!e.components.empty() && has_source_extension(e.name()) && tree::is_regular(e.path)) files.push_back(e);
    return true;
  });
  // Component by component, each byte by byte: src/a/b.rs before src/a.rs.
  std::sort(files.begin(), files.end(),
            [](const tree::Entry& a, const tree::Entry& b) { return a.components < b.components; });
  qy::crypto::Sha256 h;
  std::vector<char> buf(kReadBlock);
  for (const auto& f : files) {
    std::string rel;
    for (const auto& c : f.components) {
      if (!rel.empty()) rel += '/';
      rel += c;
    }
    // The relative path goes into the hash as well as the bytes, so renaming a file changes the
    // digest, while moving the whole crate directory does not.
    h.update(qy::text::utf8_lossy(rel));
    if (int e = hash_file(f.path, h, buf); e != 0)
      return fail("read source file " + quoted_path(f.path), {qy::text::os_error_text(e)});
  }
  return qy::crypto::hex_encode(h.finish());
}

// Nearest directory first, because find_built_program takes the first hit. For "ws/crates/foo"
// this gives target/release under "ws/crates/foo" and "ws/crates", then under "ws" if that holds a
// Cargo.toml, as a workspace root does when members share one target directory.
std::vector<std::string> BuildRunner::release_dirs(const Crate& crate) {
  std::vector<std::string> candidates{release_dir(crate.dir)};
  if (auto p = tree::parent(crate.dir)) candidates.push_back(release_dir(*p));
  std::optional<std::string> up = crate.dir;
  // Looks at up to four ancestors. The first is the parent, which was already added without asking
  // for a Cargo.toml.
  for (int i = 0; i < 4; ++i) {
    up = tree::parent(*up);
    if (!up) break;
    if (tree::exists_no_follow(tree::join(*up, "Cargo.toml"))) candidates.push_back(release_dir(*up));
  }
  // The only repeat is the parent, and its two entries are neighbours, so unique is enough.
  // Sorting first would lose the search order.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

// Has three outcomes: the program's bytes, an empty optional when no directory has it, and an
// error when a file was found but could not be read. A failed read ends the search instead of
// moving on to the next directory.
Result<std::optional<std::string>> BuildRunner::find_built_program(const Crate& crate) {
  const std::vector<std::string> candidates = release_dirs(crate);
  auto read = [](const std::string& path) -> Result<std::optional<std::string>> {
    auto bytes = qy::fs::read_file(path);
    if (!bytes) return fail("read binary " + quoted_path(path), {bytes.error()});
    return std::optional<std::string>(std::move(*bytes));
  };
  for (const auto& dir : candidates) {
    if (!tree::exists(dir)) continue;
    const std::string direct = tree::join(dir, crate.name);
    if (tree::exists(direct)) return read(direct);
    std::optional<std::string> found;
    // With nothing directly under the directory, searches below it. Returning false stops the walk
    // at the first regular file of that name.
    tree::walk(dir, nullptr, [&](const tree::Entry& e) {
      auto n = e.components.empty() ? tree::file_name(e.path) : std::optional<std::string>(e.name());
      if (n && *n == crate.name && qy::text::is_valid_utf8(*n) && tree::is_regular(e.path)) {
        found = e.path;
        return false;
      }
      return true;
    });
    if (found) return read(*found);
  }
  return std::optional<std::string>();
}

namespace {

// How cargo ended and the last lines it wrote to standard error, which say
// what to fix.
std::string cargo_said(const qy::proc::Output& ran) {
  constexpr std::size_t kLines = 20;
  std::string said = "cargo ended with " + ran.status.describe();
  std::vector<std::string_view> lines;
  std::string_view err = ran.err.bytes;
  // A last line without a line feed sets end to err.size() and start one past it, so the condition
  // has to be < and not !=.
  for (std::size_t start = 0; start < err.size();) {
    std::size_t end = err.find('\n', start);
    if (end == std::string_view::npos) end = err.size();
    std::string_view line = err.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return said + " and wrote nothing to standard error";
  said += "; the end of its standard error:";
  // Starts at the twentieth line from the end: with 50 lines i runs from 30 to 49, with 20 or
  // fewer from 0.
  for (std::size_t i = lines.size() > kLines ? lines.size() - kLines : 0; i < lines.size(); ++i)
    said += "\n    " + qy::text::utf8_lossy(lines[i]);  // the report indents each line by four more
  return said;
}

}  // namespace

Result<void> BuildRunner::run_cargo(const Crate& crate) const {
  qy::proc::Command cmd("cargo", {"build", "--release"});
  cmd.search_path = true;
  cmd.cwd = crate.dir;
  qy::proc::RunOptions opts;
  // cargo reads our stdin; a closed stdin stays closed for it too.
  if (::fcntl(0, F_GETFD) >= 0) opts.stdin_fd = 0;
  opts.stdout_cap = opts.stderr_cap = kCargoOutputCap;
  // Past the cap the end of the output is kept, since cargo_said quotes the last lines of standard
  // error.
  opts.stdout_keep = opts.stderr_keep = qy::proc::Keep::tail;
  opts.timeout = cargo_deadline;
  auto ran = qy::proc::run(cmd, opts);
  if (!ran) return fail("spawn cargo build for " + crate.name, {ran.error()});
  // Tested before the status, so a cargo stopped by the deadline is reported as a timeout and not
  // by how the process ended.
  if (ran->timed_out)
    return fail("cargo build failed for " + crate.name, {"timed out after " + seconds_text(cargo_deadline) + " s"});
  if (!ran->status.success()) return fail("cargo build failed for " + crate.name, {cargo_said(*ran)});
  return {};
}

// Records Resolving, Resolved, then either UpToDate or Running and Built. Each early return
// carries an error, so the step's ended event is recorded only once the artifact is in place.
Result<std::string> BuildRunner::build_crate(const Crate& crate) {
  emit(FlurnEvent::crate_state(crate.name, "Resolving"));
  const std::string step = "build-" + crate.name;
  emit(FlurnEvent::started(step));

  auto digest = source_digest(crate.dir);
  if (!digest) return std::unexpected(digest.error());
  emit(FlurnEvent::crate_state(crate.name, "Resolved"));
  // The digest was taken before cargo starts, so the key describes the sources the build began
  // with. The crate name is part of it, so equal sources in differently named crates get separate
  // keys.
  const std::string key = "crate:" + crate.name + ":" + *digest;
  auto cached = cache_.load(key);
  if (!cached) return std::unexpected(cached.error());

  // cached holds two layers: the Result was checked above, and the optional inside it tells a hit
  // from a miss. On a hit the artifact is named by the key, after a build by the name the cache
  // returned.
  if (*cached) {
    std::string artifact = tree::join(build_root_, key);
    if (auto w = write_artifact(artifact, **cached, "write cached artifact"); !w) return std::unexpected(w.error());
    emit(FlurnEvent::crate_state(crate.name, "UpToDate"));
    emit(FlurnEvent::ended(step));
    return artifact;
  }

  emit(FlurnEvent::crate_state(crate.name, "Running"));
  if (auto r = run_cargo(crate); !r) return std::unexpected(r.error());
  auto program = find_built_program(crate);
  if (!program) return std::unexpected(program.error());
  if (!*program) {
    // A library crate, or a program named otherwise ([[bin]] name): say
    // which crate and where, so the workspace can be fixed.
    std::string where;
    for (const auto& dir : release_dirs(crate)) where += (where.empty() ? "" : ", ") + quoted_path(dir);
    return fail("no built binary found for crate " + crate.name,
                {"looked for a program named " + quoted_path(crate.name) + " in " + where});
  }
  auto stored = cache_.store(**program);
  if (!stored) return std::unexpected(stored.error());
  // The key names the blob as well, so the next run over these sources hits.
  if (auto l = cache_.link_key(key, *stored); !l) return std::unexpected(l.error());
  std::string artifact = tree::join(build_root_, *stored);
  if (auto w = write_artifact(artifact, **program, "write artifact"); !w) return std::unexpected(w.error());
  emit(FlurnEvent::crate_state(crate.name, "Built"));
  emit(FlurnEvent::ended(step));
  return artifact;
}

// Crates are built strictly in sorted order. Progress counts finished crates, so three crates give
// the values 0, 1, 2, 3.
Result<BuildResult> BuildRunner::build_all(const std::string& workspace) {
  const auto crates = discover_crates(workspace);
  emit(FlurnEvent::started(kAllStep));
  emit(FlurnEvent::progress(kAllStep, 0));
  BuildResult result;
  for (const auto& c : crates) {
    auto artifact = build_crate(c);
    if (!artifact) return std::unexpected(artifact.error());
    result.emplace_back(c.name, std::move(*artifact));
    emit(FlurnEvent::progress(kAllStep, result.size()));
  }
  emit(FlurnEvent::ended(kAllStep));
  // Links each crate to the one built after it: a, b, c give the paths [a, b] and [b, c], each of
  // length 2. Counting from 1 makes none for zero or one crate and never computes size() - 1,
  // which would wrap at zero.
  for (std::size_t i = 1; i < crates.size(); ++i)
    emit(FlurnEvent::critical({crates[i - 1].name, crates[i].name}, 2));
  return result;
}

void BuildRunner::emit(FlurnEvent e) {
  // The history must be filled before the event is moved into events_ below, as c points into e.
  // Crates that share a name share one history.
  if (const auto* c = std::get_if<event::Crate>(&e.value)) crate_states_[c->name].emplace_back(c->at_ns, c->state);
  events_.push_back(std::move(e));
}

Result<void> BuildRunner::write_events(const std::string& path) const {
  std::string text;
  for (const auto& e : events_) {
    auto line = event::event_json(e);
    if (!line) return std::unexpected(line.error());
    // The separator goes before each line but the first, so the file has no final line feed and is
    // empty without events.
    if (!text.empty()) text += '\n';
    text += *line;
  }
  return write_file(path, text, "write events to");
}

Result<void> BuildRunner::write_crate_states(const std::string& path) const {
  using Json = nlohmann::ordered_json;
  std::string text;
  try {
    Json doc = Json::object();
    for (const auto& [name, history] : crate_states_) {
      Json list = Json::array();
      for (const auto& [at, state] : history) {
        Json entry = Json::object();
        entry["at_ns"] = at;
        entry["state"] = state;
        list.push_back(std::move(entry));
      }
      doc[name] = std::move(list);
    }
    // dump throws when a name or state is not valid UTF-8. The file is written only after this
    // succeeds, so a failure here leaves an earlier one untouched.
    text = doc.dump(2);
  } catch (const nlohmann::json::exception& x) {
    return fail("serialize crate states", {x.what()});
  }
  return write_file(path, text, "write crate states to");
}

}  // namespace forgewen::build_runner
