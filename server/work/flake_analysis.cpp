#include "server/work/flake_analysis.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/core.h>
#include <re2/re2.h>

#include "lib/json/record.hpp"
#include "lib/text/text.hpp"

namespace fs = std::filesystem;
namespace j = qy::json;

namespace quillory::nix_skill {

const j::Record<FlakeInput>& flake_input_record() {
  static const j::Record<FlakeInput> r{"FlakeInput",
                                       {
                                           j::required("name", &FlakeInput::name),
                                           j::optional("url", &FlakeInput::url),
                                           j::required("follows", &FlakeInput::follows),
                                           j::required("is_flake", &FlakeInput::is_flake),
                                           j::required("is_path", &FlakeInput::is_path),
                                           j::required("is_git", &FlakeInput::is_git),
                                       }};
  return r;
}

const j::Record<FlakeAnalysis>& flake_analysis_record() {
  static const j::Record<FlakeAnalysis> r{
      "FlakeAnalysis",
      {
          j::required("path", &FlakeAnalysis::path),
          j::optional("description", &FlakeAnalysis::description),
          j::required("inputs", &FlakeAnalysis::inputs, flake_input_record()),
          j::required("packages", &FlakeAnalysis::packages),
          j::required("dev_shells", &FlakeAnalysis::dev_shells),
          j::required("apps", &FlakeAnalysis::apps),
          j::required("system_configs", &FlakeAnalysis::system_configs),
          j::optional("nixpkgs_url", &FlakeAnalysis::nixpkgs_url),
          j::required("has_tests", &FlakeAnalysis::has_tests),
          j::required("has_checks", &FlakeAnalysis::has_checks),
          j::required("has_formatter", &FlakeAnalysis::has_formatter),
          j::required("warnings", &FlakeAnalysis::warnings),
      }};
  return r;
}

std::string write_flake_analysis(const FlakeAnalysis& a) { return flake_analysis_record().write(a); }

namespace {

// The patterns, compiled once: matching with a shared RE2 is thread-safe.
struct Patterns {
  RE2 description{R"re(description\s*=\s*"([^"]*))re"};
  RE2 block_opener{R"re((?m)^\s+([a-zA-Z0-9_-]+)\s*=\s*\{)re"};
  RE2 url{R"re(\burl\s*=\s*"([^"]+)")re"};
  RE2 follows{R"re(\bfollows\s*=\s*"([^"]+)")re"};
  RE2 package_value{
      R"re((?m)^\s+(\w+)\s*=\s*(pkgs\.[a-zA-Z.]+|self\.packages|nixpkgs\.legacyPackages|pkgs\.callPackage|pkgs\.buildRustPackage|pkgs\.stdenv\.mkDerivation|pkgs\.writeShellScriptBin|pkgs\.rustPlatform\.buildRustPackage))re"};
  RE2 package_set{R"re((?ms)packages\s*=\s*\{([^}]+)\})re"};
  RE2 assigned_name{R"re((?m)^\s+(\w+(?:-\w+)*)\s*=)re"};
  RE2 shell{R"re((?m)^\s+(\w+(?:-\w+)*)\s*=\s*pkgs\.mkShell)re"};
  RE2 set_opener{R"re((?m)^\s+(\w+(?:-\w+)*)\s*=\s*\{)re"};
  RE2 system_config{R"re((?m)^\s+(\w+(?:-\w+)*)\s*=\s*system-manager\.lib\.makeSystemConfig)re"};
  RE2 checks{"(?m)^\\s+" + RE2::QuoteMeta("checks") + "\\s*=\\s*true"};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns;
  return *p;
}

struct Hit {
  std::size_t begin;
  std::size_t end;
  std::string_view group;  // capture 1 (empty when the pattern has none)
};

// Every non-overlapping match, left to right.
std::vector<Hit> all_matches(const RE2& re, std::string_view text) {
  std::vector<Hit> out;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m[2];
  const int n = re.NumberOfCapturingGroups() >= 1 ? 2 : 1;
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, m, n)) {
    const std::size_t b = static_cast<std::size_t>(m[0].data() - text.data());
    const std::size_t e = b + m[0].size();
    std::string_view g = n == 2 && m[1].data() ? std::string_view(m[1].data(), m[1].size()) : std::string_view{};
    out.push_back({b, e, g});
    pos = e > b ? e : e + 1;
  }
  return out;
}

std::optional<std::string_view> first_group(const RE2& re, std::string_view text) {
  re2::StringPiece m[2];
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m, 2)) return std::nullopt;
  return std::string_view(m[1].data() ? m[1].data() : text.data(), m[1].size());
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool listed(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& s : list)
    if (s == name) return true;
  return false;
}

// The blocks of one text. The block of a name runs from the first line
// that opens it ("  name = {", the leading blank lines included) through
// the brace that closes that opening one. Each such line is also a match
// of the block-opener pattern with the same name at the same place (the
// opener's names hold no white space, "=" or brace), so one pass of that
// pattern and one pass of brace matching give every block: the analysis
// stays linear however many inputs a file has.
class Blocks {
 public:
  explicit Blocks(std::string_view text) : text_(text) {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{') {
        open.push_back(i);
      } else if (text[i] == '}' && !open.empty()) {
        close_[open.back()] = i;
        open.pop_back();
      }
    }
    openers_ = all_matches(patterns().block_opener, text);
    for (const auto& h : openers_) first_.emplace(std::string(h.group), h);
  }

  const std::vector<Hit>& openers() const { return openers_; }

  std::optional<std::string_view> of(std::string_view name) const {
    auto it = first_.find(std::string(name));
    if (it == first_.end()) return std::nullopt;
    auto c = close_.find(it->second.end - 1);  // the opener ends with its "{"
    if (c == close_.end()) return std::nullopt;
    return text_.substr(it->second.begin, c->second + 1 - it->second.begin);
  }

 private:
  std::string_view text_;
  std::map<std::size_t, std::size_t> close_;
  std::vector<Hit> openers_;
  std::map<std::string, Hit> first_;
};

struct InputFacts {
  std::optional<std::string> url;
  std::vector<std::string> follows;
  bool is_flake = true;
};

InputFacts facts_of(std::string_view block) {
  const auto& p = patterns();
  InputFacts f;
  if (auto u = first_group(p.url, block)) f.url = std::string(*u);
  for (const auto& h : all_matches(p.follows, block)) f.follows.emplace_back(h.group);
  f.is_flake = !(contains(block, "flake = false") || contains(block, "flake=false"));
  return f;
}

}  // namespace

std::expected<FlakeAnalysis, std::string> analyze_text(std::string_view path, std::string_view text) {
  const std::string_view trimmed = qy::text::trim(text);
  if (!trimmed.starts_with("{") || !contains(text, "inputs"))
    return std::unexpected(std::string("Not a valid flake.nix (missing 'inputs' attribute)"));
  const auto& p = patterns();
  FlakeAnalysis a;
  a.path = std::string(path);

  if (auto d = first_group(p.description, text)) a.description = std::string(*d);

  const Blocks blocks(text);
  std::map<std::string, std::optional<InputFacts>, std::less<>> seen;
  for (const auto& h : blocks.openers()) {
    if (h.group == "self") continue;
    FlakeInput in;
    in.name = std::string(h.group);
    auto it = seen.find(h.group);
    if (it == seen.end()) {
      std::optional<InputFacts> f;
      if (auto b = blocks.of(h.group)) f = facts_of(*b);
      it = seen.emplace(in.name, std::move(f)).first;
    }
    if (const auto& f = it->second) {
      in.url = f->url;
      in.follows = f->follows;
      in.is_flake = f->is_flake;
      if (in.url) {
        in.is_path = in.url->starts_with("path:");
        in.is_git = contains(*in.url, "git+");
      }
      if (in.name == "nixpkgs") a.nixpkgs_url = in.url;
    }
    a.inputs.push_back(std::move(in));
  }

  for (const auto& h : all_matches(p.package_value, text)) {
    if (h.group == "default" || h.group == "packages" || listed(a.packages, h.group)) continue;
    a.packages.emplace_back(h.group);
  }
  for (const auto& set : all_matches(p.package_set, text)) {
    for (const auto& h : all_matches(p.assigned_name, set.group)) {
      if (h.group == "inherit" || listed(a.packages, h.group)) continue;
      a.packages.emplace_back(h.group);
    }
  }

  if (contains(text, "devShells") || contains(text, "mkShell")) {
    for (const auto& h : all_matches(p.shell, text)) a.dev_shells.emplace_back(h.group);
    if (a.dev_shells.empty()) a.dev_shells.emplace_back("default");
  }

  if (contains(text, "apps")) {
    if (auto b = blocks.of("apps")) {
      bool first = true;
      for (const auto& h : all_matches(p.set_opener, *b)) {
        if (first) {
          first = false;
          continue;
        }
        if (h.group == "program" || h.group == "type" || listed(a.apps, h.group)) continue;
        a.apps.emplace_back(h.group);
      }
    }
  }

  if (contains(text, "systemConfigs"))
    for (const auto& h : all_matches(p.system_config, text)) a.system_configs.emplace_back(h.group);

  a.has_tests = contains(text, "doCheck") || contains(text, "checkPhase");
  a.has_checks = RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), p.checks);
  a.has_formatter = contains(text, "formatter") || contains(text, "treefmt") || contains(text, "nixpkgs-fmt");

