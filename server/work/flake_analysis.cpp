/*
 * Finds flake.nix files below the allowed roots and summarises each without evaluating Nix. Path
 * handling resolves a path, checks it against the roots and reads a bounded regular file; the text
 * then goes to an analysis that works on the string alone. That analysis mixes two methods: a
 * small scanner reads the inputs as real bindings, while packages, shells, apps and flags come
 * from regular expressions and word searches. Many intermediate results are views into the file's
 * text, which has to outlive them. The compiled patterns and the record descriptions are shared,
 * built on first use and constant afterwards.
 */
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

// Built on the first call and shared by later ones; C++ makes the initialisation of a local static
// thread-safe. The record of the whole analysis refers to this one for its list of inputs.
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
  // The capture stops at the next double quote, so the description is the text between the first
  // pair of quotes after "description =".
  RE2 description{R"re(description\s*=\s*"([^"]*))re"};
  // White space is required before the name, and since \s also matches newlines, a match can begin
  // on a blank line above it. The match ends exactly on the opening brace, which the block lookup
  // relies on.
  RE2 block_opener{R"re((?m)^\s+([a-zA-Z0-9_-]+)\s*=\s*\{)re"};
  RE2 package_value{
      R"re((?m)^\s+(\w+)\s*=\s*(pkgs\.[a-zA-Z.]+|self\.packages|nixpkgs\.legacyPackages|pkgs\.callPackage|pkgs\.buildRustPackage|pkgs\.stdenv\.mkDerivation|pkgs\.writeShellScriptBin|pkgs\.rustPlatform\.buildRustPackage))re"};
  // The body stops at the first closing brace, because the class [^}] cannot cross one.
  RE2 package_set{R"re((?ms)packages(?:\.[a-zA-Z0-9_-]+)?\s*=\s*\{([^}]+)\})re"};
  // packages.<system>.<name> = …: the name given, "default" included.
  RE2 package_dotted{R"re((?m)^\s*packages\.[a-zA-Z0-9_-]+\.([a-zA-Z0-9_-]+)\s*=)re"};
  // Words may be joined by single hyphens, so "my-tool" is captured whole.
  RE2 assigned_name{R"re((?m)^\s+(\w+(?:-\w+)*)\s*=)re"};
  RE2 shell{R"re((?m)^\s+(\w+(?:-\w+)*)\s*=\s*pkgs\.mkShell)re"};
  RE2 set_opener{R"re((?m)^\s+(\w+(?:-\w+)*)\s*=\s*\{)re"};
  RE2 system_config{R"re((?m)^\s+(\w+(?:-\w+)*)\s*=\s*system-manager\.lib\.makeSystemConfig)re"};
  RE2 checks{"(?m)^\\s+" + RE2::QuoteMeta("checks") + "\\s*=\\s*true"};
};

const Patterns& patterns() {
  // Allocated once and not deleted, so references stay valid even while other statics are
  // destroyed at exit.
  static const Patterns* p = new Patterns;
  return *p;
}

// Byte offsets into the searched text, the end exclusive. The group is a view into that same text
// and is valid only as long as it is.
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
  // Slot 0 is the whole match and slot 1 the first capture; the second is requested only when the
  // pattern has one.
  const int n = re.NumberOfCapturingGroups() >= 1 ? 2 : 1;
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, m, n)) {
    const std::size_t b = static_cast<std::size_t>(m[0].data() - text.data());
    const std::size_t e = b + m[0].size();
    std::string_view g = n == 2 && m[1].data() ? std::string_view(m[1].data(), m[1].size()) : std::string_view{};
    out.push_back({b, e, g});
    // An empty match moves on by one byte; otherwise the same position would match forever.
    pos = e > b ? e : e + 1;
  }
  return out;
}

