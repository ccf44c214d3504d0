/*
 * Installs this plug-in for the current user: it copies the library into the plug-in folder under
 * HOME, writes a manifest beside it and then replaces its own entry in the shared registry. The
 * registry comes last, so an entry is written only once the files it names are in place. Reading
 * and rewriting the registry happens under a lock file, and content that does not read as an array
 * is moved aside first.
 */
#include "queravel/ops/register.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "lib/cli/cli.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "queravel/base/conf.hpp"
#include "queravel/ops/run.hpp"

namespace queravel::abi {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Serves as folder name, mount name and the key by which the registry entry is found again; after
// a change, the entry under the old name would stay behind.
constexpr std::string_view kName = "queravel";
constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kLibrary = "libqueravel.so";
constexpr std::string_view kRegistry = "yeb-plugin-registry.json";
// A registry lists a few plug-ins; a library is some megabytes.
constexpr std::size_t kRegistryCap = 16u << 20;
constexpr std::size_t kLibraryCap = 1u << 30;

// For messages and JSON text only: invalid bytes are replaced, so the result may no longer name
// the same file.
std::string shown(const fs::path& p) { return qy::text::utf8_lossy(p.string()); }

// The manifest, the integration block and the final answer all take their verbs from here, so they
// cannot disagree.
Json verb_list() {
  Json a = Json::array();
  for (auto v : verbs()) a.push_back(std::string(v));
  return a;
}

Json integration() {
  return Json{{"pastebin", {{"mount", kName}, {"protocol", "jolv-tile/1"}}}, {"yeb", {{"verbs", verb_list()}}}};
}

// Follows the link to the running executable. Inside a plug-in host that is the host's program, so
// the folder is the host's and not the library's.
std::optional<fs::path> program_dir() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Gives a form like 20261124T123456Z, which has no colons and sorts by time as plain text.
std::string utc_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Moves unreadable registry bytes aside, never over an earlier copy.
std::expected<void, std::string> keep_broken(const fs::path& registry) {
  const std::string base = registry.string() + ".broken-" + utc_stamp();
  std::string name = base;
  // The stamp only resolves seconds, so a second copy in the same second gets ".1", the next ".2".
  // Asking for the link's own status makes a dangling symbolic link count as taken too.
  for (int i = 1; fs::exists(fs::symlink_status(name)); ++i) name = fmt::format("{}.{}", base, i);
  // rename would silently replace an existing target, which is why a free name is looked for
  // first.
  if (::rename(registry.c_str(), name.c_str()) != 0)
    return std::unexpected(fmt::format("keep {}: {}", name, qy::text::os_error_text(errno)));
  const std::string line = fmt::format("registry {} is not a JSON array; kept as {}\n", shown(registry), name);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return {};
}

// The registry's entries, or none when it is missing or does not read as a
// JSON array (then it has been moved aside).
std::expected<Ordered, std::string> read_registry(const fs::path& registry) {
  // A missing registry is the normal first run and gives an empty list. A dangling link does not
  // count as missing; it fails to read and is moved aside.
  if (!fs::exists(fs::symlink_status(registry))) return Ordered::array();
  auto text = qy::fs::read_file(registry, kRegistryCap);
  if (text) {
    // The depth-limited reader first; the order-keeping parse then meets
    // only a shallow, valid document.
    auto checked = qy::json::parse(*text);
    if (checked && checked->is_array()) return Ordered::parse(*text);
  }
  // Reached when the read fails as well as when the content is wrong. If the move fails, the error
  // stops the caller before it would write over the old bytes.
  if (auto k = keep_broken(registry); !k) return std::unexpected(k.error());
  return Ordered::array();
}

// Goes through text to change the type. The plain JSON type sorts its keys, so the new entry's
// keys come out in alphabetical order, while other entries keep theirs.
Ordered ordered(const Json& j) { return Ordered::parse(j.dump()); }

}  // namespace

// The order is the preference: beside the running program first, then the release build, then the
// debug build.
std::vector<fs::path> shared_object_candidates() {
  std::vector<fs::path> out;
  if (auto d = program_dir()) out.push_back(*d / kLibrary);
  const fs::path target = conf::root() / "crates/target";
  out.push_back(target / "release/libqueravel.so");
  out.push_back(target / "debug/libqueravel.so");
  return out;
}

std::expected<fs::path, std::string> find_shared_object() {
  const auto candidates = shared_object_candidates();
  std::string tried;
  for (const auto& c : candidates) {
    // With an error code the lookup does not throw; a path that cannot be examined counts as not
    // found and is listed among those tried.
    std::error_code ec;
    if (fs::exists(c, ec)) return c;
    if (!tried.empty()) tried += ", ";
    tried += shown(c);
  }
  return std::unexpected(fmt::format("no libqueravel.so found; build it with `{}` (tried {})", kBuildCommand, tried));
}