  if (a.nixpkgs_url) {
    if (contains(*a.nixpkgs_url, "file://"))
      a.warnings.emplace_back("nixpkgs uses local mirror — ✓");
    else
      a.warnings.push_back("nixpkgs URL points to remote: " + *a.nixpkgs_url +
                           " — consider mirroring locally for purity");
  }
  if (contains(text, "cargoLock"))
    a.warnings.emplace_back("Uses cargoLock.lockFile — build will fetch from crates.io (impure)");
  else if (contains(text, "cargoVendorDir"))
    a.warnings.emplace_back("Uses cargoVendorDir — pure local build ✓");
  return a;
}

std::string home_dir() {
  if (const char* h = std::getenv("HOME")) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string path_too_long() { return fmt::format("path longer than {} bytes", kMaxPathBytes); }

std::optional<std::string> expand_home(std::string_view text) {
  if (text.size() > kMaxPathBytes) return std::nullopt;
  const std::string home = home_dir();
  const std::size_t tildes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '~'));
  if (text.size() - tildes + tildes * home.size() > kMaxPathBytes) return std::nullopt;
  std::string out;
  out.reserve(text.size() - tildes + tildes * home.size());
  for (char c : text) {
    if (c == '~') out += home;
    else out += c;
  }
  return out;
}

