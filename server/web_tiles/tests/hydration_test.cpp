#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/http/server.hpp"
#include "server/core/routes.hpp"
#include "server/core/state.hpp"
#include "server/tiles/mount_doc.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/tiles/tile_host.hpp"
#include "server/tiles/tile_routes.hpp"
#include "server/web_tiles/hydration.hpp"
#include "server/web_tiles/routes.hpp"
#include "server/web_tiles/web_tiles.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace hy = quillory::hydration;
namespace fs = std::filesystem;
using hy::Status;
using nlohmann::json;

namespace {

// A fixture root, host tree and environment: nothing of the machine's own
// /etc, /proc or checkout is read.
class Scan : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(etc());
    fs::create_directories(proc());
    env.set("JOLV_HYDRATION_ROOT", root().string());
    env.set("JOLV_ARTIFACT", (dir.path() / "bin/quillory").string());
    env.set("JOLV_HOST_ETC", etc().string());
    env.set("JOLV_HOST_PROC_NET", proc().string());
    env.set("BIND_ADDR", "127.0.0.1:8090");
    env.set("IPFS_PATH", (dir.path() / "no-ipfs").string());
    env.set("PRIORITY_CHROOT", (dir.path() / "no-chroot").string());
    env.set("JOLV_PELMOR_CI_RESULTS", (dir.path() / "no-results").string());
    for (const char* v : {"BASE_URL", "DATABASE_URL", "INVOCATION_ID", "JOLV_ARCHIVE_URL"}) env.unset(v);
  }
  fs::path root() const { return dir.path() / "repo"; }
  fs::path etc() const { return dir.path() / "etc"; }
  fs::path proc() const { return dir.path() / "proc"; }
  fs::path write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path in_root(const std::string& rel, const std::string& text) { return write(root() / rel, text); }
  hy::Slot slot(const std::string& id) {
    auto slots = hy::scan(hy::root(), hy::bind_address());
    EXPECT_EQ(slots.size(), 19u);
    for (auto& s : slots)
      if (s.id == id) return s;
    ADD_FAILURE() << "no slot " << id;
    return {};
  }
  void expect(const std::string& id, Status status, std::vector<std::string> evidence, const std::string& note,
              const std::string& why = "") {
    auto s = slot(id);
    EXPECT_EQ(hy::status_text(s.status), hy::status_text(status)) << id << " " << why;
    EXPECT_EQ(s.evidence, evidence) << id << " " << why;
    EXPECT_EQ(s.note, note) << id << " " << why;
  }
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
};

TEST_F(Scan, GitHeadsWorktreesAndRemotes) {
  expect("git", Status::missing, {}, "no .git");
  const std::string r = root().string();
  const std::string note = "HEAD resolves; working-tree state is not read here";
  in_root(".git/HEAD", "ref: refs/heads/main\n");
  expect("git", Status::declared, {r + "/.git exists but HEAD does not resolve"}, "");
  in_root(".git/packed-refs", "# pack-refs with: peeled\nfedcba9876543210fedcba9876543210fedcba98 refs/heads/main\n");
  expect("git", Status::deployed, {r + "/.git: refs/heads/main @ fedcba987654"}, note, "packed");
  in_root(".git/refs/heads/main", "0123456789abcdef0123456789abcdef01234567\n");
  in_root(".git/config", "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = https://user:token@forge.example/q.git?x=1\n"
                         "\turl=/ignored.git\n[remote \"mirror\"]\n\turl = /srv/mirror.git\n[branch \"main\"]\n"
                         "\turl = /not-a-remote\n");
  expect("git", Status::deployed,
         {r + "/.git: refs/heads/main @ 0123456789ab",
          "remotes: origin → https://forge.example/q.git, mirror → /srv/mirror.git"},
         note, "loose ref");
  in_root(".git/HEAD", "abcdef0123456789abcdef0123456789abcdef01\n");
  expect("git", Status::deployed,
         {r + "/.git: detached @ abcdef012345", "remotes: origin → https://forge.example/q.git, mirror → /srv/mirror.git"},
         note, "detached");

  // A linked worktree: .git is a file naming the worktree entry, whose
  // commondir leads to the main repository.
  fs::remove_all(root() / ".git");
  auto main_git = dir.path() / "main/.git";
  write(main_git / "config", "[remote \"hf\"]\n\turl = https://hf.example/space\n");
  write(main_git / "worktrees/wt/HEAD", "ref: refs/heads/topic\n");
  write(main_git / "worktrees/wt/commondir", "../..\n");
  write(main_git / "refs/heads/topic", "1111111111112222222222\n");
  in_root(".git", "gitdir: ../main/.git/worktrees/wt\n");
  auto gd = root() / "../main/.git/worktrees/wt";
  expect("git", Status::deployed,
         {gd.string() + ": refs/heads/topic @ 111111111111",
          "linked worktree (common dir " + fs::canonical(main_git).string() + ")", "remotes: hf → https://hf.example/space"},
         note, "worktree");
}