std::optional<std::string_view> first_group(const RE2& re, std::string_view text) {
  re2::StringPiece m[2];
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m, 2)) return std::nullopt;
  // A group that took no part in the match has a null data pointer, so an empty view at the start
  // of the text stands in for it.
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
  // A stack pairs each closing brace with the latest one still open. In "a{b{}}" the braces at 3
  // and 4 pair first, then those at 1 and 5. A closing brace with nothing open is ignored, and an
  // opening one that is not closed gets no entry.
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
    // emplace leaves an existing key alone, so a name opened several times keeps its first opener.
    for (const auto& h : openers_) first_.emplace(std::string(h.group), h);
  }

  std::optional<std::string_view> of(std::string_view name) const {
    auto it = first_.find(std::string(name));
    if (it == first_.end()) return std::nullopt;
    auto c = close_.find(it->second.end - 1);  // the opener ends with its "{"
    // An opener without a partner has no end, so it is treated as no block at all.
    if (c == close_.end()) return std::nullopt;
    return text_.substr(it->second.begin, c->second + 1 - it->second.begin);
  }

 private:
  // Only a view: the analysed text has to outlive this object and the blocks it returns.
  std::string_view text_;
  std::map<std::size_t, std::size_t> close_;
  std::vector<Hit> openers_;
  std::map<std::string, Hit> first_;
};

// ---- the inputs: the bindings of the flake's attribute set ----------------
//
// The inputs are read as Nix bindings, not by pattern: the top set's
// `inputs = { … };` and `inputs.NAME… = …;`, and inside each input `url`,
// `flake` and every `…follows`, in the block form (`NAME = { url = …; }`)
// and the dotted one (`NAME.url = …;`) alike. Comments and strings are
// stepped over; nothing is evaluated.

bool is_ident_char(char c) {
  // Nix allows an apostrophe within an identifier, as in "foo'".
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '\'';
}

// A forward-only cursor over Nix text. Asking whether it is done, or peeking, first moves it past
// white space and comments, so a position taken after a peek is that of the next meaningful
// character.
class NixScan {
 public:
  explicit NixScan(std::string_view t) : t_(t) {}
  bool done() {
    skip_space();
    return i_ >= t_.size();
  }
  // Returns a null character at the end, so callers can compare the result without a separate
  // bounds check.
  char peek() { return done() ? '\0' : t_[i_]; }
  std::size_t pos() const { return i_; }

  void skip_space() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (c == '#') {
        const auto nl = t_.find('\n', i_);
        // A comment that is not closed runs to the end of the text, which ends the scan rather
        // than looping.
        i_ = nl == std::string_view::npos ? t_.size() : nl + 1;
      } else if (t_.substr(i_, 2) == "/*") {
        const auto end = t_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? t_.size() : end + 2;
      } else {
        break;
      }
    }
  }

  // A "…" string (escapes kept but \" and \\ read), the scan past it.
  std::string string_lit() {
    std::string out;
    // Starts on the opening quote. A backslash is dropped and the character after it taken as it
    // is, so an escaped quote does not end the literal.
    for (++i_; i_ < t_.size() && t_[i_] != '"'; ++i_) {
      if (t_[i_] == '\\' && i_ + 1 < t_.size()) ++i_;
      out += t_[i_];
    }
    if (i_ < t_.size()) ++i_;
    return out;
  }

  // An attribute path: names and "…" names joined by dots.
  std::optional<std::vector<std::string>> attrpath() {
    // The path nixpkgs."a.b".follows gives three parts, the dot within quotes staying part of its
    // name. White space and comments around the dots are accepted.
    std::vector<std::string> path;
    for (;;) {
      skip_space();
      if (i_ < t_.size() && t_[i_] == '"') {
        path.push_back(string_lit());
      } else {
        const std::size_t from = i_;
        while (i_ < t_.size() && is_ident_char(t_[i_])) ++i_;
        // No name stands here; the cursor stays on the offending character so that the caller can
        // decide how to go on.
        if (i_ == from) return std::nullopt;
        path.emplace_back(t_.substr(from, i_ - from));
      }
      skip_space();
      if (i_ >= t_.size() || t_[i_] != '.') return path;
      ++i_;
    }
  }

  // Past one value: up to the ";" that ends it, or the bracket that closes
  // the set it stands in (left unread).
  void skip_value() {
    // Counts open brackets of all three kinds together, so in "{ a = 1; };" the inner semicolon is
    // passed at depth 1 and the scan stops at the last one. Strings are skipped whole because
    // brackets and semicolons inside them mean nothing.
    int depth = 0;
    while (!done()) {
      const char c = t_[i_];
      if (c == '"') {
        string_lit();
        continue;
      }
      if (t_.substr(i_, 2) == "''") {
        // An indented string is delimited by two single quotes and often holds shell code with its
        // own braces.
        const auto end = t_.find("''", i_ + 2);
        i_ = end == std::string_view::npos ? t_.size() : end + 2;
        continue;
      }
      if (c == '{' || c == '[' || c == '(') ++depth;
      if (c == '}' || c == ']' || c == ')') {
        if (depth == 0) return;
        --depth;
      }
      if (c == ';' && depth == 0) return;
      ++i_;
    }
  }

  void skip_past_semicolon() {
    skip_value();
    // If the value ended at a closing bracket instead, that bracket is left for the caller, which
    // takes it as the end of the set.
    if (i_ < t_.size() && t_[i_] == ';') ++i_;
  }
  void step() { ++i_; }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

