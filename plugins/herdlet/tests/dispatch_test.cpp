// The method table, the argument conventions and the write rule.
#include <gtest/gtest.h>

#include "plugins/herdlet/tests/herdlet_fixture.hpp"

namespace {

using herdlet_test::FakeReply;
using herdlet_test::Herdlet;
using herdlet_test::zero_ms;
namespace kit = qy::plugin::kit;

// The common end of the refusals, already escaped and with the closing quote and brace. The
// literals placed before it therefore leave their "error" string open.
const std::string kWrite = "repeat with \\\"write\\\":true if that is what you mean\"}";

std::string err(const std::string& message) { return R"({"ok":false,"error":)" + kit::q(message) + "}"; }

// Sends good, malformed and refused requests through one table and counts tool runs along the way,
// so a refusal that still started the tool would be noticed.
TEST_F(Herdlet, WriteRuleAndRunArgumentsTable) {
  env.set("CLOUDFLARE_API_TOKEN", "env-tok");
  const std::string missing = err(R"(name binary arguments, e.g. {"args":["whoami"]})");
  // The refusal names the subcommand, so the caller can see which word was taken as such.
  const std::string deploy_refused = R"({"ok":false,"error":"'deploy' can change local or Cloudflare state; )" + kWrite;
  // The shape of the paste server's tile request: no top-level "write".
  const std::string tile =
      R"({"protocol":"tile/1","mount":"m","method":"x","path":"/","query":"write=true","body":"{\"write\":true}"})";
  struct Case {
    std::string method, args, answer;  // answer "" means: the tool ran
    std::vector<std::string> argv;
  };
  // Elements that are not strings are dropped before the subcommand is picked, so
  // [1,"whoami",null,"--json"] runs whoami and [1,2] counts as empty. Only the JSON value true
  // permits writing; "true" and 1 do not. Subcommands match by exact case, so Whoami and -v are
  // refused. Text that is not JSON behaves like a request without arguments.
  const Case cases[] = {
      {"wrangler_run", R"({"args":["whoami"]})", "", {"whoami"}},
      {"wrangler_run", R"({"args":[1,"whoami",null,"--json"]})", "", {"whoami", "--json"}},
      {"wrangler_run", R"({"args":["deploy"]})", deploy_refused, {}},
      {"wrangler_run", R"({"args":["deploy"],"write":"true"})", deploy_refused, {}},
      {"wrangler_run", R"({"args":["deploy"],"write":1})", deploy_refused, {}},
      {"wrangler_run", R"({"args":["Whoami"]})",
       R"({"ok":false,"error":"'Whoami' can change local or Cloudflare state; )" + kWrite, {}},
      {"wrangler_run", R"({"args":["-v"]})", R"({"ok":false,"error":"'-v' can change local or Cloudflare state; )" + kWrite, {}},
      {"wrangler_run", R"({"args":["deploy","--dry-run"],"write":true})", "", {"deploy", "--dry-run"}},
      {"wrangler_run", R"({"args":[]})", missing, {}},
      {"wrangler_run", R"({"args":"whoami"})", missing, {}},
      {"wrangler_run", "{}", missing, {}},
      {"wrangler_run", "not json", missing, {}},
      {"wrangler_run", R"({"args":[1,2]})", missing, {}},
      {"wrangler_run", tile, missing, {}},
      {"wrangler_deploy", "{}",
       R"({"ok":false,"error":"wrangler_deploy publishes a Worker (and may upload assets/migrations); )" + kWrite, {}},
      {"wrangler_publish", R"({"write":"true"})",
       R"({"ok":false,"error":"wrangler_publish publishes a Worker (and may upload assets/migrations); )" + kWrite, {}},
      {"wrangler_refresh", "[true]",
       R"({"ok":false,"error":"wrangler_refresh rewrites the corpus cache from the GitHub API; )" + kWrite, {}},
      {"wrangler_fetch", R"({"write":1,"fork":"o/r"})",
       R"({"ok":false,"error":"wrangler_fetch clones/fetches a fork mirror onto local disk; )" + kWrite, {}},
      {"wrangler_compare", "not json",
       R"({"ok":false,"error":"wrangler_compare writes vantre/log capture artifacts; )" + kWrite, {}},
  };
  // Counts the runs expected so far, because the recorder keeps calls from earlier cases too.
  std::size_t runs = 0;
  for (const auto& c : cases) {
    std::string answer = call(c.method, c.args);
    if (c.answer.empty()) {
      // Raised before the checks below, which compare the total including this case.
      ++runs;
      std::string list;
      for (const auto& a : c.argv) list += (list.empty() ? "" : ",") + kit::q(a);
      // The answer lists the arguments after filtering, with the first of them reported as the
      // subcommand.
      EXPECT_EQ(zero_ms(answer), R"({"ok":true,"operation":"wrangler_run","subcommand":)" + kit::q(c.argv.front()) +
                                     R"(,"args":[)" + list + R"(],"cwd":)" + kit::q(repo) +
                                     R"(,"ran":{"exit":0,"ms":0,"stdout":"ran","stderr":"note"}})")
          << c.args;
      // Ends the test if the run is missing, since the next line would read the last element of a
      // possibly empty list.
      ASSERT_EQ(bin.calls("wrangler").size(), runs) << c.args;
      EXPECT_EQ(bin.calls("wrangler").back().args(), c.argv);
    } else {
      EXPECT_EQ(answer, c.answer) << c.method << " " << c.args;
      // A refused case must leave the number of runs where it was.
      EXPECT_EQ(bin.calls("wrangler").size(), runs) << c.args;
    }
  }
  // Every write method refuses the tile request shape.
  for (const char* m : {"wrangler_deploy", "wrangler_publish", "wrangler_refresh", "wrangler_fetch", "wrangler_compare"})
    EXPECT_EQ(call(m, tile).substr(0, 22), R"({"ok":false,"error":"w)") << m;
  // The 22 characters compared above reach just past the opening quote of the message to its first
  // letter. That suits all five methods, because each refusal begins with the method's own name.
  EXPECT_EQ(bin.calls("wrangler").size(), runs);
}

