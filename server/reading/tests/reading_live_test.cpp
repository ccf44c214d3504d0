// The reading rows on a loopback server over a small fixture spool.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "server/core/bounds.hpp"
#include "server/core/routes.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "server/model/records.hpp"
#include "server/reading/page_hooks.hpp"
#include "server/reading/routes.hpp"
#include "server/reading/view.hpp"
#include "server/tiles/mount_doc.hpp"
#include "server/tiles/plugin.hpp"
#include "server/tiles/plugin_fragment.hpp"
#include "server/tiles/tile_host.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

using qy::http::ClientResponse;
using qy::testing::header_of;

// A plug-in that answers detect with a card, and one that answers blanks.
class CardPlugin : public quillory::plugin::Plugin {
 public:
  CardPlugin(std::string name, std::string html) : name_(std::move(name)), html_(std::move(html)) {}
  std::string_view name() const override { return name_; }
  std::string_view version() const override { return "1"; }
  std::string_view description() const override { return "test"; }
  quillory::plugin::PluginResult execute(const quillory::plugin::PluginInput& in) override {
    if (in.params.at("action") != "detect") return std::unexpected("no");
    bool blank = html_.find_first_not_of(' ') == std::string::npos;
    return quillory::plugin::PluginOutput{{"tile_html", blank ? html_ : html_ + in.id}};
  }

 private:
  std::string name_, html_;
};

quillory::model::PasteIndex entry(std::string id, std::string title, std::string author, std::string client,
                                  std::vector<std::string> keywords, std::string ts, std::uint64_t size) {
  quillory::model::PasteIndex r;
  r.id = std::move(id);
  r.title = std::move(title);
  r.author = std::move(author);
  r.client = std::move(client);
  r.keywords = std::move(keywords);
  r.timestamp = std::move(ts);
  r.size = size;
  return r;
}

class ReadingLive : public ::testing::Test {
 protected:
  void SetUp() override {
    spool = home.spool().string();
    env.set("UUCP_SPOOL", spool);
    env.set("JOLV_ACCOUNTS", spool + "/accounts.jsonl");
    env.unset("BASE_PATH");
    env.unset("BASE_URL");
    env.unset("JOLV_TILE_PUBLISH_TOKEN");
    write_fixture();
    write_mount();

    auto state = std::make_shared<quillory::core::State>();
    state->tile_host = std::make_shared<quillory::tile_host::TileHost>();
    quillory::tile_host::set_agents(std::make_shared<quillory::accounts::Sessions>());
    state->sessions = quillory::tile_host::agents();
    state->plugins = std::make_shared<quillory::plugin::SharedRegistry>();
    state->plugins->registry.register_plugin(std::make_unique<CardPlugin>("alpha", "<p>alpha card for "));
    state->plugins->registry.register_plugin(std::make_unique<CardPlugin>("blank", "   "));
    state->plugins->registry.register_plugin(std::make_unique<CardPlugin>("lean-ctx", "<p>never "));
    quillory::core::RouteSink sink(state);
    quillory::handlers::register_reading_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
    base = server->base_url();
  }

