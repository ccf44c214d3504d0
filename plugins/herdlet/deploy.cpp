/*
 * Runs the operations that publish a project, rebuild the corpus cache or compare two binaries.
 * Each one refuses without "write":true, fills gaps in its arguments from the settings, checks
 * that the file it depends on exists, and then starts a child process. A child that could not be
 * run gives an error object, while one that ran and failed still gives a full answer with ok false
 * and its exit code.
 */
#include "lib/text/text.hpp"
#include "plugins/herdlet/herdlet.hpp"

namespace herdlet {

namespace {

using kit::q;

const char* b(bool v) { return v ? "true" : "false"; }

// The last component of a path as its components give it: trailing
// slashes and "." components ignored, none for "/", ".." or "".
std::string last_component(std::string_view p) {
  // Loops because dropping "/." can uncover more to strip: "a/b/./" becomes "a/b/.", then "a/b",
  // and the result is "b".
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(2);
      continue;
    }
    break;
  }
  std::size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // "/" leaves nothing after its slash, so it ends here as the empty string, like "..".
  if (last.empty() || last == "." || last == "..") return "";
  return std::string(last);
}

// The trimmed output when it is one JSON object and nothing else, else
// null: braces around other text would make the whole answer unreadable.
std::string object_or_null(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() != '{' || trimmed.back() != '}') return "null";
  // The brace test alone would pass `{} {}`. The cursor steps over one value and must end exactly
  // at the end of the text, so that input gives null.
  kit::JsonCursor c(trimmed);
  if (!c.skip() || c.position() != trimmed.size()) return "null";
  // Returned unquoted, because the caller splices it into its answer as a nested object.
  return std::string(trimmed);
}

// The first element of args is the script to run; the script's own options follow it.
qy::proc::Command python(std::vector<std::string> args) {
  qy::proc::Command cmd("python3", std::move(args));
  cmd.search_path = true;
  return cmd;
}

}  // namespace

// The method name is a parameter because it appears in both the refusal and the answer's operation
// field.
std::string publish_impl(std::string_view method, std::string_view args, std::string_view config) {
  Json a = Json::parse(args);
  if (!flag(a, "write"))
    return kit::json_error(std::string(method) +
                           " publishes a Worker (and may upload assets/migrations); repeat with \"write\":true if that "
                           "is what you mean");
  Settings s = Settings::of(config);
  std::string cwd;
  // An explicit cwd wins over project, which is taken relative to the repo; with neither, the repo
  // itself is used.
  if (auto c = text(a, "cwd")) {
    cwd = *c;
  } else if (auto project = text(a, "project")) {
    cwd = kit::join_path(s.repo, *project);
  } else {
    cwd = s.repo;
  }
  // The child is given the value as written, together with cwd, while the joined path serves the
  // existence check and the answer. For cwd "/r/p" and config "w.toml", "/r/p/w.toml" is checked
  // and "w.toml" is passed.
  std::string value = text(a, "config").value_or(s.config);
  std::string config_path = kit::join_path(cwd, value);
  if (!kit::is_regular_file(config_path))
    return kit::json_error("no wrangler config at " + config_path + " (pass cwd/config or project/config relative to " +
                           s.repo + ")");
  std::vector<std::string> argv = {"deploy", "--config", value};
  // The caller's extra arguments keep their order and come after the config option.
  for (auto& extra : a.get_strings("args")) argv.push_back(std::move(extra));
  // The flag is inverted: leaving out no_sops passes true as the last argument.
  auto ran = run_binary(config, cwd, argv, !flag(a, "no_sops"));
  if (!ran) return kit::json_error(ran.error());
  return std::string(R"({"ok":)") + b(ran->exit == 0) + R"(,"operation":)" + q(method) + R"(,"project":)" +
         q(last_component(cwd)) + R"(,"config":)" + q(value) + R"(,"config_path":)" + q(config_path) +
         R"(,"cwd":)" + q(cwd) + R"(,"ran":)" + ran_json(*ran) + "}";
}