std::vector<fs::path> flake_roots() {
  std::string list(kDefaultDirectory);
  if (const char* v = std::getenv("NIX_SKILL_ROOTS"); v && !qy::text::trim_ascii(v).empty()) list = v;
  std::vector<fs::path> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string_view piece = qy::text::trim_ascii(std::string_view(list).substr(start, end - start));
    if (!piece.empty()) {
      std::error_code ec;
      auto expanded = expand_home(piece);
      if (!expanded) {
        start = end + 1;
        continue;
      }
      fs::path root = fs::weakly_canonical(fs::absolute(*expanded, ec), ec);
      if (!ec && !root.empty()) out.push_back(std::move(root));
    }
    start = end + 1;
  }
  return out;
}

bool inside_roots(const fs::path& canonical, const std::vector<fs::path>& roots) {
  for (const auto& r : roots) {
    auto ri = r.begin();
    auto ci = canonical.begin();
    for (; ri != r.end() && ci != canonical.end(); ++ri, ++ci) {
      if (ri->empty()) break;  // the empty last part of "a/b/"
      if (*ri != *ci) break;
    }
    if (ri == r.end() || ri->empty()) return true;
  }
  return false;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The canonical form of a path, resolved as far as it exists.
std::optional<fs::path> resolve(std::string_view path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) return std::nullopt;
  fs::path c = fs::weakly_canonical(abs, ec);
  if (ec) return std::nullopt;
  return c;
}