  void put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(qy::fs::make_dirs(std::filesystem::path(spool + "/" + name).parent_path()));
    std::ofstream(spool + "/" + name, std::ios::binary) << bytes;
  }

  void write_fixture() {
    std::vector<quillory::model::PasteIndex> rows = {
        entry("first", "First", "alice", "curl", {"net", "rust"}, "20240105_101500", 10),
        entry("mid", "Middle", "", "", {"net"}, "20240110_120000", 2000),
        entry("last", "apple", "Bob", "python", {"go"}, "20240120_080000", 30),
        entry("viacid", "Via CID", "", "", {}, "20230101_000000", 5),
    };
    rows[3].ipfs_cid = "bafkreiviacid";
    rows[1].uucp_path = spool + "/mid.txt";
    std::string index;
    for (const auto& r : rows) index += quillory::model::write_paste_index(r) + "\n";
    index += "not json\n";
    put("index.jsonl", index);
    put("first.txt", "Title: First <t>\nAuthor:  \nIPFS: \n\nhello lean_ctx world\n[[tile-plugins]]\n");
    put("mid.txt", "Title: Middle\r\nClient: node\r\n\r\nmid body github_pat_0123456789abcdefghij_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopq\r\n");
    put("last.txt", "\nTitle: a\nTitle: apple\n\nlast body");
    put("viacid.txt", "Title: Via CID\nAuthor: a&b |tag:x\n\nreached through the index");
    put("alias.cid", " first \n");
    put("badalias.cid", "../etc\n");
    put("20240101_000000_img.png", "PNGDATA");
    put("20240101_000001_img.gif", "GIFDATA");
    put("doc.pdf.meta", "Title: Doc \"one\"\nMime: application/pdf\nSize: 1234\n");
    put("doc.pdf", "%PDF");
    put("arch.mht", "MIME-Version: 1.0\r\n\r\n<html><script>x()</script></html>");
    put("pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
    put("notes.txt.bin", "x");
    put("bad.txt", "ok \xff <b>");
    put("accounts.jsonl", "{\"name\":\"ivy\"}\n");
    put(".hidden", "secret");
    // A link in the spool to a file outside it.
    std::ofstream(home.state().string() + "/outside.dat") << "outside";
    std::filesystem::create_symlink(home.state().string() + "/outside.dat", spool + "/leak.dat");
    put("pellum-results/render_first.png", "PNGRESULT");
    put("pellum-results/x_other.GIF", "GIFRESULT");
    put("pellum-results/page.mht", "MHTRESULT");
  }

  // One static mount, "demo", whose document is also stored as a paste.
  void write_mount() {
    std::string mounts = home.state().string() + "/mounts";
    std::string site = home.state().string() + "/site";
    env.set("JOLV_TILE_MOUNTS", mounts);
    env.set("JOLV_TILE_PUBLISH_DIR", home.state().string() + "/published");
    env.set("JOLV_TILE_LIB_CACHE", home.state().string() + "/libs");
    ASSERT_TRUE(qy::fs::make_dirs(mounts));
    ASSERT_TRUE(qy::fs::make_dirs(site));
    std::ofstream(site + "/index.html") << "<p>live hello</p>";
    quillory::tile_mount::MountDoc doc;
    doc.name = "demo";
    doc.title = "Demo tile";
    doc.version = "1";
    doc.provider.v = quillory::tile_mount::StaticProvider{site, "index.html"};
    std::string text = quillory::tile_mount::write_mount_doc_pretty(doc);
    std::ofstream(mounts + "/demo.json") << text;
    put("tiledoc.txt", "Title: tile doc\n\n" + text + "\nsee https://github.com/acme/widget\n");
    doc.name = "unmounted";
    put("lonely.txt", "Title: lonely\n\n" + quillory::tile_mount::write_mount_doc_pretty(doc));
    put("yeb.txt", "Title: yeb\n\n[[yeb-plugins]]\n");
  }

  ClientResponse get(const std::string& path, qy::http::HeaderPairs headers = {}) {
    return server->get(path, std::move(headers));
  }
  static bool has(const std::string& body, std::string_view s) { return body.find(s) != std::string::npos; }

  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::string spool;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  std::string base;
};