TEST_F(Scan, WorkflowsStaticWasmClient) {
  expect("ci", Status::missing, {}, "no .github/workflows");
  in_root(".github/workflows/build.yml", "name: Build\non: push\n  run: cargo test --all\n");
  in_root(".github/workflows/pages.yaml", "on: push\n name: indented\n");
  in_root(".github/workflows/a.yml", "name:\n");
  expect("ci", Status::declared, {"3 workflow(s): , Build, pages.yaml", "build.yml runs cargo test"},
         "workflow files are declarations; runs are not observable from this host");

  expect("static", Status::missing, {}, "");
  expect("wasm", Status::missing, {}, "");
  expect("client", Status::missing, {}, "");
  in_root("static/a/b/c/d/deep.wasm", "");
  in_root("static/app.js", "");
  in_root("static/x.js", "");
  in_root("pastebin-wasm/Cargo.toml", "");
  in_root("web/index.html", "");
  const std::string r = root().string();
  expect("static", Status::declared, {r + "/static"}, "assets and a publish workflow exist; the published site is not probed");
  expect("wasm", Status::declared, {r + "/pastebin-wasm"}, "crate exists, no built .wasm found", "four levels down");
  expect("client", Status::declared, {r + "/web", "2 static module(s)"}, "browser surfaces are not exercised by this host");
  auto found = in_root("static/a/b/c/found.wasm", "");
  expect("wasm", Status::deployed, {found.string()}, "a built module is present, not necessarily published to an edge");
  in_root(".github/workflows/pages.yml", "");
  EXPECT_EQ(slot("static").evidence, (std::vector<std::string>{r + "/static", "pages workflow / quillory-pages"}));
}

TEST_F(Scan, ArtifactDigestFollowsTheFile) {
  auto bin = dir.path() / "bin/quillory";
  expect("artifact", Status::missing, {bin.string()}, "installed binary not readable");
  fs::create_directories(bin);
  expect("artifact", Status::missing, {bin.string()}, "installed binary not readable", "a directory");
  fs::remove(bin);
  write(bin, "hello");
  expect("artifact", Status::deployed, {bin.string() + ": sha256 2cf24dba5fb0a30e26e83b2ac5b9e29e (5 bytes)"}, "");
  // An upgraded binary (a new file in its place) is seen without a restart.
  fs::remove(bin);
  write(bin, "hello world");
  expect("artifact", Status::deployed, {bin.string() + ": sha256 b94d27b9934d3e08a52e52d7da7dabfa (11 bytes)"}, "");
}