// Hands the rebuild to a Python script and reports what it printed; nothing in the corpus is
// written by this function itself.
std::string json_refresh(std::string_view args, std::string_view config) {
  Json a = Json::parse(args);
  if (!flag(a, "write"))
    return kit::json_error(
        "wrangler_refresh rewrites the corpus cache from the GitHub API; repeat with \"write\":true if that is what "
        "you mean");
  Settings s = Settings::of(config);
  if (!kit::is_regular_file(s.refresh_script)) return kit::json_error("refresh script missing: " + s.refresh_script);
  std::vector<std::string> argv = {s.refresh_script, "--out", s.corpus};
  if (flag(a, "no_branches")) argv.push_back("--skip-branches");
  if (flag(a, "no_tags")) argv.push_back("--no-tags");
  // Passed on only when given, so that otherwise the script's own default applies.
  if (auto workers = count(a, "workers")) {
    argv.push_back("--workers");
    argv.push_back(std::to_string(*workers));
  }
  auto ran = run_command(python(std::move(argv)), kit::deadline_for(kit::Wait::build, config));
  if (!ran) return kit::json_error(ran.error());
  // A view into ran->out, so ran must outlive it. The text is used twice below: as a nested object
  // when it parses as one, and in any case as the quoted stdout, so unparsable output is still
  // visible.
  std::string_view out = qy::text::trim(ran->out);
  return std::string(R"({"ok":)") + b(ran->exit == 0) + R"(,"operation":"wrangler_refresh","result":)" +
         object_or_null(out) + R"(,"ran":{"exit":)" + std::to_string(ran->exit) + R"(,"ms":)" + kit::decimal(ran->ms) +
         R"(,"stdout":)" + q(out) + R"(,"stderr":)" + q(kit::tail(ran->err, 20)) + "}}";
}

// Runs the comparison script on a new and an old binary with the same fixture, and passes its
// printed summary through.
std::string json_compare(std::string_view args, std::string_view config) {
  Json a = Json::parse(args);
  if (!flag(a, "write"))
    return kit::json_error(
        "wrangler_compare writes vantre/log capture artifacts; repeat with \"write\":true if that is what you mean");
  Settings s = Settings::of(config);
  if (!kit::is_regular_file(s.compare_script)) return kit::json_error("compare script missing: " + s.compare_script);
  // The binaries and the fixture can be replaced by arguments, but the probewatch path comes from
  // the settings alone. Each option and its value are separate elements, so spaces in a path need
  // no quoting.
  std::vector<std::string> argv = {s.compare_script,
                                   "--new-binary",
                                   text(a, "new_binary").value_or(s.binary),
                                   "--old-binary",
                                   text(a, "old_binary").value_or(s.old_binary),
                                   "--fixture",
                                   text(a, "fixture").value_or(s.fixture),
                                   "--probewatch",
                                   s.probewatch};
  // The three options from here on are left off the command line when the caller does not give
  // them.
  if (auto runs = count(a, "runs")) {
    argv.push_back("--runs");
    argv.push_back(std::to_string(*runs));
  }
  if (auto hold = count(a, "hold_ms")) {
    argv.push_back("--hold-ms");
    argv.push_back(std::to_string(*hold));
  }
  if (auto out_dir = text(a, "out_dir")) {
    argv.push_back("--out-dir");
    argv.push_back(*out_dir);
  }
  auto ran = run_command(python(std::move(argv)), kit::deadline_for(kit::Wait::build, config));
  if (!ran) return kit::json_error(ran.error());
  // Unlike the refresh answer, this one has no stdout field: output that is not a single JSON
  // object shows up as a null summary, leaving the exit code and stderr to explain it.
  return std::string(R"({"ok":)") + b(ran->exit == 0) + R"(,"operation":"wrangler_compare","exit":)" +
         std::to_string(ran->exit) + R"(,"ms":)" + kit::decimal(ran->ms) + R"(,"summary":)" +
         object_or_null(qy::text::trim(ran->out)) + R"(,"stderr":)" + q(kit::tail(ran->err, 20)) + "}";
}

}  // namespace herdlet