TEST_F(ReadingLive, PasteLookups) {
  std::string long_id(252, 'a');
  struct Case {
    std::string path;
    int status;
    std::string needle;  // in the body
  } cases[] = {
      {"/paste/first", 200, "<h1>First &lt;t&gt;</h1>"},
      {"/paste/alias", 200, "<h1>First &lt;t&gt;</h1>"},           // alias file
      {"/paste/bafkreiviacid", 200, "reached through the index"},  // ipfs_cid of an entry
      {"/paste/" + long_id, 400, "Invalid paste id"},
      {"/paste/" + std::string(251, 'a'), 404, "Paste not found"},
      {"/paste/.first", 400, "Invalid paste id"},
      {"/paste/a%5Cb", 400, "Invalid paste id"},
      {"/paste/a%01b", 400, "Invalid paste id"},
      {"/paste/badalias", 404, "Paste not found"},
      {"/paste/nothing", 404, "Paste not found"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(has(r.body, c.needle)) << c.path << "\n" << r.body.substr(0, 300);
  }
  auto page = get("/paste/first");
  EXPECT_EQ(header_of(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(has(page.body, "Next \u2192</a>"));
  EXPECT_FALSE(has(page.body, "\u2190 Prev"));
  // Blank Author falls back to the index entry; the client shows its icon.
  EXPECT_TRUE(has(page.body, "<a href=\"/browse?filter=author:alice\">alice</a>"));
  EXPECT_TRUE(has(page.body, "\u2328\uFE0F via curl"));
  EXPECT_TRUE(has(page.body, "<pre id=\"content\""));
  EXPECT_TRUE(has(page.body, "Related Posts:</h3><div style=\"background:#111;padding:10px;margin:10px 0\"><div style=\"padding:5px\"><a href=\"/paste/mid\">Middle</a>"));
  EXPECT_TRUE(has(page.body, "const title = \"First \\u003ct\\u003e\";"));
  EXPECT_TRUE(has(page.body, "# No IPFS CID available"));
  EXPECT_FALSE(page.header("set-cookie"));
  EXPECT_EQ(quillory::handlers::lint_html(page.body), std::vector<std::string>{});
  // An identified caller gets the tile session cookie, when a deployment
  // token exists.
  std::string token = quillory::tile_host::agents()->issue("ivy");
  qy::http::HeaderPairs as_ivy = {{"Cookie", "jolv_session=" + token}};
  EXPECT_FALSE(get("/paste/first", as_ivy).header("set-cookie"));
  env.set("JOLV_TILE_PUBLISH_TOKEN", "deploy-token-for-tests");
  EXPECT_TRUE(header_of(get("/paste/first", as_ivy), "set-cookie").starts_with("jolv_tile_session="));
  EXPECT_FALSE(get("/paste/first").header("set-cookie"));
  env.unset("JOLV_TILE_PUBLISH_TOKEN");

  auto mid = get("/paste/mid");
  EXPECT_TRUE(has(mid.body, "unattributed"));
  EXPECT_TRUE(has(mid.body, "\U0001F7E2 via node"));
  EXPECT_TRUE(has(mid.body, ">mid body [redacted:"));  // scrubbed, no leading line break
  EXPECT_TRUE(has(mid.body, "\u2190 Prev</a>"));
  auto via = get("/paste/viacid");
  EXPECT_TRUE(has(via.body, "href=\"/ipfs/bafkreiviacid\" target=\"_blank\"")) << via.body;
  EXPECT_TRUE(has(via.body, "$ curl &#39;" + base + "/ipfs/bafkreiviacid&#39;</button>")) << via.body;
  EXPECT_TRUE(has(via.body, "const ipfsCid = \"bafkreiviacid\";"));
  // The author link filters on that author alone, whatever it holds.
  EXPECT_TRUE(has(via.body, "<a href=\"/browse?filter=author:a%26b%20%7Ctag%3Ax\">a&amp;b |tag:x</a>")) << via.body;
  auto last = get("/paste/last");
  EXPECT_TRUE(has(last.body, "<h1>apple</h1>"));  // the later header line wins
}

TEST_F(ReadingLive, FilePages) {
  struct Case {
    std::string path;
    std::vector<std::string> needles;
  } cases[] = {
      {"/paste/img", {"<img src=\"/file/img\"", "MIME: image/gif | 7 bytes"}},  // the gif wins over the png
      {"/paste/doc", {"<p>CID:  | IPFS: </p>", "Doc &quot;one&quot;</a> (application/pdf, 1234 bytes)"}},
      {"/paste/arch", {"MHT web archive", "MIME: text/html", "<iframe src=\"/file/arch\" sandbox "}},
      {"/paste/pic", {"<img src=\"/file/pic\"", "Render Animated GIF"}},
      {"/paste/bad", {"<pre style=\"white-space:pre-wrap;word-wrap:break-word\">ok \uFFFD &lt;b&gt;</pre>", "MIME: text/plain | 8 bytes"}},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    for (const auto& n : c.needles) EXPECT_TRUE(has(r.body, n)) << c.path << ": " << n << "\n" << r.body;
    EXPECT_FALSE(has(r.body, "<object")) << c.path;
  }
  // A text file past FILE_VIEW_LIMIT is linked with its size, not read.
  put("long.log", std::string(40, 'x'));
  quillory::core::Bounds b;
  b.file_view = 32;
  quillory::core::set_bounds(b);
  auto big = get("/paste/long");
  quillory::core::set_bounds(quillory::core::Bounds{});
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(has(big.body, "<a href=\"/file/long\">long</a> (text/plain, 40 bytes)")) << big.body;
  EXPECT_FALSE(has(big.body, std::string(40, 'x')));
}

TEST_F(ReadingLive, SpoolFilesAndRenders) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
    bool sandboxed;
  } cases[] = {
      {"/file/img", 200, "image/gif", "GIFDATA", false},
      {"/file/20240101_000000_img.png", 200, "image/png", "PNGDATA", false},
      {"/file/pic.svg", 200, "image/svg+xml", "", true},
      {"/file/arch", 200, "text/html", "", true},
      {"/file/accounts", 404, "", "File not found", false},
      {"/file/accounts.jsonl", 404, "", "File not found", false},
      {"/file/index.jsonl", 404, "", "File not found", false},
      {"/file/alias.cid", 404, "", "File not found", false},
      {"/file/doc.pdf.meta", 404, "", "File not found", false},
      {"/file/.hidden", 404, "", "File not found", false},
      {"/file/leak.dat", 404, "", "File not found", false},
      {"/file/leak", 404, "", "File not found", false},
      {"/file/..%2Findex.jsonl", 404, "", "File not found", false},
      {"/file/other.GIF", 200, "image/gif", "GIFRESULT", false},  // from the results folder
      {"/render/render_first.png", 200, "image/png", "PNGRESULT", false},
      {"/render/x_other.GIF", 200, "image/gif", "GIFRESULT", false},  // by the table, not the gif rule
      // The archive rule belongs to /file: a result named .mht is served by the table.
      {"/render/page.mht", 200, "application/octet-stream", "MHTRESULT", false},
      {"/render/missing.png", 404, "", "render not found", false},
      {"/render/..%2Findex.jsonl", 404, "", "render not found", false},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.type.empty()) {
      EXPECT_TRUE(header_of(r, "content-type").starts_with(c.type)) << c.path << " " << header_of(r, "content-type");
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    EXPECT_EQ(header_of(r, "content-security-policy") == "sandbox", c.sandboxed) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(header_of(r, "x-content-type-options"), "nosniff") << c.path;
    }
  }
}

