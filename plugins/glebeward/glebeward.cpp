/*
 * Lets a plugin host inspect and run a separate declarer program. The kit receives the entry
 * points through kIdentity: json_needs and json_promises describe the plugin, and method picks a
 * function by name. Both dolmark_run and dolmark_adopt start the program through run_declarer. The
 * functions return finished JSON joined from pieces of text, so strings from outside pass through
 * q, while pieces that are already JSON go in as they are. Paths are read from the config at each
 * call, and nothing is kept between calls.
 */
#include "plugins/glebeward/glebeward.hpp"

#include <sys/stat.h>

#include "lib/text/text.hpp"
#include "plugins/common/kit/needs.hpp"

namespace glebeward {

namespace {

using kit::Json;
using kit::q;

const char* b(bool v) { return v ? "true" : "false"; }

// A name in neither list is refused by dolmark_run, so a new subcommand has to be put in one of
// them, and in the help text below, before it can be used.
constexpr std::string_view kReadOnly[] = {"plan", "verify", "encode", "merge-graph", "plan-windows"};
constexpr std::string_view kWriting[] = {"emit", "apply", "adopt", "publish", "surface", "sync-graph"};

constexpr std::string_view kNameASubcommand =
    "name a subcommand: plan, verify, emit, apply, publish, adopt, surface, encode, plan-windows, merge-graph, "
    "sync-graph";
constexpr std::string_view kFamilyExample = R"({"family":"demo-stage","write":true})";

}  // namespace

// The default under the home directory applies when "repo" is absent, empty or not a string.
std::string repo(std::string_view config) {
  return kit::config_string(config, "repo", kit::join_path(kit::home_dir(), "projects/dazu"));
}

std::string binary(std::string_view config) { return kit::config_string(config, "binary", kDefaultBinary); }

// True for whatever stat can reach, a directory included, and false when the path cannot be
// searched. It does not tell whether the file can be executed.
bool examinable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A result of 0 stands for an empty file and for one that cannot be examined; dolmark_state
// reports "exists" beside it to tell them apart.
std::uint64_t size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Lets the date program format the file's modification time in UTC. The path is an argument of its
// own and no shell is involved, so spaces in it need no quoting. A failed run gives an empty
// string.
std::string modified(const std::string& path) {
  qy::proc::Command cmd("date", {"-u", "-r", path, "+%FT%TZ"});
  // The program is named without a directory, so it has to be looked up on PATH.
  cmd.search_path = true;
  // The empty config keeps the default probe deadline, whatever child_timeout_secs the plugin's
  // own config holds.
  auto ran = kit::run_child(cmd, kit::deadline_for(kit::Wait::probe, "{}"));
  if (!ran || ran->exit != 0) return {};
  return std::string(qy::text::trim(ran->out));
}

// The match is exact, so other spelling or case gives unknown, which callers must treat as a
// refusal.
Class subcommand_class(std::string_view name) {
  for (auto n : kReadOnly)
    if (n == name) return Class::read_only;
  for (auto n : kWriting)
    if (n == name) return Class::writing;
  return Class::unknown;
}

// An error means that the program was absent or could not be run. A non-zero exit or a time-out
// still comes back as a value, so callers have to look at exit themselves.
kit::Result<kit::Ran> run_declarer(std::string_view config, std::string_view subcommand,
                                   const std::vector<std::string>& args) {
  std::string bin = binary(config);
  // Checked before the start so that the user gets advice on building and not just a bare system
  // error.
  if (!examinable(bin))
    return std::unexpected(bin +
                           " is not built — build there with deploy/bin/dolmark (or the declare flake), then reload "
                           "the plugin");
  // The subcommand comes first and the arguments follow as separate elements, so no shell splits
  // or expands them.
  std::vector<std::string> argv{std::string(subcommand)};
  argv.insert(argv.end(), args.begin(), args.end());
  qy::proc::Command cmd(bin, std::move(argv));
  // Relative paths among the arguments resolve against the repository, not against the host's
  // working directory.
  cmd.cwd = repo(config);
  auto ran = kit::run_child(cmd, kit::deadline_for(kit::Wait::build, config));
  if (!ran) return std::unexpected(bin + ": " + ran.error());
  return ran;
}

namespace {
// Keeps the last 40 lines of stdout and the last 20 of stderr, which bounds the number of lines in
// an answer.
std::string ran_json(const kit::Ran& r) { return r.json(40, 20); }
}  // namespace

// Parses the arguments, classifies the subcommand and then runs it; a refusal returns before a
// child is started. Unparseable arguments act like a missing subcommand, since lookups on an error
// value find nothing.
std::string dolmark_run(std::string_view args, std::string_view config) {
  Json a = Json::parse(args);
  auto sub = a.get_str("subcommand");
  if (!sub || sub->empty()) return kit::json_error(kNameASubcommand);
  Class c = subcommand_class(*sub);
  if (c == Class::unknown) return kit::json_error("'" + *sub + "' is not a declarer subcommand this plugin will run");
  // Only the JSON value true unlocks a writing run; it is not passed on.
  if (c == Class::writing && !a.get("write").is_true())
    return kit::json_error("'" + *sub + "' writes the repository's declaration; repeat with \"write\":true if that is "
                           "what you mean");
  std::vector<std::string> passed;
  Json list = a.get("args");
  // Entries that are not strings are dropped without an error, and an "args" that is not an array
  // counts as empty. For ["a",1,"b"] the program gets a and b, and the answer's "args" lists just
  // those two.
  if (list.kind() == Json::Kind::Array)
    for (const auto& v : list.items())
      if (v.kind() == Json::Kind::Str) passed.push_back(v.text());
  auto ran = run_declarer(config, *sub, passed);
  if (!ran) return kit::json_error(ran.error());
  std::string quoted;
  for (std::size_t i = 0; i < passed.size(); ++i) quoted += (i ? "," : "") + q(passed[i]);
  // The answer's "ok" follows the exit code, so a run that timed out with exit -1 gives false but
  // still shows its output under "ran".
  return std::string(R"({"ok":)") + b(ran->exit == 0) + R"(,"subcommand":)" + q(*sub) + R"(,"args":[)" + quoted +
         R"(],"ran":)" + ran_json(*ran) + "}";
}

// Runs up to two steps: adopt, and then emit when writing was asked for and adopt succeeded. The
// answer holds both results, with "emit" left null when the second step did not run.
std::string dolmark_adopt(std::string_view args, std::string_view config) {
  Json a = Json::parse(args);
  auto family = a.get_str("family");
  if (!family || family->empty()) return kit::json_error("name a family: " + std::string(kFamilyExample));
  // A family the declarer could read as one of its own flags ("--write")
  // would get past the write rule.
  if (family->front() == '-')
    return kit::json_error("a family may not begin with '-': " + std::string(kFamilyExample));
  // Another value, such as the string "true", counts as no: adopt then runs without --write and
  // emit is not started.
  bool write = a.get("write").is_true();
  std::vector<std::string> argv{"--cf-family", *family, "--spec", kit::join_path(repo(config), "declare/spec.json")};
  if (write) argv.push_back("--write");
  auto adopt = run_declarer(config, "adopt", argv);
  if (!adopt) return kit::json_error(adopt.error());
  bool ok = adopt->exit == 0;
  std::string emit = "null";
  if (write && adopt->exit == 0) {
    auto e = run_declarer(config, "emit", {});
    if (e) {
      emit = ran_json(*e);
      // From here emit decides the outcome. If adopt exits with 0 and emit with 2, "ok" is false
      // even though adopt went through.
      ok = e->exit == 0;
    } else {
      // Here emit gave no run to show, so its place in the answer holds an object with the error
      // text instead.
      emit = R"({"error":)" + q(e.error()) + "}";
      ok = false;
    }
  }
  return std::string(R"({"ok":)") + b(ok) + R"(,"family":)" + q(*family) + R"(,"wrote":)" + b(write) +
         R"(,"adopt":)" + ran_json(*adopt) + R"(,"emit":)" + emit + "}";
}

// The answer's "ok" says whether the binary exists and does not depend on the measurement. Without
// a binary the answer still has its full shape, with "bytes" 0 and "modified" empty.
std::string dolmark_state(std::string_view config) {
  std::string bin = binary(config);
  bool exists = examinable(bin);
  return std::string(R"({"ok":)") + b(exists) + R"(,"plugin":{"name":"dolmark","version":"0.1.0"},"repo":)" +
         q(repo(config)) + R"(,"binary":{"path":)" + q(bin) + R"(,"exists":)" + b(exists) + R"(,"bytes":)" +
         std::to_string(size(bin)) + R"(,"modified":)" + q(modified(bin)) + R"(},"measured":)" +
         summary_json(summarize(config)) + "}";
}

// These checks ask for a regular file or a directory, which is stricter than examinable: a
// directory at the binary's path exists there but does not meet the need here. For the binary and
// the two declaration files, the evidence of an unmet need says how to create them.
std::string json_needs(std::string_view config) {
  std::string bin = binary(config), r = repo(config);
  std::string declaration = kit::join_path(r, "declaration/declaration.json");
  std::string stack = kit::join_path(r, "declaration/stack.tf.json");
  bool has_bin = kit::is_regular_file(bin), has_repo = kit::is_directory(r);
  bool has_decl = kit::is_regular_file(declaration), has_stack = kit::is_regular_file(stack);
  return kit::needs_answer(
      "dolmark",
      {kit::predicate_need("binary.present", bin, has_bin,
                           has_bin ? "kestro binary exists" : "build with deploy/bin/dolmark build"),
       kit::predicate_need("repo.present", r, has_repo,
                           has_repo ? "repository directory exists" : "configured repo is absent"),
       kit::predicate_need("file.present", declaration, has_decl,
                           has_decl ? "declaration snapshot exists" : "run dolmark_run emit to write declaration.json"),
       kit::predicate_need("file.present", stack, has_stack,
                           has_stack ? "stack emission exists" : "run dolmark_run emit to write stack.tf.json")});
}

// The last argument tells whether the promise needs a write, which is true for adopt alone. The
// plan and verify promises both name dolmark_run, because the subcommand is chosen in its
// arguments.
std::string json_promises() {
  return kit::promises_answer(
      "dolmark", {kit::predicate_promise("dolmark.declaration.measure", "dolmark", "dolmark_state", false),
                  kit::predicate_promise("dolmark.declaration.tile", "dolmark", "dolmark_tile", false),
                  kit::predicate_promise("dolmark.declaration.plan", "dolmark", "dolmark_run", false),
                  kit::predicate_promise("dolmark.declaration.verify", "dolmark", "dolmark_run", false),
                  kit::predicate_promise("dolmark.declaration.adopt", "dolmark", "dolmark_adopt", true)});
}

// An empty optional means that the name is unknown, which differs from a method that answers with
// an error. A new method needs a line here and its name in kIdentity's method_list, which is plain
// text and does not follow by itself.
std::optional<std::string> method(std::string_view m, std::string_view args, std::string_view config) {
  if (m == "dolmark_state") return dolmark_state(config);
  if (m == "dolmark_tile") return dolmark_tile(args, config);
  if (m == "dolmark_run") return dolmark_run(args, config);
  if (m == "dolmark_adopt") return dolmark_adopt(args, config);
  return std::nullopt;
}

// The handle is built from a copy of the config and lives for this one call, so successive calls
// may use different configs.
std::string dispatch(std::string_view m, std::string_view args, std::string_view config) {
  kit::Handle handle{std::string(config)};
  return kit::invoke_answer(kIdentity, &handle, m, args);
}

const kit::Identity kIdentity{
    .name = "dolmark",
    .version = "0.1.0",
    .description =
        "dolmark — the declarer in the dazu project as a yeb plugin: measures the kestro binary and the last emitted "
        "declaration/stack.tf.json (resource counts by type, the cloudflareDeclared roster and the sources that "
        "emission used), renders them as a tile, and runs the declarer's own subcommands (plan and verify read-only; "
        "emit, apply, publish, adopt, surface, sync-graph only with an explicit write) so the Cloudflare fleet and "
        "the machine can be re-declared without a cargo build typed from a shell",
    .panicked = "dolmark plugin panicked",
    .needs = json_needs,
    .promises = json_promises,
    .method = method,
    .method_list = "dolmark_state, dolmark_tile, dolmark_run, dolmark_adopt, yeb_needs, yeb_promises, yeb_probe",
};

}  // namespace glebeward