std::expected<std::string, std::string> read_flake(const fs::path& canonical) {
  Fd f{::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(qy::text::last_os_error());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(qy::text::last_os_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(qy::text::os_error_text(EISDIR));
  // A FIFO or device would hold the handler; only regular files are read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFlakeBytes)
    return std::unexpected("file is larger than " + std::to_string(kMaxFlakeBytes) + " bytes");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(qy::text::last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file grew after the size check.
    if (out.size() > kMaxFlakeBytes)
      return std::unexpected("file is larger than " + std::to_string(kMaxFlakeBytes) + " bytes");
  }
  if (!qy::text::is_valid_utf8(out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

}  // namespace

std::expected<FlakeAnalysis, std::string> analyze_flake(std::string_view path) {
  if (path.size() > kMaxPathBytes) return std::unexpected("Cannot read the path: " + path_too_long());
  const std::string shown = qy::text::utf8_lossy(path);
  auto fail = [&](const std::string& why) { return std::unexpected("Cannot read " + shown + ": " + why); };
  auto canonical = resolve(path);
  if (!canonical || !inside_roots(*canonical, flake_roots())) return fail("path outside the allowed roots");
  auto text = read_flake(*canonical);
  if (!text) return fail(text.error());
  auto a = analyze_text(path, *text);
  if (!a) return a;
  // A canonical file path always has a parent; the check stays quiet only
  // when a lock file is really there.
  std::error_code ec;
  const fs::path lock = canonical->parent_path() / "flake.lock";
  if (!fs::exists(lock, ec)) a->warnings.emplace_back("No flake.lock found — dependencies may drift");
  return a;
}

std::vector<FlakeAnalysis> analyze_flakes(const std::vector<std::string>& paths) {
  std::vector<FlakeAnalysis> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto a = analyze_flake(p);
    if (a) {
      out.push_back(std::move(*a));
      continue;
    }
    FlakeAnalysis failed;
    failed.path = p;
    failed.description = "ERROR: " + a.error();
    out.push_back(std::move(failed));
  }
  return out;
}

std::int64_t effective_depth(std::optional<std::int64_t> requested) {
  if (!requested || *requested < 0 || *requested > kMaxDepth) return kMaxDepth;
  return *requested;
}

std::expected<std::vector<std::string>, std::string> find_flake_paths(std::string_view directory,
                                                                      std::int64_t max_depth,
                                                                      std::size_t max_entries) {
  if (directory.size() > kMaxPathBytes) return std::unexpected("Cannot walk the path: " + path_too_long());
  const auto roots = flake_roots();
  const std::string start(directory);
  auto start_canonical = resolve(start);
  if (!start_canonical || !inside_roots(*start_canonical, roots))
    return std::unexpected("Cannot walk " + qy::text::utf8_lossy(start) + ": path outside the allowed roots");
  max_depth = effective_depth(max_depth);

  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st {};
  if (::stat(start.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});

  std::vector<std::string> found;
  std::vector<std::pair<std::string, std::int64_t>> stack{{start, 0}};
  std::size_t entries = 0;
  while (!stack.empty() && entries < max_entries) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > max_entries) break;
      const std::string entry = (fs::path(dir) / std::string(name)).string();
      if (::stat(entry.c_str(), &st) != 0) continue;
      const bool is_dir = S_ISDIR(st.st_mode);
      const bool is_flake = S_ISREG(st.st_mode) && name == "flake.nix";
      if (!is_dir && !is_flake) continue;
      // Links are followed only while they stay inside a root.
      auto c = resolve(entry);
      if (!c || !inside_roots(*c, roots)) continue;
      if (is_dir) {
        if (depth < max_depth && visited.insert({st.st_dev, st.st_ino}).second) stack.emplace_back(entry, depth + 1);
      } else {
        found.push_back(qy::text::utf8_lossy(entry));
      }
    }
    ::closedir(d);
  }
  return found;
}

}  // namespace quillory::nix_skill