TEST_F(ReadingLive, RawSplitPreview) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string needle;
  } cases[] = {
      {"/raw/first", 200, "text/plain", "hello lean_ctx world\n[[tile-plugins]]"},
      {"/raw/alias", 200, "text/plain", "hello lean_ctx world"},
      {"/raw/mid", 200, "text/plain", "mid body [redacted:"},
      {"/raw/nothing", 404, "text/plain", "Paste not found"},
      {"/raw/.x", 404, "text/plain", "Paste not found"},
      {"/paste/first/split", 200, "text/html; charset=utf-8", "Split First &lt;t&gt; - quillory"},
      {"/paste/last/split", 200, "text/html; charset=utf-8", "ID: last | 20240120_080000"},
      {"/paste/viacid/split", 200, "text/html; charset=utf-8", "Split paste: Via CID"},
      {"/paste/.x/split", 400, "", "Invalid paste id"},
      {"/paste/" + std::string(252, 'b') + "/split", 400, "", "Invalid paste id"},
      {"/paste/badalias/split", 404, "", "Paste not found"},
      {"/paste/nothing/split", 404, "", "Paste not found"},
      {"/preview/first", 200, "text/html", "Title: First &lt;t&gt;"},
      {"/preview/no%3Cpe", 200, "text/html", "<title>Preview: no&lt;pe</title>"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(header_of(r, "content-type"), c.type) << c.path;
    EXPECT_TRUE(has(r.body, c.needle)) << c.path << "\n" << r.body.substr(0, 400);
  }
  EXPECT_EQ(get("/raw/nothing").body, "Paste not found");
  // Repeated raw reads follow changes of the file, the aliases and the index.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/raw/last").body, "last body");
  put("last.txt.new", "Title: apple\n\nchanged body");
  std::filesystem::rename(spool + "/last.txt.new", spool + "/last.txt");
  EXPECT_EQ(get("/raw/last").body, "changed body");
  EXPECT_EQ(get("/raw/later").body, "Paste not found");
  put("later.cid", "last");
  EXPECT_EQ(get("/raw/later").body, "changed body");
  auto moved = entry("last", "apple", "", "", {}, "20240120_080000", 1);
  moved.uucp_path = spool + "/first.txt";
  ASSERT_TRUE(qy::fs::append_line(spool + "/index.jsonl", quillory::model::write_paste_index(moved)));
  EXPECT_EQ(get("/raw/last").body, "changed body");  // the first entry of an id counts
  EXPECT_TRUE(has(get("/preview/nothing").body, "<pre>Paste not found</pre>"));
}