// The path owns its names, while the value is a view into the body that was parsed.
struct Binding {
  std::vector<std::string> path;
  std::string_view value;  // trimmed text
};

// The bindings of a set's body, up to the bracket that closes it; an
// `inherit` and what does not read as `path = value;` are passed over.
std::vector<Binding> bindings(std::string_view body) {
  std::vector<Binding> out;
  NixScan s(body);
  while (!s.done()) {
    const char c = s.peek();
    // A closing bracket at this level ends the set, so text after it is not read as bindings.
    if (c == '}' || c == ']' || c == ')') break;
    auto path = s.attrpath();
    // The peek moves to the next meaningful character before the position is used, so the "=="
    // test looks at the operator itself. A comparison is thereby not mistaken for an assignment.
    if (!path || (*path)[0] == "inherit" || s.peek() != '=' || body.substr(s.pos(), 2) == "==") {
      if (s.pos() < body.size() && !path) s.step();
      s.skip_past_semicolon();
      continue;
    }
    s.step();
    s.skip_space();
    const std::size_t from = s.pos();
    s.skip_value();
    // For "url = "x";" the value is the quoted text, quotes included, without the semicolon or
    // outer white space. Nested sets stay unparsed text until someone asks for their body.
    out.push_back({std::move(*path), qy::text::trim_ascii(body.substr(from, s.pos() - from))});
    if (s.peek() == ';') s.step();
  }
  return out;
}

// The inside of a `{ … }` value; none for another value.
std::optional<std::string_view> set_body(std::string_view value) {
  // The length test comes first because front and back are undefined on an empty view.
  if (value.size() < 2 || value.front() != '{' || value.back() != '}') return std::nullopt;
  return value.substr(1, value.size() - 2);
}

std::optional<std::string> string_value(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  NixScan s(value);
  return s.string_lit();
}

// Collects inputs in the order their names first appear. The block form and the dotted form lead
// to the same entry, so attributes spread over several bindings are merged.
class InputReader {
 public:
  std::vector<FlakeInput> inputs;

  void read_top(std::string_view text) {
    // Starts just inside the first brace; the brace that closes the top set then ends the
    // bindings.
    const auto open = text.find('{');
    if (open == std::string_view::npos) return;
    for (const auto& b : bindings(text.substr(open + 1))) {
      if (b.path[0] != "inputs") continue;
      if (b.path.size() == 1) {
        if (auto body = set_body(b.value))
          for (const auto& in : bindings(*body)) add(in.path[0], {in.path.begin() + 1, in.path.end()}, in.value);
      } else {
        // inputs.nixpkgs.url = "x" becomes the name "nixpkgs", the rest {"url"} and the value "x".
        // The block branch above splits its inner bindings the same way, one part earlier.
        add(b.path[1], {b.path.begin() + 2, b.path.end()}, b.value);
      }
    }
  }

 private:
  // The returned reference is good only until another input is added, since growing the vector may
  // move its elements.
  FlakeInput& entry(const std::string& name) {
    for (auto& in : inputs)
      if (in.name == name) return in;
    FlakeInput in;
    in.name = name;
    inputs.push_back(std::move(in));
    return inputs.back();
  }

