/*
 * Routes a method name to the function that answers it, and answers the needs, promises and run
 * methods itself. The kit reaches all of this through the function pointers in kIdentity; dispatch
 * passes the raw argument and configuration texts on, and each handler returns finished JSON text.
 * Settings::of reads the configuration anew for each caller, so nothing is carried from one call
 * to the next. json_run checks the arguments and the write flag before it calls run_binary, so a
 * refused subcommand starts no child.
 */
#include <array>

#include "lib/text/text.hpp"
#include "plugins/common/kit/needs.hpp"
#include "plugins/common/kit/publish.hpp"
#include "plugins/herdlet/herdlet.hpp"

namespace herdlet {

namespace {

std::string under_home(std::string_view rel) { return kit::join_path(kit::home_dir(), rel); }

// Ends in a slash because Settings::of appends file names to it by plain concatenation, for
// example "corpus/inventory.json".
constexpr std::string_view kPlugins = "projects/dazu/deploy/yeb-plugins/wrangler/";

}  // namespace

// The fallback views may point at strings built inside the call. Those temporaries live until the
// end of the statement, which is long enough for the field to take its value.
Settings Settings::of(std::string_view config) {
  auto key = [&](std::string_view k, std::string_view fallback) { return kit::config_string(config, k, fallback); };
  std::string plugins = std::string(kPlugins);
  Settings s;
  s.binary = key("binary", kit::default_wrangler_binary());
  s.old_binary = key("old_binary", under_home("projects/dazu/wrangler-legacy-old/bin/wrangler-old"));
  s.repo = key("repo", under_home("projects/jolv-relay/cf-worker-rs"));
  // A bare file name, unlike the defaults under home: json_needs and json_state join it to repo
  // before they look for the file.
  s.config = key("config", "wrangler.deploy.toml");
  s.corpus = key("corpus", under_home(plugins + "corpus/inventory.json"));
  s.sops_registry = key("sops_registry", kit::kDefaultSopsRegistry);
  s.probewatch = key("probewatch", under_home("projects/dazu/deploy/observability/probewatch"));
  s.refresh_script = key("refresh_script", under_home(plugins + "refresh_corpus.py"));
  s.compare_script = key("compare_script", under_home(plugins + "compare.py"));
  s.fixture = key("fixture", under_home(plugins + "fixtures/worker"));
  return s;
}

std::string bpf_object_path() { return under_home(".local/lib/bpf/vantre_regs.bpf.o"); }
std::string snapwell_path() { return under_home(".local/bin/snapwell"); }

bool flag(const Json& args, std::string_view key) { return args.get(key).is_true(); }

// With non_empty false an empty string comes back as a value, so a caller can tell "" from an
// absent key.
std::optional<std::string> text(const Json& args, std::string_view key, bool non_empty) {
  auto v = args.get_str(key);
  if (v && non_empty && v->empty()) return std::nullopt;
  return v;
}

// Works on the number's text instead of a double, so large values keep every digit. A sign other
// than one leading "+", a fraction or an exponent gives nullopt: -1, 1.5 and 1e3 are all refused.
std::optional<std::uint64_t> count(const Json& args, std::string_view key) {
  Json v = args.get(key);
  if (v.kind() != Json::Kind::Number) return std::nullopt;
  std::string_view t = v.text();
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a last digit of 5 passes and gives exactly UINT64_MAX, while 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Reports on presence alone and does not decrypt the registry. An environment token settles the
// credential need, and sops is then not looked at. The evidence names variables and paths, not the
// token's value.
std::string json_needs(std::string_view config) {
  Settings s = Settings::of(config);
  std::string config_path = kit::join_path(s.repo, s.config);
  bool binary = kit::is_regular_file(s.binary), repo = kit::is_directory(s.repo),
       cfg = kit::is_regular_file(config_path);
  std::string evidence;
  bool credential = false;
  if (env_token()) {
    credential = true;
    evidence = "CLOUDFLARE_API_TOKEN/CF_API_TOKEN present in environment";
  } else {
    std::string age = age_key(config);
    bool sops = kit::sops_works(), reg = kit::is_regular_file(s.sops_registry), key = kit::is_regular_file(age);
    // All three are required, and the failure text shows which one is lacking: a missing age key
    // alone gives "sops=true registry=true age_key=false".
    credential = sops && reg && key;
    auto word = [](bool b) { return b ? "true" : "false"; };
    evidence = credential ? "sops registry " + s.sops_registry + " and age key " + age +
                                " present; token decrypted only on deploy"
                          : std::string("no environment token; sops=") + word(sops) + " registry=" + word(reg) +
                                " age_key=" + word(key);
  }
  return kit::needs_answer(
      kName,
      {kit::predicate_need("binary.present", s.binary, binary,
                           binary ? "revived Rust wrangler binary exists" : "build with deploy/bin/wrangler-yeb build"),
       kit::predicate_need("repo.present", s.repo, repo,
                           repo ? "repository directory exists" : "configured repo is absent"),
       kit::predicate_need("config.present", config_path, cfg,
                           cfg ? "wrangler config exists" : "configured wrangler config is absent"),
       kit::predicate_need("credential.present", "cloudflare.api_token", credential, evidence)});
}

// Takes no configuration, so the answer is the same on each call. The corpus list promise joins
// two method names with "+"; that joined text is not a name dispatch accepts.
std::string json_promises() {
  return kit::promises_answer(
      kName, {kit::predicate_promise("cloudflare.worker.publish", kName, "wrangler_publish", true),
              kit::predicate_promise("cloudflare.worker.deploy", kName, "wrangler_deploy", true),
              kit::predicate_promise("cloudflare.worker.run", kName, "wrangler_run", false),
              kit::predicate_promise("wrangler.corpus.list", kName, "wrangler_forks+wrangler_branches", false),
              kit::predicate_promise("wrangler.corpus.refresh", kName, "wrangler_refresh", true),
              kit::predicate_promise("wrangler.performance.compare", kName, "wrangler_compare", true)});
}

namespace {

// First arguments that json_run accepts without "write":true. The count must match the list:
// removing a name without lowering it leaves an empty view at the end, which an empty first
// argument would then equal.
constexpr std::array<std::string_view, 9> kReadOnly = {"whoami", "--version", "-V",  "--help", "-h",
                                                       "build",  "preview",   "dev", "tail"};

}  // namespace

std::string json_run(std::string_view args, std::string_view config) {
  Json a = Json::parse(args);
  std::vector<std::string> argv = a.get_strings("args");
  if (argv.empty()) return kit::json_error(R"(name binary arguments, e.g. {"args":["whoami"]})");
  const std::string& sub = argv.front();
  bool read_only = false;
  for (auto r : kReadOnly) read_only = read_only || sub == r;
  // The flag must be the JSON value true. {"args":["deploy"],"write":"true"} is still refused,
  // because the string "true" does not count.
  if (!flag(a, "write") && !read_only)
    return kit::json_error("'" + sub +
                           "' can change local or Cloudflare state; repeat with \"write\":true if that is what you mean");
  std::string cwd = resolve_cwd(a, config);
  // no_sops turns off the whole token search, the environment variables as well as the registry,
  // so a command that needs no credential does not fail for lack of one.
  auto ran = run_binary(config, cwd, argv, !flag(a, "no_sops"));
  if (!ran) return kit::json_error(ran.error());
  std::string list;
  for (std::size_t i = 0; i < argv.size(); ++i) list += (i ? "," : "") + kit::q(argv[i]);
  // A child that ran and exited non-zero still gets this full report, with ok false; json_error is
  // kept for runs that gave no result at all.
  return std::string(R"({"ok":)") + (ran->exit == 0 ? "true" : "false") +
         R"(,"operation":"wrangler_run","subcommand":)" + kit::q(sub) + R"(,"args":[)" + list + R"(],"cwd":)" +
         kit::q(cwd) + R"(,"ran":)" + ran_json(*ran) + "}";
}

// Names must match exactly, so a trailing space is enough to give nullopt. Deploy and publish
// share one implementation, which is handed the method name to tell them apart.
std::optional<std::string> dispatch(std::string_view method, std::string_view args, std::string_view config) {
  if (method == "wrangler_state") return json_state(config);
  if (method == "wrangler_run") return json_run(args, config);
  if (method == "wrangler_deploy" || method == "wrangler_publish") return publish_impl(method, args, config);
  if (method == "wrangler_forks") return json_forks(args, config);
  if (method == "wrangler_branches") return json_branches(args, config);
  if (method == "wrangler_refresh") return json_refresh(args, config);
  if (method == "wrangler_fetch") return json_fetch(args, config);
  if (method == "wrangler_compare") return json_compare(args, config);
  return std::nullopt;
}

// method_list is plain text that nothing derives from dispatch, so a method added there must be
// added here too. The plug-in test compares this list in the unknown-method answer, and also
// expects a description without line breaks that contains "Workers tool".
const kit::Identity kIdentity{
    .name = kName,
    .version = kVersion,
    .description =
        "Drives a revived older build of the Workers tool: deploys module and WebAssembly Workers (asset upload "
        "sessions, Durable Object migrations, routes on the Workers default subdomain; the token comes from the "
        "environment or sops and is never printed), lists the tool's upstream forks and branches, refreshes that "
        "inventory from the code-hosting service, mirrors forks on demand, and compares an old and a new build "
        "with the profiling tools (eBPF monitor, register snapshots, perf stat, logs)",
    .panicked = "wrangler plugin panicked",
    .needs = json_needs,
    .promises = json_promises,
    .method = dispatch,
    .method_list = "wrangler_state, wrangler_run, wrangler_deploy, wrangler_publish, wrangler_forks, "
                   "wrangler_branches, wrangler_refresh, wrangler_fetch, wrangler_compare",
};

}  // namespace herdlet