TEST_F(ReadingLive, RawLargePastesComeFromTheirFile) {
  // Past the in-memory bound (4 MiB): the header, the sheaf section and the
  // white space at both ends go, and a secret across the read windows is
  // still scrubbed.
  std::string body = "first line\n";
  for (int i = 0; i < 120'000; ++i) body += "line of text 0123456789 " + std::to_string(i) + "\n";
  const std::string secret = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
  body += "Authorization: Bearer " + secret + "\n";
  for (int i = 0; i < 120'000; ++i) body += "more text é 😀 " + std::to_string(i) + "\n";
  body += "last line";
  ASSERT_GT(body.size(), 5u << 20);
  put("big.txt", "Title: Big\nSheaf: 1,2\n\n \t\n" + body + "\n \n<div typeof=\"vunst:SheafSection\">x</div>\n" +
                     "\n&lt;div typeof=\"vunst:SheafSection\">y\n");
  put("bigbad.txt", "Title: Bad\n\n" + std::string(5u << 20, 'b') + "\xff");
  auto r = get("/raw/big");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header_of(r, "content-type"), "text/plain");
  EXPECT_TRUE(r.body.starts_with("first line\nline of text 0123456789 0\n")) << r.body.substr(0, 80);
  EXPECT_TRUE(r.body.ends_with("more text é 😀 119999\nlast line\n \n<div typeof=\"vunst:SheafSection\">x</div>"))
      << r.body.substr(r.body.size() - 120);
  EXPECT_EQ(r.body.find(secret), std::string::npos);
  EXPECT_TRUE(has(r.body, "\nAuthorization: Bearer [redacted:")) << r.body.substr(r.body.find("Authorization"), 80);
  EXPECT_EQ(get("/raw/bigbad").body, "Paste not found");
}

TEST_F(ReadingLive, PastesPastTheViewBoundAreNotRendered) {
  const auto saved = quillory::core::bounds();
  auto small = saved;
  small.file_view = 100;
  quillory::core::set_bounds(small);
  put("long.txt", "Title: Long <t>\n\n" + std::string(100, 'x'));
  auto page = get("/paste/long");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "<p class=\"too-large\">paste too large to show (117 bytes)</p>\n<p><a href=\"/raw/long\">"))
      << page.body;
  EXPECT_FALSE(has(page.body, "xxxx"));
  EXPECT_EQ(get("/raw/long").body, std::string(100, 'x'));
  auto preview = get("/preview/long");
  EXPECT_EQ(preview.status, 200);
  EXPECT_TRUE(has(preview.body, "<h1>Preview: long</h1>\n<p class=\"too-large\">paste too large to show (117 bytes)</p>\n"
                                "<p><a href=\"/raw/long\">Raw text</a></p>"))
      << preview.body;
  EXPECT_FALSE(has(preview.body, "xxxx"));
  EXPECT_TRUE(has(get("/preview/first").body, "Title: First &lt;t&gt;"));
  EXPECT_TRUE(has(get("/paste/first").body, "hello lean_ctx world"));
  quillory::core::set_bounds(saved);
}

TEST_F(ReadingLive, CardsFire) {
  auto page = get("/paste/first");
  // The page's own lean-ctx card, with the name quoted for the script and
  // then for the attribute.
  EXPECT_TRUE(has(page.body, "<div class=\"lean-ctx-tile\""));
  EXPECT_TRUE(has(page.body, "onclick=\"runLeanCtx(&quot;first&quot;, &quot;tools_list&quot;)\""));
  EXPECT_FALSE(has(page.body, "class=\"git-tile\""));
  // Without a session the tile plug-ins do not run.
  EXPECT_TRUE(has(page.body, "tile plugins run only with a session"));
  EXPECT_FALSE(has(page.body, "alpha card for"));

  env.set("JOLV_TILE_PUBLISH_TOKEN", "deploy-token-for-tests");
  auto ran = get("/paste/first", {{"x-tile-token", "deploy-token-for-tests"}});
  EXPECT_TRUE(has(ran.body, "\U0001F5C2 tile plugins \u00B7 1 of 2 run returned a card")) << ran.body;
  EXPECT_TRUE(has(ran.body, "3 registered;"));
  EXPECT_TRUE(has(ran.body, "already drawn in their own slot: lean-ctx"));
  EXPECT_TRUE(has(ran.body, "no card from: blank"));
  EXPECT_TRUE(has(ran.body, "<p>alpha card for first"));
  EXPECT_FALSE(has(ran.body, "<p>never"));

  // No marker: no tile plug-ins card at all.
  EXPECT_FALSE(has(get("/paste/last").body, "tile plugins"));
}