  void add(const std::string& name, std::vector<std::string> rest, std::string_view value) {
    FlakeInput& in = entry(name);
    if (!rest.empty()) return apply(in, rest, value);
    // A value that is not a set adds no attributes, but the input itself is already listed.
    if (auto body = set_body(value))
      for (const auto& b : bindings(*body)) apply(in, b.path, b.value);
  }

  static void apply(FlakeInput& in, const std::vector<std::string>& path, std::string_view value) {
    if (path.size() == 1 && path[0] == "url") {
      // The first readable url wins and alone decides the path and git flags; later ones are
      // ignored.
      if (auto u = string_value(value); u && !in.url) {
        in.url = *u;
        in.is_path = in.url->starts_with("path:");
        in.is_git = contains(*in.url, "git+");
      }
    } else if (path.size() == 1 && path[0] == "flake") {
      // Only the literal false turns the flag off; any other expression counts as true, since
      // nothing is evaluated.
      in.is_flake = value != "false";
    } else if (path.back() == "follows") {
      if (auto f = string_value(value)) in.follows.push_back(*f);
    } else if (path[0] == "inputs") {
      // inputs.X = { follows = "…"; }
      if (auto body = set_body(value))
        for (const auto& b : bindings(*body))
          if (b.path.back() == "follows")
            if (auto f = string_value(b.value)) in.follows.push_back(*f);
    }
  }
};

}  // namespace

// Works on the text alone and touches no file; the path is merely copied into the result. The
// opening check refuses text whose first non-blank character is not a brace, as well as text that
// does not mention inputs.
std::expected<FlakeAnalysis, std::string> analyze_text(std::string_view path, std::string_view text) {
  const std::string_view trimmed = qy::text::trim(text);
  if (!trimmed.starts_with("{") || !contains(text, "inputs"))
    return std::unexpected(std::string("Not a valid flake.nix (missing 'inputs' attribute)"));
  const auto& p = patterns();
  FlakeAnalysis a;
  a.path = std::string(path);

  if (auto d = first_group(p.description, text)) a.description = std::string(*d);

  const Blocks blocks(text);
  InputReader inputs;
  inputs.read_top(text);
  a.inputs = std::move(inputs.inputs);
  // Stays unset when the input has no literal url, for example when it only follows another.
  for (const auto& in : a.inputs)
    if (in.name == "nixpkgs") a.nixpkgs_url = in.url;

  // Three passes fill one list without duplicates, so its order is that of the passes, then of the
  // text. This pass leaves out "default" and "packages", while the dotted pass below accepts
  // "default" as a name.
  for (const auto& h : all_matches(p.package_value, text)) {
    if (h.group == "default" || h.group == "packages" || listed(a.packages, h.group)) continue;
    a.packages.emplace_back(h.group);
  }
  for (const auto& h : all_matches(p.package_dotted, text))
    if (!listed(a.packages, h.group)) a.packages.emplace_back(h.group);
  for (const auto& set : all_matches(p.package_set, text)) {
    // Searches only the captured body of each package set, so assignments elsewhere are not taken
    // for packages.
    for (const auto& h : all_matches(p.assigned_name, set.group)) {
      if (h.group == "inherit" || listed(a.packages, h.group)) continue;
      a.packages.emplace_back(h.group);
    }
  }

  if (contains(text, "devShells") || contains(text, "mkShell")) {
    for (const auto& h : all_matches(p.shell, text)) a.dev_shells.emplace_back(h.group);
    // Shells are mentioned but none is bound by name to pkgs.mkShell, so one called "default" is
    // reported.
    if (a.dev_shells.empty()) a.dev_shells.emplace_back("default");
  }

  if (contains(text, "apps")) {
    if (auto b = blocks.of("apps")) {
      bool first = true;
      for (const auto& h : all_matches(p.set_opener, *b)) {
        // The block includes its own opening line, so the first match is "apps" itself and has to
        // be skipped. The names "program" and "type" are attributes of an app, not apps.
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
    // The list also carries favourable notes, marked with a tick, so a non-empty list does not by
    // itself mean trouble.
    if (contains(*a.nixpkgs_url, "file://"))
      a.warnings.emplace_back("nixpkgs uses local mirror — ✓");
    else
      a.warnings.push_back("nixpkgs URL points to remote: " + *a.nixpkgs_url +
                           " — consider mirroring locally for purity");
  }
  // When a text mentions both, cargoLock decides and the vendor note is not added.
  if (contains(text, "cargoLock"))
    a.warnings.emplace_back("Uses cargoLock.lockFile — build will fetch from crates.io (impure)");
  else if (contains(text, "cargoVendorDir"))
    a.warnings.emplace_back("Uses cargoVendorDir — pure local build ✓");
  return a;
}

// The environment comes first, even if HOME is set but empty, then the user database, then the
// root directory.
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
  // The result's size is worked out before anything is built. With home "/home/u", "~/x" needs 3 -
  // 1 + 7 = 9 bytes. Each tilde is replaced wherever it stands, so a short text with many of them
  // could otherwise grow far beyond the limit.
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
  // The bound is inclusive so that the piece after the last colon is handled too; its end is the
  // list's size, and the next start lies one past it. Empty pieces are ignored.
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
      // The weak form accepts a root that does not exist yet, resolving links in the part that
      // does.
      fs::path root = fs::weakly_canonical(fs::absolute(*expanded, ec), ec);
      if (!ec && !root.empty()) out.push_back(std::move(root));
    }
    start = end + 1;
  }
  return out;
}