// In these nested braces a list whose members are all pairs that start with a string becomes an
// object, and other lists become arrays. A list of strings with exactly two members can therefore
// change its meaning when placed among others like it.
Json manifest() {
  return Json{
      {"binary", kLibrary},
      {"build", kBuildCommand},
      {"crate-type", "cdylib"},
      {"description",
       "Queravel, org activity trace and large-file plan: measures the org, renders the tile, publishes the mount"},
      {"environment",
       {{"GITHUB_TOKEN", "read from env, else ~/.config/github-actions-api.env"},
        {"QUERAVEL_ROOT", "checkout the reports and snapshots live under"}}},
      {"ffi_exports",
       {{"lifecycle", {"yeb_plugin_name", "yeb_plugin_version", "yeb_plugin_description", "yeb_plugin_init",
                       "yeb_plugin_destroy", "yeb_plugin_free_string"}},
        {"operations", verb_list()},
        {"tile", Json::array()}}},
      {"integration", integration()},
      {"name", kName},
      {"source", kSourceFile},
      {"type", "ffi"},
      {"version", kVersion},
  };
}

Json registry_entry(const fs::path& plugin_dir) {
  return Json{{"binary", shown(plugin_dir / kLibrary)},
              {"description", "Queravel, org activity trace and large-file plan"},
              {"integration", integration()},
              {"manifest", shown(plugin_dir / "manifest.json")},
              {"name", kName},
              {"path", shown(plugin_dir)},
              {"type", "ffi"},
              {"version", kVersion}};
}

std::expected<Json, std::string> register_plugin(const opts::Opts& o, bool from_plugin) {
  const auto so = o.text("so");
  // Checked before anything is created, so a refused call leaves the disk as it was.
  if (so && from_plugin)
    return std::unexpected(std::string("the so option is accepted only from the queravel command line"));
  // HOME is the base of every path that is written into the JSON files, so it must be present, not
  // empty and valid UTF-8.
  const auto home = qy::cli::process_env("HOME");
  if (!home || home->empty() || !qy::text::is_valid_utf8(*home))
    return std::unexpected(std::string("HOME is not set"));

  const fs::path plugins = fs::path(*home) / "yeb-server/plugins";
  const fs::path dir = plugins / kName;
  if (auto m = qy::fs::make_dirs(dir, 0777); !m)
    return std::unexpected(fmt::format("create {}: {}", shown(dir), m.error()));

  fs::path source;
  if (so) {
    source = *so;
  } else {
    auto found = find_shared_object();
    if (!found) return std::unexpected(found.error());
    source = *found;
  }

  // A new file renamed into place: a host that has the old library mapped
  // keeps its inode.
  const fs::path installed = dir / kLibrary;
  auto bytes = qy::fs::read_file(source, kLibraryCap);
  if (!bytes) return std::unexpected(fmt::format("copy {} \u2192 {}: {}", shown(source), shown(installed), bytes.error()));
  if (auto w = qy::fs::write_atomic(installed, *bytes, {.mode = 0755}); !w)
    return std::unexpected(fmt::format("copy {} \u2192 {}: {}", shown(source), shown(installed), w.error()));

  const fs::path man = dir / "manifest.json";
  if (auto w = qy::fs::write_atomic(man, qy::json::dump(manifest(), qy::json::Style::pretty) + "\n"); !w)
    return std::unexpected(fmt::format("write {}: {}", shown(man), w.error()));

  const fs::path registry = plugins / kRegistry;
  // The lock is a separate file because the registry itself is replaced by renaming: a lock on the
  // old file would not hold off a process that opens the new one. It must stay held from the read
  // to the write, or an entry added by another process in between would be lost.
  auto lock = qy::fs::FileLock::exclusive(registry.string() + ".lock", 0644);
  if (!lock) return std::unexpected(fmt::format("lock {}.lock: {}", shown(registry), lock.error()));
  auto entries = read_registry(registry);
  if (!entries) return std::unexpected(entries.error());
  Ordered kept = Ordered::array();
  for (auto& e : *entries) {
    // Each test guards the next, so entries that are no objects or have no text as name are kept
    // untouched instead of causing an error.
    const bool ours = e.is_object() && e.contains("name") && e["name"].is_string() && e["name"] == kName;
    if (!ours) kept.push_back(std::move(e));
  }
  // All earlier entries of this plug-in were dropped and one is added at the end, so repeated runs
  // do not pile up: A, queravel, B, queravel becomes A, B, queravel.
  kept.push_back(ordered(registry_entry(dir)));
  if (auto w = qy::fs::write_atomic(registry, qy::json::dump(kept, qy::json::Style::pretty) + "\n"); !w)
    return std::unexpected(fmt::format("write {}: {}", shown(registry), w.error()));

  // The entries figure counts the whole registry, including the plug-ins of others; in the example
  // above it is 3.
  return Json{{"binary", shown(installed)},
              {"commands", verb_list()},
              {"entries", kept.size()},
              {"manifest", shown(man)},
              {"note", "yeb-server loads type=ffi entries at startup; each operation is a command"},
              {"registry", shown(registry)}};
}

}  // namespace queravel::abi