TEST_F(ReadingLive, MountDocumentPastes) {
  auto page = get("/paste/tiledoc");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(has(page.body, "<div class=\"paste-live-tile\" style=\"margin:10px 0;border:1px solid #1d2740\"><p>live hello</p></div>"))
      << page.body;
  // A mount document that no mount serves: no live tile.
  auto lonely = get("/paste/lonely");
  ASSERT_EQ(lonely.status, 200);
  EXPECT_FALSE(has(lonely.body, "paste-live-tile"));
  // Both get the launch card of their document.
  EXPECT_TRUE(has(page.body, "/tile/demo/")) << page.body;
  EXPECT_TRUE(has(lonely.body, "/tile/unmounted/"));
  // The plug-in mounts card reads the live table.
  EXPECT_TRUE(has(get("/paste/yeb").body, "class=\"yeb-plugins-tile\""));
  EXPECT_FALSE(has(page.body, "yeb-plugins-tile"));
}

TEST_F(ReadingLive, CardsThroughInstalledRenderers) {
  namespace pf = quillory::plugin_fragment;
  namespace rh = quillory::handlers;
  put("cards.txt", "Title: cards\n\n[[pr-queue]] deck here, repo at git@example:x\n");
  auto none = [](std::string_view, std::string_view, std::string_view) { return std::optional<std::string>(); };
  // The dispatcher's renderer is used while the page has none of its own.
  pf::install_card("pr_queue", [](std::string_view id, std::string_view, std::string_view) {
    return std::optional<std::string>(fmt::format("<div id=\"prq\">{}</div>", id));
  });
  pf::install_card("git", [](std::string_view, std::string_view, std::string_view text) {
    return text.find("git@") != std::string_view::npos ? std::optional<std::string>("<i>git</i>") : std::nullopt;
  });
  auto first = get("/paste/cards").body;
  EXPECT_TRUE(has(first, "<div id=\"prq\">cards</div>"));
  EXPECT_TRUE(has(first, "<div class=\"git-tile\""));  // the page's own card, the plug-in's detector
  EXPECT_FALSE(has(first, "<i>git</i>"));
  rh::install_page_card("pr-queue", [](const rh::CardContext& c) {
    return std::optional<std::string>(fmt::format("<div id=\"own-prq\">{} {}</div>", c.name, c.priority_item->has_value()));
  });
  rh::install_page_detector("git", [](std::string_view) { return false; });
  auto second = get("/paste/cards").body;
  pf::install_card("pr_queue", none);
  pf::install_card("git", none);
  rh::install_page_card("pr-queue", {});
  rh::install_page_detector("git", {});
  EXPECT_TRUE(has(second, "<div id=\"own-prq\">cards false</div>"));
  EXPECT_FALSE(has(second, "id=\"prq\""));
  EXPECT_FALSE(has(second, "git-tile"));
}