TEST_F(Scan, ListeningSocketsUnitsAndDatabase) {
  write(proc() / "tcp",
        "  sl  local_address rem_address   st\n"
        "   0: 0100007F:1F9A 0100007F:D000 01 00000000:00000000\n");
  write(proc() / "tcp6",
        "  sl  local_address rem_address   st\n"
        "   0: 00000000000000000000000001000000:1F9A 00000000000000000000000000000000:0000 0A 0\n");
  expect("interface", Status::deployed,
         {"00000000000000000000000001000000:1F9A LISTEN in " + (proc() / "tcp6").string(),
          "http://127.0.0.1:8090/api/tiles and /tile/<name> answer on GET"},
         "");
  env.set("BIND_ADDR", "localhost");
  expect("interface", Status::missing, {"nothing listening on localhost"}, "the port in BIND_ADDR is not in LISTEN state");
  expect("nginx", Status::missing, {"no enabled nginx location proxies 127.0.0.1:(no port in the bind address)"}, "");
  env.set("BIND_ADDR", "[::1]:8090");
  EXPECT_EQ(slot("interface").status, Status::deployed);

  expect("service", Status::missing, {}, "");
  in_root("quillory.service", "");
  expect("service", Status::declared, {root().string() + "/quillory.service"}, "unit only in the repository");
  auto unit = write(etc() / "systemd/system/quillory.service", "[Unit]\n");
  expect("service", Status::declared, {unit.string()}, "unit file present; this process is not running under systemd");
  write(etc() / "systemd/system/quillory.service.d/b.conf", "");
  write(etc() / "systemd/system/quillory.service.d/a.conf", "");
  env.set("INVOCATION_ID", "abc");
  expect("service", Status::deployed,
         {"INVOCATION_ID present: this process is a systemd unit", unit.string(), "drop-ins: a.conf, b.conf"}, "");

  expect("postgres", Status::not_applicable, {}, "mounts and pastes are files; no relational state is required");
  in_root("src/db.rs", "");
  expect("postgres", Status::declared, {"modules/postgresql.nix and src/db.rs"},
         "no DATABASE_URL in this process: tile mounts use no database");
  env.set("DATABASE_URL", "");
  expect("postgres", Status::deployed, {"DATABASE_URL is set"}, "a client is configured, not necessarily a schema for tiles");
}

TEST_F(Scan, NginxVhostsArchiveAndMesh) {
  expect("nginx", Status::missing, {"no enabled nginx location proxies 127.0.0.1:8090"}, "");
  in_root("modules/pastebin-vhost.nix", "");
  expect("nginx", Status::declared, {"modules/pastebin-vhost.nix"},
         "the vhost is declared in nix; no enabled /etc/nginx rule for this port was found");
  auto conf = write(etc() / "nginx/locations.d/paste.conf",
                    "location / {\n    proxy_pass http://ops:secret@127.0.0.1:8090/;\n}\n");
  expect("nginx", Status::deployed, {conf.string() + ": proxy_pass http://127.0.0.1:8090/;"},
         "public URL answers through this proxy (verified separately by curl)");

  expect("ipv6", Status::missing, {"no enabled vhost for (BASE_URL unset)"},
         "BASE_URL does not name a host whose vhost could be found");
  env.set("BASE_URL", "https://me:pw@paste.example:8443/base");
  expect("ipv6", Status::missing, {"no enabled vhost for paste.example:8443"},
         "BASE_URL does not name a host whose vhost could be found");
  auto sites = etc() / "nginx/sites-enabled";
  write(sites / "other", "server_name  paste.example:8443;\nlisten [::]:80;\n");
  auto v4 = write(sites / "v4", "server {\n  server_name paste.example:8443;\n  listen 443;\n}\n");
  expect("ipv6", Status::declared, {v4.string() + ": the vhost that fronts this service has no `listen [::]`"},
         "v4 only at the public front");
  fs::remove(v4);
  auto v6 = write(sites / "paste.example:8443", "server {\n   listen [::]:443 ssl;\n}\n");
  expect("ipv6", Status::deployed,
         {v6.string() + ": listen [::]:443 ssl;", "the server that fronts paste.example:8443 listens on v6"},
         "reachable over v6 only if the client and the front both use it");

  expect("archive", Status::missing, {},
         "nothing here records an Open archive identifier for the system or its artifacts");
  fs::create_directories(root() / "docs/archive");
  expect("archive", Status::declared, {(root() / "docs/archive").string()}, "archival notes only; no archived identifier is recorded");
  env.set("JOLV_ARCHIVE_URL", "https://keeper:k3y@archive.example/details/q?token=abc#top");
  expect("archive", Status::deployed, {"https://archive.example/details/q"}, "");

  expect("vpn", Status::not_applicable, {}, "no mesh or VPN is part of this deployment");
  in_root("src/mesh.rs", "");
  expect("vpn", Status::declared, {"src/mesh.rs"},
         "a relay mesh is declared; no private zone is declared for the tile mounts, and exec providers run as the "
         "service user");
}