// The subcommands that pass without "write". They include long-running ones such as dev and tail,
// so a fake tool that exits at once stands in for the real one.
TEST_F(Herdlet, ReadOnlySubcommandsRunWithoutWrite) {
  keys["binary"] = bin.add("tool", FakeReply().prints("ok\n"));
  for (const char* sub : {"whoami", "--version", "-V", "--help", "-h", "build", "preview", "dev", "tail"}) {
    // With no_sops set, the calls succeed without any token being prepared in this test.
    std::string answer = call("wrangler_run", R"({"no_sops":true,"args":[")" + std::string(sub) + R"("]})");
    // Eleven characters cover the opening brace through the comma after true.
    EXPECT_EQ(answer.substr(0, 11), R"({"ok":true,)") << sub << " " << answer;
  }
  // One run for each of the nine names in the list.
  EXPECT_EQ(bin.calls("tool").size(), 9u);
}

// Fixes which spellings count() accepts. Anything else gives no value, so callers fall back to
// their default instead of failing.
TEST(HerdletArgs, CountsTakeOnlyPlainUnsignedIntegers) {
  struct Case {
    std::string json;
    std::optional<std::uint64_t> out;
  };
  // A leading plus and leading zeros are accepted although strict JSON allows neither. The largest
  // 64-bit value, 18446744073709551615, fits; one more gives nothing instead of wrapping to 0. The
  // form matters, not the value: 1e2 would be a whole number and is still rejected.
  const Case cases[] = {
      {"+5", 5},
      {"8", 8},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e2", std::nullopt},
      {"++5", std::nullopt},
      {"+", std::nullopt},
      {R"("8")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(herdlet::count(kit::Json::parse(R"({"n":)" + c.json + "}"), "n"), c.out) << c.json;
  // Looking up a name in an array finds nothing, even though the array holds a usable number.
  EXPECT_EQ(herdlet::count(kit::Json::parse("[5]"), "n"), std::nullopt);
}

// Follows the same rules through a complete listing call, where a rejected number shows up as the
// listing's default.
TEST_F(Herdlet, CountsReachTheListingsAsRead) {
  herdlet_test::touch(dir.path() / "corpus" / "inventory.json", R"({"forks":[{"full_name":"a/b"}]})");
  struct Case {
    std::string args;
    std::string offset_limit;
  };
  // Each field is judged alone: with limit 1.5 and offset 8 the limit falls back to 0 while the
  // offset is kept, although it lies past the single fork.
  const Case cases[] = {
      {R"({"limit":+5})", R"("offset":0,"limit":5)"},
      {R"({"limit":-1,"offset":"8"})", R"("offset":0,"limit":0)"},
      {R"({"limit":1.5,"offset":8})", R"("offset":8,"limit":0)"},
      {"not json", R"("offset":0,"limit":0)"},
  };
  for (const auto& c : cases) {
    std::string answer = call("wrangler_forks", c.args);
    EXPECT_NE(answer.find(c.offset_limit), std::string::npos) << c.args << " " << answer;
  }
  // The branch listing has its own default limit. The trailing comma in the search text keeps a
  // value such as 1000 from matching.
  EXPECT_NE(call("wrangler_branches", "{}").find(R"("offset":0,"limit":100,)"), std::string::npos);
}

TEST_F(Herdlet, UnknownMethodsAndTheBuiltIns) {
  // The handle is built once from the current configuration and shared by the calls below, which
  // go through the dispatcher directly.
  kit::Handle handle{config()};
  const std::string list =
      "try wrangler_state, wrangler_run, wrangler_deploy, wrangler_publish, wrangler_forks, wrangler_branches, "
      "wrangler_refresh, wrangler_fetch, wrangler_compare\"}";
  // Names must match exactly: other letter case, surrounding spaces, an empty name and a mere
  // prefix are all unknown. The answer repeats the name as given, spaces included.
  for (const char* m : {"WRANGLER_STATE", " wrangler_state", "wrangler_state ", "", "wrangler", "yeb_Needs"})
    EXPECT_EQ(kit::invoke_answer(herdlet::kIdentity, &handle, m, "{}"),
              R"({"ok":false,"error":"the wrangler plugin keeps no ')" + std::string(m) + "': " + list)
        << m;
  // The built-ins are compared with the functions behind them, so this checks the routing; the
  // contents are tested further down.
  EXPECT_EQ(kit::invoke_answer(herdlet::kIdentity, &handle, "yeb_needs", "{}"), herdlet::json_needs(config()));
  EXPECT_EQ(kit::invoke_answer(herdlet::kIdentity, &handle, "yeb_promises", "{}"), herdlet::json_promises());
  EXPECT_EQ(kit::invoke_answer(herdlet::kIdentity, &handle, "yeb_probe", "{}"),
            R"({"ok":false,"error":"name a target plugin, e.g. {\"target\":\"wrangler\"}"})");
  // A null handle gets an error answer even for a known method, so the host receives text rather
  // than a crash.
  EXPECT_EQ(kit::invoke_answer(herdlet::kIdentity, nullptr, "wrangler_state", "{}"),
            R"({"ok":false,"error":"no handle: call yeb_plugin_init first"})");
}

// Checks the two self-descriptions, first with a missing key file, then with it present, then with
// tokens in the environment.
TEST_F(Herdlet, NeedsAndPromises) {
  // Both paths are configured before either file exists, so the state changes below come from the
  // files alone.
  keys["sops_registry"] = path("reg.sops.yaml");
  keys["sops_age_key"] = path("keys.txt");
  herdlet_test::touch(path("reg.sops.yaml"));
  // Ends just before the credential's "satisfied" field, the only part that differs between the
  // next two answers.
  std::string needs_head = R"({"ok":true,"plugin":"wrangler","kind":"needs","needs":[)"
                           R"({"kind":"need","predicate":"binary.present","subject":")" + tool +
                           R"(","satisfied":true,"evidence":"revived Rust wrangler binary exists"},)"
                           R"({"kind":"need","predicate":"repo.present","subject":")" + repo +
                           R"(","satisfied":true,"evidence":"repository directory exists"},)"
                           R"({"kind":"need","predicate":"config.present","subject":")" + repo +
                           R"(/wrangler.deploy.toml","satisfied":true,"evidence":"wrangler config exists"},)"
                           R"({"kind":"need","predicate":"credential.present","subject":"cloudflare.api_token",)";
  // The evidence names each condition, so a reader can tell that only the age key is lacking.
  EXPECT_EQ(herdlet::json_needs(config()),
            needs_head + R"("satisfied":false,"evidence":"no environment token; sops=true registry=true age_key=false"}]})");
  // Creating this file is the only change, and it alone turns the credential need to satisfied.
  herdlet_test::touch(path("keys.txt"));
  EXPECT_EQ(herdlet::json_needs(config()), needs_head + R"("satisfied":true,"evidence":"sops registry )" +
                                               path("reg.sops.yaml") + " and age key " + path("keys.txt") +
                                               R"( present; token decrypted only on deploy"}]})");
  // A blank first variable falls back to the second; the value goes nowhere.
  env.set("CLOUDFLARE_API_TOKEN", "   ");
  env.set("CF_API_TOKEN", "cf-secret");
  // A configuration written out here, with nothing in it that exists. An absolute config path is
  // reported as it is, not joined to the repository.
  std::string with_env = herdlet::json_needs(R"({"repo":"/nonexistent/r","binary":"/nonexistent/b","config":"/abs.toml"})");
  EXPECT_NE(with_env.find(R"("subject":"/abs.toml","satisfied":false,"evidence":"configured wrangler config is absent"})"),
            std::string::npos)
      << with_env;
  EXPECT_NE(with_env.find(R"("satisfied":true,"evidence":"CLOUDFLARE_API_TOKEN/CF_API_TOKEN present in environment"}]})"),
            std::string::npos);
  // The evidence may name the variables but must not reveal the token's value.
  EXPECT_EQ(with_env.find("cf-secret"), std::string::npos);
  EXPECT_NE(with_env.find(R"("subject":"/nonexistent/b","satisfied":false,"evidence":"build with deploy/bin/wrangler-yeb build"})"),
            std::string::npos);

  // Running a subcommand is listed as needing no write permission, since the read-only ones work
  // without it; the others are refused per call. The two listings share one promise, joined by a
  // plus sign.
  EXPECT_EQ(herdlet::json_promises(),
            R"({"ok":true,"plugin":"wrangler","kind":"promises","promises":[)"
            R"({"kind":"promise","predicate":"cloudflare.worker.publish","subject":"wrangler","operation":"wrangler_publish","requires_write":true,"satisfied":true},)"
            R"({"kind":"promise","predicate":"cloudflare.worker.deploy","subject":"wrangler","operation":"wrangler_deploy","requires_write":true,"satisfied":true},)"
            R"({"kind":"promise","predicate":"cloudflare.worker.run","subject":"wrangler","operation":"wrangler_run","requires_write":false,"satisfied":true},)"
            R"({"kind":"promise","predicate":"wrangler.corpus.list","subject":"wrangler","operation":"wrangler_forks+wrangler_branches","requires_write":false,"satisfied":true},)"
            R"({"kind":"promise","predicate":"wrangler.corpus.refresh","subject":"wrangler","operation":"wrangler_refresh","requires_write":true,"satisfied":true},)"
            R"({"kind":"promise","predicate":"wrangler.performance.compare","subject":"wrangler","operation":"wrangler_compare","requires_write":true,"satisfied":true}]})");
}

}  // namespace