TEST_F(ReadingLive, SectionsFromInstalledHooks) {
  put("marked.txt", "Title: marked\n\n@@page lean_ctx\nvisible line\n");
  quillory::handlers::PastePageHooks hooks;
  hooks.strip_page_markers = [](std::string_view body) {
    std::string out;
    for (std::size_t at = 0; at < body.size();) {
      auto nl = body.find('\n', at);
      std::string_view line = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      if (!line.starts_with("@@page")) out += std::string(line) + "\n";
      at = nl == std::string_view::npos ? body.size() : nl + 1;
    }
    return out;
  };
  hooks.action_items = [](std::string_view) { return std::vector<std::string>{"ship it"}; };
  std::string seen_mode;
  hooks.resolve_mode = [&](std::optional<std::string_view> mode, const std::vector<std::string>&, std::string_view) {
    seen_mode = mode ? std::string(*mode) : "none";
    return mode ? std::optional<std::string>("markdown") : std::nullopt;
  };
  hooks.switch_bar = [](std::string_view, std::string_view, const std::optional<std::string>& mode) {
    return "<nav id=\"modebar\">" + mode.value_or("plain") + "</nav>";
  };
  hooks.mode_view = [](const std::string& mode, std::string_view name, std::string_view, std::string_view text,
                       const std::vector<const quillory::model::PasteIndex*>& entries, const std::optional<std::string>&) {
    return fmt::format("<div id=\"modeview\">{} {} {} {}</div>", mode, name, text.size(), entries.size());
  };
  hooks.cid_refs = [](const std::string&, const std::vector<const quillory::model::PasteIndex*>&, std::string_view name,
                      std::string_view) { return fmt::format("<div id=\"cidrefs\">{}</div>", name); };
  quillory::handlers::install_paste_page_hooks(hooks);
  auto page = get("/paste/marked?x=1&mode=md%20x");
  quillory::handlers::clear_paste_page_hooks();
  EXPECT_EQ(seen_mode, "md%20x");  // taken raw
  EXPECT_TRUE(has(page.body, "<nav id=\"modebar\">markdown</nav>"));
  EXPECT_TRUE(has(page.body, "<div id=\"modeview\">markdown marked 13 4</div>"));
  EXPECT_TRUE(has(page.body, "<div id=\"cidrefs\">marked</div>"));
  EXPECT_TRUE(has(page.body, "data-action=\"ship it\""));
  EXPECT_TRUE(has(page.body, "style=\"cursor:pointer\">visible line\n</pre>"));
  EXPECT_TRUE(has(page.body, "class=\"lean-ctx-tile\""));  // cards still see the marker line
}

// Two subsystems install their own sections at start-up; neither wipes the
// other's, and a whole-struct install keeps the hooks it does not set.
TEST_F(ReadingLive, HooksInstalledByTwoModulesBothTakeEffect) {
  put("both.txt", "Title: both\n\nbody text\n");
  namespace h = quillory::handlers;
  // The CID module.
  h::install_cid_refs([](const std::string&, const std::vector<const quillory::model::PasteIndex*>&, std::string_view name,
                         std::string_view) { return fmt::format("<div id=\"cidrefs\">{}</div>", name); });
  // The view-mode module.
  h::install_switch_bar([](std::string_view, std::string_view, const std::optional<std::string>&) {
    return std::string("<nav id=\"modebar\">modes</nav>");
  });
  h::PastePageHooks actions;
  actions.action_items = [](std::string_view) { return std::vector<std::string>{"review it"}; };
  h::install_paste_page_hooks(actions);
  auto page = get("/paste/both");
  h::clear_paste_page_hooks();
  EXPECT_TRUE(has(page.body, "<div id=\"cidrefs\">both</div>"));
  EXPECT_TRUE(has(page.body, "<nav id=\"modebar\">modes</nav>"));
  EXPECT_TRUE(has(page.body, "data-action=\"review it\""));
  EXPECT_FALSE(has(get("/paste/both").body, "id=\"cidrefs\""));
}