TEST_F(Scan, HostComponentsAndReceipts) {
  expect("ipfs", Status::missing, {}, "");
  in_root("src/ipfs_node.rs", "");
  env.unset("IPFS_PATH");
  expect("ipfs", Status::declared, {"src/ipfs_node.rs", "~/.ipfs"}, "the node exists; this process was given no block store");
  auto repo = dir.path() / "ipfs";
  fs::create_directories(repo / "blocks/AA");
  fs::create_directories(repo / "blocks/BB");
  env.set("IPFS_PATH", repo.string());
  expect("ipfs", Status::deployed, {repo.string() + "/blocks (2 shard dir(s))"},
         "served by this process; no kubo daemon on the request path");

  auto rootfs = dir.path() / "no-chroot";
  expect("chroot", Status::missing, {}, "");
  in_root("src/bin/priority_worker.rs", "");
  expect("chroot", Status::declared, {"src/bin/priority_worker.rs", rootfs.string()},
         "the chroot harness exists; this rootfs was not found");
  fs::create_directories(rootfs / "nix/store");
  expect("chroot", Status::deployed, {rootfs.string() + "/nix/store"}, "the CI recipe runs inside this rootfs as nobody");

  in_root("flake.nix", "");
  expect("nix", Status::missing, {}, "no flake or system-manager module");
  in_root("pastebin-system-manager-only.nix", "");
  expect("nix", Status::declared, {"flake.nix", "pastebin-system-manager-only.nix"},
         "the running unit is a plain /etc/systemd/system file, so this instance is not the nix-built one");

  in_root("pelmor-ci-policy.nix", "");
  expect("pelmor", Status::declared, {"pelmor-ci-policy.nix"}, "CI results tile is read from the Pelmor registry");
  fs::create_directories(dir.path() / "no-results");
  expect("pelmor", Status::deployed, {"pelmor-ci-policy.nix", (dir.path() / "no-results").string()},
         "CI results tile is read from the Pelmor registry");

  // Receipts: what counts as one.
  const std::string declared_note = "no state/deploy/cloudflare.json: nothing records a worker deployment";
  const std::string deployed_note = "a deploy recorded this receipt; the worker is not probed per page view";
  expect("cloudflare", Status::missing, {}, "");
  in_root("scripts/cloudflare-deploy.sh", "");
  write(etc() / "nginx/services.d/cloudflare-coordination.conf", "");
  struct {
    const char* receipt;
    bool counts;
  } receipts[] = {
      {R"({"url":"http://w.example"})", false},
      {R"([{"url":"https://w.example"}])", false},
      {R"({"url":"https://w.example"} trailing)", false},
      {R"({"url":"https:/"})", false},
      {R"({"url":7})", false},
      {R"({"url":"https://"})", true},
  };
  for (const auto& c : receipts) {
    in_root("state/deploy/cloudflare.json", c.receipt);
    auto s = slot("cloudflare");
    EXPECT_EQ(s.status, c.counts ? Status::deployed : Status::declared) << c.receipt;
    if (!c.counts) {
      EXPECT_EQ(s.evidence, (std::vector<std::string>{"scripts/cloudflare-deploy.sh",
                                                      (etc() / "nginx/services.d/cloudflare-coordination.conf").string()}));
    }
  }
  in_root("state/deploy/cloudflare.json",
          R"({"url":"https://bot:secret@edge.example/w?sig=1","worker":"paste-edge","version_id":12,)"
          R"("deployed_at":"2026-12-01T00:00:00Z","source":"scripts/cloudflare-deploy.sh","extra":[1]})");
  expect("cloudflare", Status::deployed,
         {"paste-edge → https://edge.example/w", "version  · deployed 2026-12-01T00:00:00Z · script scripts/cloudflare-deploy.sh",
          "receipt: state/deploy/cloudflare.json"},
         deployed_note);

  in_root("state/deploy/hf.json", R"({"url":"https://space.example/q","worker":"space"})");
  expect("hf", Status::missing, {}, "", "a receipt without the script");
  fs::remove(root() / "state/deploy/hf.json");
  in_root("deploy-hf.sh", "");
  in_root("Dockerfile", "");
  in_root(".git/HEAD", "ref: refs/heads/main\n");
  in_root(".git/config", "[remote \"hf2\"]\n\turl = https://x.example/a\n");
  const std::string hf_note = "no state/deploy/hf.json: the Space is not verified from this host";
  expect("hf", Status::declared, {"deploy-hf.sh", "Dockerfile"}, hf_note, "hf2 is not hf");
  in_root(".git/config", "[remote \"hf\"]\n\turl = https://x.example/a\n");
  expect("hf", Status::declared, {"deploy-hf.sh", "Dockerfile", "git remote hf → hf.co spaces"}, hf_note);
  in_root("state/deploy/hf.json", R"({"url":"https://space.example/q","worker":"space"})");
  expect("hf", Status::deployed, {"space → https://space.example/q", "version  · deployed  · script ", "receipt: state/deploy/hf.json"},
         "a deploy recorded this receipt; the Space is not probed per page view");
}

TEST_F(Scan, RouteAnswersNineteenSlotsInOrder) {
  auto state = std::make_shared<quillory::core::State>();
  quillory::core::RouteSink sink(state);
  quillory::web_tiles::register_routes(sink);
  quillory::tile_mount::install_web_tiles_answer({});
  qy::http::Router router;
  ASSERT_TRUE(sink.mount(router));
  qy::testing::LoopbackServer server(qy::http::App(std::move(router)));
  // Credentials in remotes never reach the answer.
  in_root(".git/HEAD", "ref: refs/heads/main\n");
  in_root(".git/refs/heads/main", "0123456789abcdef\n");
  in_root(".git/config", "[remote \"origin\"]\n\turl = https://user:token@forge.example/q.git\n");

  auto r = server.get("/api/hydration");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(qy::testing::header_of(r, "content-type"), "application/json");
  EXPECT_EQ(r.body.find("user:token@"), std::string::npos);
  const std::string r_ = root().string();
  const std::string artifact = (dir.path() / "bin/quillory").string();
  std::string slots =
      R"([{"evidence":[")" + r_ + R"(/.git: refs/heads/main @ 0123456789ab","remotes: origin → https://forge.example/q.git"],"id":"git","note":"HEAD resolves; working-tree state is not read here","status":"deployed"},)"
      R"({"evidence":[],"id":"ci","note":"no .github/workflows","status":"missing"},)"
      R"({"evidence":[")" + artifact + R"("],"id":"artifact","note":"installed binary not readable","status":"missing"},)"
      R"({"evidence":[],"id":"static","note":"","status":"missing"},)"
      R"({"evidence":[],"id":"wasm","note":"","status":"missing"},)"
      R"({"evidence":[],"id":"client","note":"","status":"missing"},)"
      R"({"evidence":["nothing listening on 127.0.0.1:8090"],"id":"interface","note":"the port in BIND_ADDR is not in LISTEN state","status":"missing"},)"
      R"({"evidence":[],"id":"service","note":"","status":"missing"},)"
      R"({"evidence":[],"id":"postgres","note":"mounts and pastes are files; no relational state is required","status":"not_applicable"},)"
      R"({"evidence":["no enabled nginx location proxies 127.0.0.1:8090"],"id":"nginx","note":"","status":"missing"},)"
      R"J({"evidence":["no enabled vhost for (BASE_URL unset)"],"id":"ipv6","note":"BASE_URL does not name a host whose vhost could be found","status":"missing"},)J"
      R"({"evidence":[],"id":"archive","note":"nothing here records an Open archive identifier for the system or its artifacts","status":"missing"},)"
      R"({"evidence":[],"id":"vpn","note":"no mesh or VPN is part of this deployment","status":"not_applicable"},)"
      R"({"evidence":[],"id":"ipfs","note":"","status":"missing"},)"
      R"({"evidence":[],"id":"chroot","note":"","status":"missing"},)"
      R"({"evidence":[],"id":"nix","note":"no flake or system-manager module","status":"missing"},)"
      R"({"evidence":[],"id":"pelmor","note":"","status":"missing"},)"
      R"({"evidence":[],"id":"cloudflare","note":"","status":"missing"},)"
      R"({"evidence":[],"id":"hf","note":"","status":"missing"}])";
  std::string canonical =
      R"([{"id":"git","label":"Git source repository"},{"id":"ci","label":"CI/CD build"},)"
      R"({"id":"artifact","label":"Build artifact"},{"id":"static","label":"Static CDN content"},)"
      R"({"id":"wasm","label":"WASM edge functions"},{"id":"client","label":"Client-side execution"},)"
      R"({"id":"interface","label":"CLI / cURL interfaces"},{"id":"service","label":"systemd services"},)"
      R"({"id":"postgres","label":"PostgreSQL integration"},{"id":"nginx","label":"NGINX fronting"},)"
      R"({"id":"ipv6","label":"IPv6 subnets"},{"id":"archive","label":"Open archive backups"},{"id":"vpn","label":"VPN zones"}])";
  std::string host =
      R"([{"id":"ipfs","label":"In-process IPFS node"},{"id":"chroot","label":"chroot CI sandbox"},)"
      R"({"id":"nix","label":"Nix / system-manager"},{"id":"pelmor","label":"Pelmor artifact registry"},)"
      R"({"id":"cloudflare","label":"Cloudflare Workers"},{"id":"hf","label":"Hugging Face Space"}])";
  std::string generated = json::parse(r.body)["generated"];
  // 2026-12-31T13:00:00[.fff[fff[fff]]]+00:00
  ASSERT_GE(generated.size(), 25u);
  std::size_t fraction = generated.size() - 25;
  EXPECT_TRUE(fraction == 0 || fraction == 4 || fraction == 7 || fraction == 10) << generated;
  EXPECT_EQ(generated.substr(10, 1), "T");
  EXPECT_TRUE(generated.ends_with("+00:00")) << generated;
  EXPECT_EQ(r.body, R"({"artifact":")" + artifact + R"(","bind":"127.0.0.1:8090","canonical":)" + canonical +
                        R"J(,"definition":"DONE(f) <=> Declared(f) and Hydrated(f); H(f) = (G,B,A,S,W,C,I,D,P,N,V6,R,Z)",)J"
                        R"("generated":")" + generated + R"(","host":)" + host + R"(,"root":")" + r_ +
                        R"(","slots":)" + slots + R"(,"summary":{"declared":0,"deployed":1,"missing":16,"not_applicable":2}})");
}

TEST(Hydration, ValidateDeclaredLists) {
  auto s = [](const char* id, Status st, const char* note = "") { return hy::Slot::make(id, st, {}, note); };
  struct {
    std::vector<hy::Slot> slots;
    std::vector<std::string> errors;
  } cases[] = {
      {{}, {}},
      {{s("nginx", Status::deployed)}, {}},
      {{s("Nginx", Status::deployed)}, {"unknown component 'Nginx'"}},
      {{s("git", Status::missing), s("git", Status::declared)}, {"component 'git' appears twice"}},
      {{s("odd", Status::missing), s("odd", Status::missing)},
       {"unknown component 'odd'", "unknown component 'odd'", "component 'odd' appears twice"}},
      {{s("ipfs", Status::not_applicable, " \t")}, {"'ipfs' is marked not_applicable without a note"}},
      {{s("ipfs", Status::missing)}, {}},
      {{s("vpn", Status::not_applicable, "none here")}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hy::validate(c.slots), c.errors);
}

TEST(Hydration, DeclaredListForms) {
  auto doc = [](const std::string& hydration) {
    return quillory::tile_mount::read_mount_doc(R"({"name":"t","provider":{"kind":"static","dir":"/d"},"hydration":)" +
                                                hydration + "}");
  };
  using HS = quillory::tile_mount::HydrationSlot;
  struct {
    const char* list;
    std::vector<HS> want;
  } good[] = {
      {R"([{"id":"nginx","status":"deployed"}])", {{"nginx", "deployed", {}, ""}}},
      {R"([{"id":"git","status":"missing","other":1,"evidence":["a"],"note":"n"}])", {{"git", "missing", {"a"}, "n"}}},
      {R"([["git","declared"],["ci","missing",["e"]],["vpn","not_applicable",[],"why"]])",
       {{"git", "declared", {}, ""}, {"ci", "missing", {"e"}, ""}, {"vpn", "not_applicable", {}, "why"}}},
      {R"([{"id":"hf","status":{"deployed":null}}])", {{"hf", "deployed", {}, ""}}},
  };
  for (const auto& c : good) {
    auto d = doc(c.list);
    ASSERT_TRUE(d) << c.list << ": " << d.error();
    EXPECT_EQ(d->hydration, c.want) << c.list;
  }
  struct {
    const char* list;
    const char* starts;
  } bad[] = {
      {R"([{"status":"deployed"}])", "missing field `id`"},
      {R"([{"id":"git"}])", "missing field `status`"},
      {R"([{"id":"git","status":"live"}])", "unknown variant `live`, expected one of"},
      {R"([{"id":"git","id":"ci","status":"missing"}])", "duplicate field `id`"},
      {R"([["git"]])", "invalid length 1, expected struct Slot with 4 elements"},
      {R"([["git","missing",[],"",5]])", "invalid length 5, expected fewer elements in array"},
      {R"([["git",3]])", "invalid type: integer `3`"},
      {R"([{"id":"git","status":{"deployed":1}}])", "invalid type"},
      {R"([{"id":"git","status":{"live":null}}])", "unknown variant `live`"},
      {R"([{"id":"git","status":"missing","evidence":"a"}])", "invalid type: string \"a\", expected a sequence"},
  };
  for (const auto& c : bad) {
    auto d = doc(c.list);
    ASSERT_FALSE(d) << c.list;
    EXPECT_TRUE(d.error().starts_with(c.starts)) << c.list << ": " << d.error();
  }
  // The written form keeps every member, in declared order.
  auto d = doc(R"([["ipfs","missing"]])");
  ASSERT_TRUE(d);
  EXPECT_NE(quillory::tile_mount::write_mount_doc_compact(*d).find(
                R"("hydration":[{"id":"ipfs","status":"missing","evidence":[],"note":""}])"),
            std::string::npos);
}

TEST(Hydration, BadListsRefusedInDiscoveryAndPublish) {
  qy::testing::TempDir dir;
  qy::testing::ScopedEnv env;
  auto mounts = dir.path() / "mounts";
  fs::create_directories(mounts);
  env.set("JOLV_TILE_MOUNTS", mounts.string());
  env.set("JOLV_TILE_PUBLISH_DIR", (dir.path() / "pub").string());
  env.set("JOLV_NGINX_TILE_DIRS", "");
  std::ofstream(mounts / "bad.json")
      << R"({"name":"bad","provider":{"kind":"static","dir":"/d"},"hydration":[{"id":"gti","status":"missing"},)"
         R"({"id":"vpn","status":"not_applicable"}]})";
  std::ofstream(mounts / "good.json")
      << R"({"name":"good","provider":{"kind":"static","dir":"/d"},"hydration":[{"id":"git","status":"missing"}]})";
  auto table = quillory::tile_mount::MountTable::discover_in({mounts.string()}, quillory::web_tiles::discover_hooks());
  ASSERT_EQ(table->mounts.size(), 1u);
  EXPECT_EQ(table->mounts[0].doc.name, "good");
  ASSERT_EQ(table->errors.size(), 1u);
  EXPECT_EQ(table->errors[0], (mounts / "bad.json").string() +
                                  ": hydration: unknown component 'gti'; 'vpn' is marked not_applicable without a note");

  quillory::tile_host::TileHost host(quillory::web_tiles::discover_hooks());
  auto doc = table->mounts[0].doc;
  doc.name = "again";
  doc.hydration.push_back(doc.hydration[0]);
  auto refused = host.publish(doc);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().message, "hydration: component 'git' appears twice");
  EXPECT_FALSE(fs::exists(dir.path() / "pub/again.json"));
}

TEST(Hydration, UrlsLoseTheirCredentials) {
  struct {
    const char* in;
    const char* redacted;
    const char* stripped;
  } cases[] = {
      {"https://u:t@h.example/p?x=1#f", "https://h.example/p", "https://h.example/p?x=1#f"},
      {"https://h.example", "https://h.example", "https://h.example"},
      {"ssh://git@h:22/r.git", "ssh://h:22/r.git", "ssh://h:22/r.git"},
      {"git@h:r.git", "git@h:r.git", "git@h:r.git"},
      {"/srv/mirror.git", "/srv/mirror.git", "/srv/mirror.git"},
      {"a http://x:y@one/ b https://z@two", "a http://one/ b https://two", "a http://one/ b https://two"},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.in).find(' ') == std::string_view::npos) {
      EXPECT_EQ(hy::redact_url(c.in), c.redacted) << c.in;
    }
    EXPECT_EQ(hy::strip_userinfo(c.in), c.stripped) << c.in;
  }
}

}  // namespace