// Compares whole components, so the root "/srv/nix" does not admit "/srv/nixos". The root has to
// be used up first: a path that is shorter than the root is outside it. With an empty list of
// roots nothing is inside.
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
  // The path is already canonical, so a link in its last place means that it changed since, and
  // the open fails. Opening without blocking keeps a FIFO from stalling before its type is
  // checked.
  Fd f{::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(qy::text::last_os_error());
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(qy::text::last_os_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(qy::text::os_error_text(EISDIR));
  // A FIFO or device would hold the handler; only regular files are read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Refuses by the reported size before reading anything; the loop below repeats the check on the
  // bytes really received.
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

// The root check and the read use the resolved path, while messages and the result show the path
// as it was given. A tilde is not expanded here. The root list is worked out again on each call,
// so a changed environment takes effect at once.
std::expected<FlakeAnalysis, std::string> analyze_flake(std::string_view path) {
  if (path.size() > kMaxPathBytes) return std::unexpected("Cannot read the path: " + path_too_long());
  const std::string shown = qy::text::utf8_lossy(path);
  auto fail = [&](const std::string& why) { return std::unexpected("Cannot read " + shown + ": " + why); };
  auto canonical = resolve(path);
  // A path that cannot be resolved gets the same message as one outside the roots.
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

// Gives one result per path, in the order given, so callers can match them by position. A failure
// does not stop the batch: it becomes an entry whose description starts with "ERROR: ".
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

// A missing, negative or too large request falls back to the maximum, while 0 is kept and means
// the starting directory alone.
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

  // Directories are known by device and inode, not by name, so a link back to a parent cannot make
  // the walk circle. The start is entered first for the same reason.
  std::set<std::pair<dev_t, ino_t>> visited;
  struct stat st {};
  if (::stat(start.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});

  std::vector<std::string> found;
  // Holds directories still to be read, each with its depth below the start. The last one added is
  // read first, and matches keep the order in which they are met, unsorted.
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
      // One budget covers the whole walk and counts each entry other than "." and "..", whether it
      // matches or not. When it runs out, the paths found so far are returned as a normal result.
      if (++entries > max_entries) break;
      const std::string entry = (fs::path(dir) / std::string(name)).string();
      // stat follows links, so a linked directory or flake counts as its target, and a broken link
      // is skipped.
      if (::stat(entry.c_str(), &st) != 0) continue;
      const bool is_dir = S_ISDIR(st.st_mode);
      const bool is_flake = S_ISREG(st.st_mode) && name == "flake.nix";
      if (!is_dir && !is_flake) continue;
      // Links are followed only while they stay inside a root.
      auto c = resolve(entry);
      if (!c || !inside_roots(*c, roots)) continue;
      if (is_dir) {
        // Depth is tested before the directory is marked as visited; one that is too deep on this
        // route can then still be entered by a shorter one. With a maximum of 1, the start and its
        // direct subdirectories are read.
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