TEST_F(ReadingLive, Browse) {
  struct Case {
    std::string query;
    std::vector<std::string> needles;
    std::vector<std::string> absent;
  } cases[] = {
      {"", {"<div class=\"count\">4 pastes</div>", "1\u20134 of 4", "net <b>2</b>", "alice <b>1</b>"}, {}},
      {"?author=ALICE", {"1 of 4 pastes \u2014 author ALICE", "/paste/first\""}, {"/paste/last\""}},
      {"?filter=kw:net|date:202401", {"2 of 4 pastes \u2014 tag net \u00B7 day 202401"}, {"/paste/last\""}},
      {"?from=2024-01-06&to=2024-01-31", {"2 of 4 pastes \u2014 2024-01-06 \u2192 2024-01-31", "value=\"2024-01-06\""}, {"/paste/first\""}},
      {"?from=20250101", {"2025-01-01 \u2192 any", "Nothing in the spool matches this.", "1\u20130 of 0"}, {}},
      {"?q=MIDDLE", {"1 of 4 pastes \u2014 text &quot;middle&quot;"}, {}},
      {"?per=5&page=99", {"1\u20134 of 4"}, {"class=\"pager\"><span class=\"range\">1\u20134 of 4</span><a"}},
  };
  for (const auto& c : cases) {
    auto r = get("/browse" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(header_of(r, "content-type"), "text/html; charset=utf-8");
    for (const auto& n : c.needles) EXPECT_TRUE(has(r.body, n)) << c.query << ": " << n;
    for (const auto& n : c.absent) EXPECT_FALSE(has(r.body, n)) << c.query << ": " << n;
  }
  // Sort orders, by where each id appears on the page.
  auto order = [&](const std::string& q) {
    auto body = get("/browse" + q).body;
    std::vector<std::pair<std::size_t, std::string>> at;
    for (std::string id : {"first", "mid", "last", "viacid"}) at.emplace_back(body.find("/paste/" + id + "\""), id);
    std::sort(at.begin(), at.end());
    std::string s;
    for (auto& [p, id] : at) s += id + " ";
    return s;
  };
  EXPECT_EQ(order(""), "last mid first viacid ");
  EXPECT_EQ(order("?sort=bogus"), "last mid first viacid ");
  EXPECT_EQ(order("?sort=oldest"), "viacid first mid last ");
  EXPECT_EQ(order("?sort=size"), "mid last first viacid ");
  EXPECT_EQ(order("?sort=tags"), "first mid last viacid ");
  EXPECT_EQ(order("?sort=title"), "last first mid viacid ");

  // An appended line shows on the next request.
  auto more = entry("fresh", "Fresh", "carol", "", {}, "20250101_000000", 1);
  ASSERT_TRUE(qy::fs::append_line(spool + "/index.jsonl", quillory::model::write_paste_index(more)));
  EXPECT_TRUE(has(get("/browse").body, "5 pastes"));
}

// The text fields as the query reader reads them; page and per with the
// whole-number reader: digits only, an empty one is none given.
TEST_F(ReadingLive, BrowseQueryReader) {
  const std::string whole = "expected a whole number (digits only)";
  const std::pair<std::string, std::string> cases[] = {
      {"", "ok"},
      {"q=a&page=2", "ok"},
      {"page=", "ok"},
      {"per=18446744073709551616", "ok"},
      {"page=abc", "page: " + whole},
      {"page=-1", "page: " + whole},
      {"page=+5", "page: " + whole},
      {"page=5x", "page: " + whole},
      {"page=null", "page: " + whole},
      {"per=1.0", "per: " + whole},
      {"q=a&q=b", "duplicate field `q`"},
      {"per=10&per=20", "duplicate field `per`"},
      {"page=1&zzz=3", "ok"},
      {"page= 5", "page: " + whole},
  };
  int n = 0;
  for (const auto& [query, expected] : cases) {
    std::string sent;
    for (char ch : query) sent += ch == ' ' ? std::string("%20") : std::string(1, ch);
    auto r = get("/browse?" + sent);
    if (expected == "ok") {
      EXPECT_EQ(r.status, 200) << query;
    } else {
      EXPECT_EQ(r.status, 400) << query;
      EXPECT_EQ(r.body, "Query deserialize error: " + expected) << query;
    }
    ++n;
  }
  EXPECT_GT(n, 5);
}

TEST_F(ReadingLive, HomeAndAnimation) {
  auto home_page = get("/?reply_to=a%22%3Cb&x=1");
  EXPECT_EQ(home_page.status, 200);
  EXPECT_TRUE(has(home_page.body, "id=\"reply_to\" value=\"a&quot;&lt;b\""));
  EXPECT_TRUE(has(home_page.body, "<a href=\"/browse\">\U0001F4DA Browse</a>"));
  env.set("BASE_PATH", "/x");
  EXPECT_TRUE(has(get("/").body, "<a href=\"/x/browse\">\U0001F4DA Browse</a>"));
  env.unset("BASE_PATH");

  auto job = get("/pellum/pic");
  EXPECT_EQ(job.status, 202);
  auto j = nlohmann::json::parse(job.body);
  EXPECT_EQ(j["id"], "pic");
  EXPECT_EQ(j["status"], "submitted");
  EXPECT_EQ(qy::fs::read_file(spool + "/svg2anim-jobs/pic").value_or(""), spool + "/pic.svg");
  // The worker takes the job; asking again writes none: one job per upload.
  std::filesystem::remove(spool + "/svg2anim-jobs/pic");
  for (int i = 0; i < 3; ++i) {
    auto again = get("/pellum/pic");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(nlohmann::json::parse(again.body)["status"], "already submitted");
  }
  EXPECT_FALSE(std::filesystem::exists(spool + "/svg2anim-jobs/pic"));
  auto none = get("/pellum/nothing");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"SVG not found"})");
}

}  // namespace
