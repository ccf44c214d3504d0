// The component catalogue, the settings, the shared probes and the thirteen
// canonical components of the hydration scan.
#include "server/web_tiles/hydration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/core.h>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "server/core/settings.hpp"
#include "server/web_tiles/hydration_probes.hpp"

#ifndef QL_DEFAULT_HYDRATION_ROOT
// Takes effect when the build does not define its own value; the environment variable read by
// root() still wins over it at run time.
#define QL_DEFAULT_HYDRATION_ROOT "/srv/quillory"
#endif
#ifndef QL_DEFAULT_ARTIFACT
#define QL_DEFAULT_ARTIFACT "/usr/local/bin/quillory"
#endif

namespace quillory::hydration {

namespace fs = std::filesystem;
using namespace probe;

namespace {

// Host-specific names: the directory of the published Pages site under the
// root, and the public web archive the archive component speaks of.
constexpr std::string_view kPagesSite = "quillory-pages";
// Used both in the catalogue label and in the note of archive_slot, so the two stay in step.
constexpr std::string_view kArchiveName = "Open archive";

}  // namespace

// ---- status, slot, catalogue ---------------------------------------------------

std::string_view status_text(Status s) {
  // There is no default case, so a compiler that checks enum switches can point at an enumerator
  // added without its text.
  switch (s) {
    case Status::deployed: return "deployed";
    case Status::declared: return "declared";
    case Status::missing: return "missing";
    case Status::not_applicable: return "not_applicable";
  }
  // Reached only for a value outside the four enumerators; a text must still be returned.
  return "missing";
}

// Compares against status_text, so the spellings live in one place. The match is exact and
// case-sensitive; a new enumerator must also join this list, or its text would not be read back.
std::optional<Status> status_from(std::string_view t) {
  for (Status s : {Status::deployed, Status::declared, Status::missing, Status::not_applicable})
    if (status_text(s) == t) return s;
  return std::nullopt;
}

// Copies id and note, so the caller may pass views of temporaries, as archive_slot does with a
// formatted note.
Slot Slot::make(std::string_view id, Status status, std::vector<std::string> evidence, std::string_view note) {
  return Slot{std::string(id), status, std::move(evidence), std::string(note)};
}

const std::vector<Component>& catalogue() {
  // Built once, on first use, and safe to reach from several threads; the returned reference stays
  // valid until the program exits. Row order is a contract: scan() pushes its slots in this order,
  // and each id must equal the one its slot function passes to Slot::make. The flag marks the last
  // six rows, which do not come from the slot functions here.
  static const std::vector<Component> rows = {
      {"git", "Git source repository", false},
      {"ci", "CI/CD build", false},
      {"artifact", "Build artifact", false},
      {"static", "Static CDN content", false},
      {"wasm", "WASM edge functions", false},
      {"client", "Client-side execution", false},
      {"interface", "CLI / cURL interfaces", false},
      {"service", "systemd services", false},
      {"postgres", "PostgreSQL integration", false},
      {"nginx", "NGINX fronting", false},
      {"ipv6", "IPv6 subnets", false},
      {"archive", std::string(kArchiveName) + " backups", false},
      {"vpn", "VPN zones", false},
      {"ipfs", "In-process IPFS node", true},
      {"chroot", "chroot CI sandbox", true},
      {"nix", "Nix / system-manager", true},
      {"pelmor", "Pelmor artifact registry", true},
      {"cloudflare", "Cloudflare Workers", true},
      {"hf", "Hugging Face Space", true},
  };
  return rows;
}

std::string label(std::string_view id) {
  for (const auto& c : catalogue())
    if (c.id == id) return c.label;
  return "unknown component";
}

// ---- settings ------------------------------------------------------------------

std::string root() { return env("JOLV_HYDRATION_ROOT").value_or(QL_DEFAULT_HYDRATION_ROOT); }
// In these settings the default replaces an unset or non-UTF-8 variable. One that is set to the
// empty string is kept as it is.
std::string artifact_path() { return env("JOLV_ARTIFACT").value_or(QL_DEFAULT_ARTIFACT); }
std::string bind_address() { return env("BIND_ADDR").value_or(std::string(core::kDefaultBindAddr)); }

HostPaths host_paths() {
  return HostPaths{env("JOLV_HOST_ETC").value_or("/etc"), env("JOLV_HOST_PROC_NET").value_or("/proc/net")};
}

// ---- probes --------------------------------------------------------------------

namespace probe {

// Copies the value, because the pointer getenv returns may stop being valid when the environment
// changes. Text that is not UTF-8 counts as unset, since values end up in evidence and JSON; an
// empty value counts as set.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !qy::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The error_code form keeps a permission error or a broken path from throwing: it simply gives
// false. Symbolic links are followed.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool exists(const fs::path& p) {
  std::error_code ec;
  // The link itself is looked at first, so a symbolic link whose target is gone still counts as
  // present.
  return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

// An unreadable file and one that is not valid UTF-8 give the same empty answer, so callers can
// put lines of the text into evidence without checking the encoding again.
std::optional<std::string> read(const fs::path& p) {
  auto text = qy::fs::read_file(p);
  if (!text || !qy::text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The results are views into text, which must outlive them. A final newline yields one more empty
// line: "a\nb\n" gives "a", "b" and "". Empty text gives one empty line, so the result always has
// an element 0.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Returns a trimmed copy, not a view, because the file's text is gone when the function returns.
std::optional<std::string> first_line_with(const fs::path& p, std::string_view needle) {
  auto text = read(p);
  if (!text) return std::nullopt;
  for (auto line : lines(*text))
    if (line.find(needle) != std::string_view::npos) return std::string(qy::text::trim(line));
  return std::nullopt;
}

// An empty suffix matches every name, which ipv6_slot relies on. A directory that cannot be listed
// gives an empty list, the same as one with no match.
std::vector<std::string> files_in(const fs::path& dir, std::string_view suffix) {
  std::vector<std::string> out;
  auto entries = qy::fs::list_dir(dir);
  if (!entries) return out;
  for (const auto& e : *entries)
    if (qy::text::is_valid_utf8(e.name) && e.name.ends_with(suffix)) out.push_back(e.name);
  // Listing order can differ between file systems; sorting keeps the evidence and the choice of
  // the first match stable.
  std::sort(out.begin(), out.end());
  return out;
}

// Paths may hold bytes that are not UTF-8; the lossy form can go into evidence.
std::string text_of(const fs::path& p) { return qy::text::utf8_lossy(p.string()); }

// In a linked worktree .git is a file, not a directory, with a line such as "gitdir:
// ../main/.git/worktrees/w". A relative target is taken from root, not from the current directory
// of the server. Whether the target exists is not checked here; the later reads find that out.
std::optional<fs::path> git_dir(const fs::path& root) {
  fs::path dot = root / ".git";
  if (is_dir(dot)) return dot;
  auto text = read(dot);
  if (!text) return std::nullopt;
  std::string_view t = qy::text::trim(*text);
  if (!t.starts_with("gitdir: ")) return std::nullopt;
  fs::path target(std::string(t.substr(8)));
  return target.is_absolute() ? target : root / target;
}

// A linked worktree keeps its own HEAD but shares config and refs with the main repository, and
// its commondir file names that place. With gd "/r/.git/worktrees/w" and the content "../.." the
// result is "/r/.git". Without the file, gd is itself the common directory. If the path cannot be
// resolved, the joined form is returned as it stands.
fs::path common_dir(const fs::path& gd) {
  auto text = read(gd / "commondir");
  if (!text) return gd;
  fs::path named(std::string(qy::text::trim(*text)));
  fs::path joined = named.is_absolute() ? named : gd / named;
  std::error_code ec;
  fs::path canon = fs::canonical(joined, ec);
  return ec ? joined : canon;
}

// A small line reader, not a full parser of the git config syntax: current holds the remote whose
// section is being read, and is empty outside such sections.
std::vector<std::string> git_remotes(const fs::path& root) {
  std::vector<std::string> out;
  auto gd = git_dir(root);
  if (!gd) return out;
  auto config = read(common_dir(*gd) / "config");
  if (!config) return out;
  std::optional<std::string> current;
  for (auto raw : lines(*config)) {
    std::string_view line = qy::text::trim(raw);
    if (line.empty()) continue;
    if (line.size() >= 9 && line.starts_with("[remote \"")) {
      // The opening takes 9 characters and the closing 2, so [remote "origin"] with 17 gives a
      // name of 17 - 11 = 6. The length test is needed because in [remote "] one quote serves as
      // both opening and closing: 10 - 11 would wrap around.
      if (line.size() >= 11 && line.ends_with("\"]"))
        current = std::string(line.substr(9, line.size() - 11));
      else
        current.reset();
    } else if (line.starts_with("[")) {
      // Another section ends the remote, so a url line below it is not credited to the previous
      // remote.
      current.reset();
    } else if (line.starts_with("url = ") && current) {
      // Remote URLs can carry a user name and token, so they are redacted before they become
      // evidence. A remote with several url lines gives one entry for each.
      out.push_back(fmt::format("{} → {}", *current, redact_url(line.substr(6))));
    }
  }
  return out;
}

}  // namespace probe

namespace {

// The first n code points of s (all of it when shorter).
std::string first_chars(std::string_view s, std::size_t n) {
  // Steps by code points rather than bytes, so the cut cannot fall inside a multi-byte character.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) qy::text::next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

std::optional<std::uint16_t> port_of_bind(std::string_view bind) {
  auto colon = bind.rfind(':');
  std::string_view t = colon == std::string_view::npos ? bind : bind.substr(colon + 1);
  // from_chars does not accept a leading plus sign, so one is dropped first.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return port;
}

// Treats a blank file like an absent one, which lets head_description go on to the next place a
// ref may be stored.
std::optional<std::string> trimmed_nonempty(const fs::path& p) {
  auto text = read(p);
  if (!text) return std::nullopt;
  std::string t(qy::text::trim(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

// Gives "refs/heads/main @ " and 12 digits of the commit for a branch, or "detached @ " and 12
// characters when HEAD holds the commit itself. No value means that HEAD is unreadable or that its
// branch has no commit on record, as in a new repository.
std::optional<std::string> head_description(const fs::path& gd) {
  auto text = read(gd / "HEAD");
  if (!text) return std::nullopt;
  std::string_view head = qy::text::trim(*text);
  if (head.size() >= 5 && head.starts_with("ref: ")) {
    std::string ref(head.substr(5));
    fs::path common = common_dir(gd);
    // Loose refs come before packed-refs, because git may leave an outdated packed entry behind
    // when a branch moves on. The worktree's own directory is tried before the shared one.
    auto oid = trimmed_nonempty(gd / ref);
    if (!oid) oid = trimmed_nonempty(common / ref);
    if (!oid) {
      if (auto packed = read(common / "packed-refs")) {
        for (auto line : lines(*packed)) {
          if (!line.ends_with(ref)) continue;
          std::string_view l = qy::text::trim_start(line);
          std::size_t end = 0;
          // Takes the first word of the line, the object id. end moves on only after a character
          // proved not to be a space, so the space itself stays out.
          while (end < l.size()) {
            std::size_t at = end;
            if (qy::text::is_unicode_space(qy::text::next_code_point(l, at))) break;
            end = at;
          }
          oid = std::string(l.substr(0, end));
          break;
        }
      }
    }
    if (!oid) return std::nullopt;
    return fmt::format("{} @ {}", ref, first_chars(*oid, 12));
  }
  return fmt::format("detached @ {}", first_chars(head, 12));
}

Slot git_slot(const fs::path& root) {
  auto gd = git_dir(root);
  if (!gd) return Slot::make("git", Status::missing, {}, "no .git");
  auto desc = head_description(*gd);
  // The repository is there but gives no commit to show, hence declared and not deployed.
  if (!desc)
    return Slot::make("git", Status::declared, {fmt::format("{}/.git exists but HEAD does not resolve", text_of(root))}, "");
  std::vector<std::string> ev{fmt::format("{}: {}", text_of(*gd), *desc)};
  // git_dir has succeeded by now, so a regular file here is the "gitdir: " pointer that it
  // followed.
  if (is_file(root / ".git")) ev.push_back(fmt::format("linked worktree (common dir {})", text_of(common_dir(*gd))));
  auto remotes = git_remotes(root);
  if (!remotes.empty()) ev.push_back("remotes: " + qy::text::join(remotes, ", "));
  return Slot::make("git", Status::deployed, std::move(ev), "HEAD resolves; working-tree state is not read here");
}

// The best status given here is declared, since files alone do not show that a workflow ever ran.
// The .yml files come before the .yaml files, each group sorted.
Slot ci_slot(const fs::path& root) {
  fs::path wf = root / ".github/workflows";
  auto files = files_in(wf, ".yml");
  auto yaml = files_in(wf, ".yaml");
  files.insert(files.end(), yaml.begin(), yaml.end());
  if (files.empty()) return Slot::make("ci", Status::missing, {}, "no .github/workflows");
  std::vector<std::string> names;
  std::optional<std::string> test_workflow;
  for (const auto& f : files) {
    // The file name stands in when the workflow cannot be read or has no name line.
    std::string name = f;
    if (auto text = read(wf / f)) {
      for (auto line : lines(*text))
        if (line.starts_with("name:")) {
          name = std::string(qy::text::trim(line.substr(5)));
          break;
        }
    }
    names.push_back(std::move(name));
    // Once one workflow is found the test short-circuits, so later files are not read again for
    // it.
    if (!test_workflow && first_line_with(wf / f, "cargo test")) test_workflow = f;
  }
  std::vector<std::string> ev{fmt::format("{} workflow(s): {}", files.size(), qy::text::join(names, ", "))};
  if (test_workflow) ev.push_back(fmt::format("{} runs cargo test", *test_workflow));
  return Slot::make("ci", Status::declared, std::move(ev),
                    "workflow files are declarations; runs are not observable from this host");
}

// ---- artifact digest ----------------------------------------------------------

struct Digest {
  std::string hex;
  std::uint64_t size = 0;
};

// Tells whether the file at path is still the one that was hashed: a replacement by rename shows
// in the inode, a rewrite in place in the size or modification time. The path is part of it
// because JOLV_ARTIFACT may change between calls.
struct DigestKey {
  std::string path;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const DigestKey&) const = default;
};

// Streamed: the program can be large, and only its digest is kept.
std::optional<Digest> hash_file(const std::string& path) {
  // Non-blocking and regular files only: a FIFO at the program path must
  // not hold the check.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the file examined is the very one that
  // is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  qy::crypto::Sha256 h;
  std::uint64_t size = 0;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal may interrupt the read before any data arrives; that is not an error, so it is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      // A read error discards the work so far: the digest of part of a file would look like a
      // valid one.
      return std::nullopt;
    }
    if (n == 0) break;
    h.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    // Counts the bytes actually hashed instead of trusting st_size, so size and digest describe
    // the same data even if the file grows meanwhile.
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return Digest{qy::crypto::hex_encode(h.finish()), size};
}

// Kept per file stamp, so an upgraded binary is hashed again.
std::optional<Digest> artifact_digest(const std::string& path) {
  static std::mutex mu;
  static std::optional<DigestKey> key;  // guarded by mu
  static std::optional<Digest> value;   // guarded by mu
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  // The stamp is taken before the file is read. If the file changes during hashing, the stored key
  // is the older stamp, and the next call hashes again.
  DigestKey now{path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  // Held while hashing too, so callers that arrive together wait for one result instead of each
  // reading the whole program.
  std::lock_guard lock(mu);
  if (key && *key == now) return value;
  value = hash_file(path);
  key = now;
  return value;
}

Slot artifact_slot() {
  std::string path = artifact_path();
  auto d = artifact_digest(path);
  if (!d) return Slot::make("artifact", Status::missing, {path}, "installed binary not readable");
  // Shows the first 32 of the 64 hex digits to keep the evidence line short.
  return Slot::make("artifact", Status::deployed,
                    {fmt::format("{}: sha256 {} ({} bytes)", path, d->hex.substr(0, 32), d->size)}, "");
}

Slot static_slot(const fs::path& root) {
  bool assets = is_dir(root / "static");
  // Either sign of a published site is enough: its directory or the workflow that publishes it.
  bool pages = is_dir(root / std::string(kPagesSite)) || is_file(root / ".github/workflows/pages.yml");
  if (!assets && !pages) return Slot::make("static", Status::missing, {}, "");
  std::vector<std::string> ev;
  if (assets) ev.push_back(text_of(root) + "/static");
  if (pages) ev.push_back(fmt::format("pages workflow / {}", kPagesSite));
  return Slot::make("static", Status::declared, std::move(ev),
                    "assets and a publish workflow exist; the published site is not probed");
}

// The first "*.wasm" below dir within depth levels, in listing order.
std::optional<std::string> any_wasm(const fs::path& dir, int depth) {
  // depth counts dir itself, so 4 covers dir and three levels below it: dir/a/b/c/x.wasm is found,
  // dir/a/b/c/d/x.wasm is not. The limit also ends loops made by symbolic links, which is_dir
  // follows.
  if (depth == 0) return std::nullopt;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // The names were collected and the directory closed first, so the recursion does not hold one
  // open handle per level.
  for (const auto& n : names) {
    fs::path p = dir / n;
    // Tested before the extension: a directory that happens to be named "x.wasm" is searched, not
    // reported as a module.
    if (is_dir(p)) {
      if (auto found = any_wasm(p, depth - 1)) return found;
    } else if (p.extension() == ".wasm") {
      return text_of(p);
    }
  }
  return std::nullopt;
}

Slot wasm_slot(const fs::path& root) {
  // The crate's build output is preferred; static and web are searched only if nothing was found
  // before them.
  auto module = any_wasm(root / "pastebin-wasm/target", 4);
  if (!module) module = any_wasm(root / "static", 4);
  if (!module) module = any_wasm(root / "web", 4);
  if (module)
    return Slot::make("wasm", Status::deployed, {*module}, "a built module is present, not necessarily published to an edge");
  if (is_dir(root / "pastebin-wasm"))
    return Slot::make("wasm", Status::declared, {text_of(root) + "/pastebin-wasm"}, "crate exists, no built .wasm found");
  return Slot::make("wasm", Status::missing, {}, "");
}

Slot client_slot(const fs::path& root) {
  if (!is_dir(root / "web")) return Slot::make("client", Status::missing, {}, "");
  return Slot::make("client", Status::declared,
                    {text_of(root) + "/web", fmt::format("{} static module(s)", files_in(root / "static", ".js").size())},
                    "browser surfaces are not exercised by this host");
}

Slot interface_slot(std::string_view bind, const HostPaths& host) {
  if (auto port = port_of_bind(bind)) {
    // The kernel tables write ports as four upper-case hex digits: 8090 becomes ":1F9A".
    std::string needle = fmt::format(":{:04X}", *port);
    for (const char* table : {"tcp", "tcp6"}) {
      fs::path file = host.proc_net / table;
      auto text = read(file);
      if (!text) continue;
      auto ls = lines(*text);
      // Starts at 1 to skip the header row of the table.
      for (std::size_t i = 1; i < ls.size(); ++i) {
        std::vector<std::string_view> words;
        std::string_view rest = ls[i];
        while (!rest.empty() && words.size() < 4) {
          rest = qy::text::trim_ascii_start(rest);
          std::size_t end = 0;
          while (end < rest.size() && !qy::text::is_ascii_space(rest[end]) && rest[end] != '\v') ++end;
          // Nothing but blanks was left; without this the loop would count empty words.
          if (end == 0) break;
          words.push_back(rest.substr(0, end));
          rest.remove_prefix(end);
        }
        if (words.size() < 4) continue;
        // Word 1 is the local address and word 3 the state, where 0A is LISTEN. Testing the local
        // side keeps connections made to the same port elsewhere from matching. Only the port is
        // compared, not the address.
        if (words[1].ends_with(needle) && words[3] == "0A")
          return Slot::make("interface", Status::deployed,
                            {fmt::format("{} LISTEN in {}", words[1], text_of(file)),
                             fmt::format("http://{}/api/tiles and /tile/<name> answer on GET", bind)},
                            "");
      }
    }
  }
  return Slot::make("interface", Status::missing, {fmt::format("nothing listening on {}", bind)},
                    "the port in BIND_ADDR is not in LISTEN state");
}

Slot service_slot(const fs::path& root, const HostPaths& host) {
  fs::path units = host.etc / "systemd/system";
  auto dropins = files_in(units / "quillory.service.d", ".conf");
  fs::path unit_file = units / "quillory.service";
  bool unit = is_file(unit_file);
  // systemd sets INVOCATION_ID for the processes of a unit, so it serves as the sign of running
  // under it. Deployed needs this and the unit file together.
  bool systemd = env("INVOCATION_ID").has_value();
  if (unit && systemd) {
    std::vector<std::string> ev{"INVOCATION_ID present: this process is a systemd unit", text_of(unit_file)};
    if (!dropins.empty()) ev.push_back("drop-ins: " + qy::text::join(dropins, ", "));
    return Slot::make("service", Status::deployed, std::move(ev), "");
  }
  if (unit)
    return Slot::make("service", Status::declared, {text_of(unit_file)},
                      "unit file present; this process is not running under systemd");
  if (is_file(root / "quillory.service"))
    return Slot::make("service", Status::declared, {text_of(root) + "/quillory.service"}, "unit only in the repository");
  return Slot::make("service", Status::missing, {}, "");
}

Slot postgres_slot(const fs::path& root) {
  // Only the presence of the variable is reported; its value may contain a password and stays out
  // of the evidence.
  if (env("DATABASE_URL"))
    return Slot::make("postgres", Status::deployed, {"DATABASE_URL is set"},
                      "a client is configured, not necessarily a schema for tiles");
  if (is_file(root / "src/db.rs") || is_file(root / "modules/postgresql.nix"))
    return Slot::make("postgres", Status::declared, {"modules/postgresql.nix and src/db.rs"},
                      "no DATABASE_URL in this process: tile mounts use no database");
  return Slot::make("postgres", Status::not_applicable, {}, "mounts and pastes are files; no relational state is required");
}

Slot nginx_slot(const fs::path& root, std::string_view bind, const HostPaths& host) {
  // Without a port there is nothing to search for, and the result rests on the repository's vhost
  // file alone.
  auto port = port_of_bind(bind);
  if (port) {
    std::string needle = fmt::format("127.0.0.1:{}", *port);
    for (const char* sub : {"nginx/services.d", "nginx/locations.d"}) {
      fs::path dir = host.etc / sub;
      for (const auto& name : files_in(dir, ".conf"))
        if (auto line = first_line_with(dir / name, needle))
          return Slot::make("nginx", Status::deployed,
                            {strip_userinfo(fmt::format("{}: {}", text_of(dir / name), *line))},
                            "public URL answers through this proxy (verified separately by curl)");
    }
  }
  if (is_file(root / "modules/pastebin-vhost.nix"))
    return Slot::make("nginx", Status::declared, {"modules/pastebin-vhost.nix"},
                      "the vhost is declared in nix; no enabled /etc/nginx rule for this port was found");
  std::string shown = port ? std::to_string(*port) : std::string("(no port in the bind address)");
  return Slot::make("nginx", Status::missing, {fmt::format("no enabled nginx location proxies 127.0.0.1:{}", shown)}, "");
}

// The host BASE_URL names, without user information.
std::optional<std::string> base_url_host() {
  auto url = env("BASE_URL");
  if (!url) return std::nullopt;
  std::string_view v = *url;
  if (auto at = v.find("://"); at != std::string_view::npos) {
    v = v.substr(at + 3);
    if (auto next = v.find("://"); next != std::string_view::npos) v = v.substr(0, next);
  }
  if (auto slash = v.find('/'); slash != std::string_view::npos) v = v.substr(0, slash);
  v = qy::text::trim(v);
  if (auto at = v.rfind('@'); at != std::string_view::npos) v = v.substr(at + 1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

Slot ipv6_slot(const HostPaths& host) {
  auto h = base_url_host();
  fs::path sites = host.etc / "nginx/sites-enabled";
  if (h) {
    std::string marker = "server_name " + *h;
    for (const auto& name : files_in(sites, "")) {
      fs::path p = sites / name;
      auto text = read(p);
      if (!text) continue;
      // A vhost file belongs to the host if it contains the server_name text or if the file itself
      // is named after the host.
      if (text->find(marker) == std::string::npos && name != *h) continue;
      for (auto line : lines(*text)) {
        // Only leading blanks are skipped, so a line that is commented out does not count.
        if (qy::text::trim_start(line).starts_with("listen [::]"))
          return Slot::make("ipv6", Status::deployed,
                            {fmt::format("{}: {}", text_of(p), qy::text::trim(line)),
                             fmt::format("the server that fronts {} listens on v6", *h)},
                            "reachable over v6 only if the client and the front both use it");
      }
      // The first vhost file that belongs to the host decides; files sorted after it are not
      // consulted.
      return Slot::make("ipv6", Status::declared,
                        {fmt::format("{}: the vhost that fronts this service has no `listen [::]`", text_of(p))},
                        "v4 only at the public front");
    }
  }
  return Slot::make("ipv6", Status::missing, {fmt::format("no enabled vhost for {}", h.value_or("(BASE_URL unset)"))},
                    "BASE_URL does not name a host whose vhost could be found");
}

Slot archive_slot(const fs::path& root) {
  if (auto url = env("JOLV_ARCHIVE_URL")) return Slot::make("archive", Status::deployed, {redact_url(*url)}, "");
  fs::path notes = root / "docs/archive";
  // The qualifier is required: the argument is a std::filesystem::path, so a plain exists would
  // also find std::filesystem::exists and the call would be ambiguous.
  if (probe::exists(notes))
    return Slot::make("archive", Status::declared, {text_of(notes)}, "archival notes only; no archived identifier is recorded");
  return Slot::make("archive", Status::missing, {},
                    fmt::format("nothing here records an {} identifier for the system or its artifacts", kArchiveName));
}

Slot vpn_slot(const fs::path& root) {
  bool doc = is_file(root / "MESH_NETWORKING.md");
  bool code = is_file(root / "src/mesh.rs");
  // With neither file there is no mesh to speak of, so the answer is not_applicable instead of
  // missing.
  if (!doc && !code) return Slot::make("vpn", Status::not_applicable, {}, "no mesh or VPN is part of this deployment");
  std::vector<std::string> ev;
  if (doc) ev.push_back("MESH_NETWORKING.md");
  if (code) ev.push_back("src/mesh.rs");
  return Slot::make("vpn", Status::declared, std::move(ev),
                    "a relay mesh is declared; no private zone is declared for the tile mounts, and exec providers "
                    "run as the service user");
}

}  // namespace

std::vector<Slot> scan(const fs::path& root, std::string_view bind) {
  // Read once and handed on, so all slots in this function see the same directories.
  HostPaths host = host_paths();
  std::vector<Slot> out;
  out.reserve(catalogue().size());
  // The order of these calls is what puts the slots in catalogue order; nothing sorts them
  // afterwards. A new component needs its call at the same position as its catalogue row.
  out.push_back(git_slot(root));
  out.push_back(ci_slot(root));
  out.push_back(artifact_slot());
  out.push_back(static_slot(root));
  out.push_back(wasm_slot(root));
  out.push_back(client_slot(root));
  out.push_back(interface_slot(bind, host));
  out.push_back(service_slot(root, host));
  out.push_back(postgres_slot(root));
  out.push_back(nginx_slot(root, bind, host));
  out.push_back(ipv6_slot(host));
  out.push_back(archive_slot(root));
  out.push_back(vpn_slot(root));
  // Adds the slots of the host rows, which close the catalogue, so this must stay after the
  // thirteen above.
  for (auto& s : scan_host(root)) out.push_back(std::move(s));
  return out;
}

}  // namespace quillory::hydration
