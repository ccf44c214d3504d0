/*
 * Reads the corpus inventory and builds the state report that sums it up. read_inventory loads the
 * file through read_capped and goes over the text once with a cursor, keeping the small members as
 * values and the two large arrays as offsets, which each_item later walks in the same text.
 * json_state gathers file checks, short child runs and the inventory's counts into one JSON
 * object. Whatever cannot be found there becomes false, null, zero or an empty string, so the
 * report is still complete.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/text/text.hpp"
#include "plugins/common/kit/needs.hpp"
#include "plugins/herdlet/herdlet.hpp"

namespace herdlet {

namespace {

const char* b(bool v) { return v ? "true" : "false"; }

struct Entry {
  bool exists = false;
  std::uint64_t bytes = 0;
};

// stat follows symbolic links and accepts any kind of file, so a directory counts as existing
// here. Any stat failure reads as absent with zero bytes.
Entry entry_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_size)};
}

// The whole file, at most kInventoryCap bytes.
Result<std::string> read_capped(const std::string& path) {
  auto unreadable = [&](int err) {
    return std::unexpected("corpus unreadable " + path + ": " + qy::text::os_error_text(err));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  std::string out;
  struct stat st {};
  // The reported size serves to refuse a large file early and to reserve memory once. If it is
  // unknown or zero, reading goes on and the loop applies the limit itself.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > kInventoryCap) {
      ::close(fd);
      return std::unexpected(std::string("corpus inventory over 256 MiB"));
    }
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return unreadable(err);
    }
    if (n == 0) break;
    // Covers a file that grows after fstat or reports no size. Exactly 268435456 bytes are
    // accepted, and one more is refused.
    if (out.size() + static_cast<std::size_t>(n) > kInventoryCap) {
      ::close(fd);
      return std::unexpected(std::string("corpus inventory over 256 MiB"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked over the whole text instead of each block, since a character of several bytes may be
  // split between two reads.
  if (!qy::text::is_valid_utf8(out))
    return std::unexpected("corpus unreadable " + path + ": stream did not contain valid UTF-8");
  return out;
}

// Moves past an array item by item, so a huge array is never built; the
// offset of the array is kept for a later walk.
std::optional<std::size_t> skip_array(kit::JsonCursor& c) {
  // Taken before begin_array, because each_item starts its own cursor at this offset and calls
  // begin_array itself.
  std::size_t at = c.position();
  if (!c.begin_array()) {
    // A value of another type is still passed over, so that the cursor reaches the next key. The
    // nullopt then makes each_item do nothing.
    c.skip();
    return std::nullopt;
  }
  while (c.next_item()) c.skip();
  return at;
}

}  // namespace

// Members that are absent leave their fields unset and are not an error. The offsets are positions
// in inv.text, so they hold when the Inventory is moved but not if its text is changed.
Result<Inventory> read_inventory(std::string_view config) {
  Inventory inv;
  inv.path = Settings::of(config).corpus;
  auto text = read_capped(inv.path);
  if (!text) return std::unexpected(text.error());
  inv.text = std::move(*text);
  auto invalid = [&] { return std::unexpected("corpus is not valid JSON: " + inv.path); };

  kit::JsonCursor c(inv.text);
  if (c.begin_object()) {
    // The first member of each name counts, as with Json::get.
    bool gen = false, counts = false, upstream = false, forks = false, branches = false;
    while (auto key = c.next_key()) {
      if (*key == "generated_at" && !gen) {
        // Set before the type is known, so a first generated_at that is not a string still blocks
        // later ones: {"generated_at":5,"generated_at":"x"} leaves it unset.
        gen = true;
        Json v = c.value();
        if (v.kind() == Json::Kind::Str) inv.generated_at = v.text();
      } else if (*key == "counts" && !counts) {
        counts = true;
        inv.counts = c.value();
      } else if (*key == "upstream" && !upstream) {
        upstream = true;
        inv.upstream = c.value();
      } else if (*key == "forks" && !forks) {
        forks = true;
        inv.forks_at = skip_array(c);
      } else if (*key == "branches" && !branches) {
        branches = true;
        inv.branches_at = skip_array(c);
      } else {
        // Unknown names and repeats of known ones both land here. Their values must be consumed,
        // or the cursor would not stand at the next key.
        c.skip();
      }
    }
  } else if (c.begin_array()) {
    while (c.next_item()) c.skip();
  } else if (!c.failed()) {
    // A lone number or string passes as an inventory without members, as a top-level array does;
    // null is refused.
    if (c.value().kind() == Json::Kind::Null) return invalid();
  }
  // The loops above stop in the same way at the end of a container and at a syntax error, so this
  // check is what tells a complete text from a broken one.
  if (c.failed()) return invalid();
  return inv;
}

// Writes a fixed set of keys in a fixed order. {"forks":3} gives 3 for forks and null for the
// others, and a value that is not a number also becomes null. Numbers are copied as text, so none
// is rounded.
std::string counts_json(const Json& counts) {
  std::string out = "{";
  bool first = true;
  for (const char* key : {"forks", "fork_branches", "upstream_branches", "branches", "tags", "archived_forks",
                          "fork_errors"}) {
    Json v = counts.get(key);
    out += std::string(first ? "" : ",") + kit::q(key) + ":" + (v.kind() == Json::Kind::Number ? v.text() : "null");
    first = false;
  }
  return out + "}";
}

// "/a/b/inventory.json" gives "/a/b/mirrors", and a bare "inventory.json" gives the relative
// "mirrors".
std::string mirror_root(const std::string& corpus) {
  // The parent as the path's components give it: none for "/" or "", ""
  // for a bare name.
  std::string_view p = corpus;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return "./mirrors";
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "mirrors";
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // For "/inventory.json" the only slash is at position 0, which leaves an empty parent. It stands
  // for the root directory, not the current one.
  if (parent.empty()) parent = "/";
  return kit::join_path(parent, "mirrors");
}

// ok says just that something exists at the configured binary path; a missing corpus, script or
// token does not change it.
std::string json_state(std::string_view config) {
  Settings s = Settings::of(config);
  std::string config_path = kit::join_path(s.repo, s.config);
  bool env = env_token().has_value();
  bool sops = kit::is_regular_file(s.sops_registry) && kit::sops_works();
  Entry binary = entry_of(s.binary), old = entry_of(s.old_binary);

  auto probe = kit::deadline_for(kit::Wait::probe, config);
  // With -n sudo fails instead of asking for a password, which nobody could answer here. The
  // command "true" does nothing, so exit 0 shows that sudo works without a prompt.
  qy::proc::Command sudo("sudo", {"-n", "true"});
  sudo.search_path = true;
  auto sudo_ran = kit::run_child(sudo, probe);
  bool sudo_ok = sudo_ran && sudo_ran->exit == 0;

  std::string generated = "null", counts = "null";
  // An unreadable or invalid inventory is not reported as an error: both texts stay the JSON null.
  if (auto inv = read_inventory(config)) {
    counts = counts_json(inv->counts);
    if (inv->generated_at) generated = kit::q(*inv->generated_at);
  }
  std::string mirrors = mirror_root(s.corpus);

  // -r with a path prints that file's modification time, and -u matches the Z in the format. For a
  // missing binary date fails and modified becomes an empty string.
  qy::proc::Command date("date", {"-u", "-r", s.binary, "+%FT%TZ"});
  date.search_path = true;
  auto date_ran = run_command(date, probe);
  std::string modified = date_ran && date_ran->exit == 0 ? std::string(qy::text::trim(date_ran->out)) : "";
  auto version = version_of(s.binary);
  std::optional<std::string> old_version;
  if (old.exists) old_version = version_of(s.old_binary);
  auto opt = [](const std::optional<std::string>& v) { return v ? kit::q(*v) : std::string("null"); };

  // Keeps the order in which run_binary looks: when both sources are present, the environment is
  // named.
  std::string source = env ? "environment" : sops ? "sops" : "none";
  bool cfg = kit::is_regular_file(config_path), corpus = kit::is_regular_file(s.corpus),
       refresh = kit::is_regular_file(s.refresh_script), compare = kit::is_regular_file(s.compare_script),
       probewatch = kit::is_regular_file(s.probewatch), bpf = kit::is_regular_file(bpf_object_path()),
       snapwell = kit::is_regular_file(snapwell_path());
  std::uint64_t corpus_bytes = entry_of(s.corpus).bytes;

  using std::to_string;
  using kit::q;
  // generated, counts and the results of opt are already JSON and go in as they are; plain strings
  // must pass through q to be quoted.
  return std::string(R"({"ok":)") + b(binary.exists) + R"(,"plugin":{"name":)" + q(kName) + R"(,"version":)" +
         q(kVersion) + R"(},"binary":{"path":)" + q(s.binary) + R"(,"exists":)" + b(binary.exists) +
         R"(,"bytes":)" + to_string(binary.bytes) + R"(,"modified":)" + q(modified) + R"(,"version":)" +
         opt(version) + R"(},"old_binary":{"path":)" + q(s.old_binary) + R"(,"exists":)" + b(old.exists) +
         R"(,"bytes":)" + to_string(old.bytes) + R"(,"version":)" + opt(old_version) +
         R"(,"source":"upstream 7f900bf"},"repo":)" + q(s.repo) + R"(,"config":{"path":)" + q(config_path) +
         R"(,"exists":)" + b(cfg) + R"(},"auth":{"env_token":)" + b(env) + R"(,"sops_registry":)" +
         q(s.sops_registry) + R"(,"sops_available":)" + b(sops) + R"(,"token_source":)" + q(source) +
         R"(},"corpus":{"path":)" + q(s.corpus) + R"(,"exists":)" + b(corpus) + R"(,"bytes":)" +
         to_string(corpus_bytes) + R"(,"generated_at":)" + generated + R"(,"counts":)" + counts +
         R"(,"mirrors":)" + q(mirrors) + R"(,"mirror_policy":"on-demand","refresh_script":)" +
         q(s.refresh_script) + R"(,"refresh_script_exists":)" + b(refresh) + R"(,"compare_script":)" +
         q(s.compare_script) + R"(,"compare_script_exists":)" + b(compare) + R"(},"vantre":{"probewatch":)" +
         q(s.probewatch) + R"(,"probewatch_exists":)" + b(probewatch) + R"(,"bpf_object":)" +
         q(bpf_object_path()) + R"(,"bpf_object_exists":)" + b(bpf) + R"(,"snapwell":)" + q(snapwell_path()) +
         R"(,"snapwell_exists":)" + b(snapwell) + R"(,"sudo_ok":)" + b(sudo_ok) + "}}";
}

}  // namespace herdlet
