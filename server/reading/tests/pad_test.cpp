// The pad's routes on a loopback server: the page, the loader, the module
// and the spoken digits with their headers, and the names that are not
// assets; the module's text CID and digest against the server's own.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "server/core/routes.hpp"
#include "server/intake/sessions.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/reading/pad.hpp"
#include "server/reading/routes.hpp"
#include "server/tiles/plugin.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

// Each test gets its own server, with the reading routes and the pad routes on one router, so a
// clash between the two sets would show here as well.
class PadRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // With both settings gone the handler has to serve what `render_pad_page("", "")` returns,
    // which the page test compares byte for byte; a value inherited from the shell would break
    // that.
    env.unset("BASE_PATH");
    env.unset("PAD_CORS_PROXY");
    auto state = std::make_shared<quillory::core::State>();
    state->sessions = std::make_shared<quillory::accounts::Sessions>();
    state->plugins = std::make_shared<quillory::plugin::SharedRegistry>();
    quillory::core::RouteSink sink(state);
    quillory::handlers::register_reading_routes(sink);
    qy::http::Router router;
    // A failed assertion here leaves `server` null, but gtest then skips the test body, so the
    // tests can use the pointer unchecked.
    ASSERT_TRUE(sink.mount(router));
    quillory::handlers::add_pad_routes(router);
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
  }

  // Declared before `server`, so it is destroyed after it: the settings outlive the threads that
  // may read them.
  qy::testing::ScopedEnv env;
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

TEST_F(PadRoutes, ServesThePageTheLoaderAndTheModule) {
  const std::string wasm = qy::testing::slurp(QL_PAD_WASM);
  const std::string loader = qy::testing::slurp(QL_PAD_LOADER);
  // Eight bytes are the magic number and the version, so a module must hold more. The check also
  // stops an empty or missing file from matching an empty response.
  ASSERT_GT(wasm.size(), 8u);
  struct Case {
    std::string path;
    int status;
    std::string type, cache, body;
  } cases[] = {
      {"/pad/", 200, "text/html; charset=utf-8", "no-cache", quillory::handlers::render_pad_page("", "")},
      {"/pad", 200, "text/html; charset=utf-8", "no-cache", quillory::handlers::render_pad_page("", "")},
      {"/pad/pkg/vunst_wasm.js", 200, "application/javascript; charset=utf-8", "public, max-age=3600", loader},
      {"/pad/pkg/vunst_wasm_bg.wasm", 200, "application/wasm", "public, max-age=3600", wasm},
  };
  for (const auto& c : cases) {
    auto r = server->get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(qy::testing::header_of(r, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(qy::testing::header_of(r, "Cache-Control"), c.cache) << c.path;
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not a whole binary
    // module.
    EXPECT_TRUE(r.body == c.body) << c.path << ": " << r.body.size() << " bytes, not " << c.body.size();
  }
  // A version 1 module.
  EXPECT_EQ(wasm.substr(0, 8), std::string("\0asm\x01\0\0\0", 8));
  EXPECT_NE(server->get("/pad/").body.find("<title>"), std::string::npos);
}

TEST_F(PadRoutes, OtherNamesAreNotAssets) {
  // Near misses: changed case, an encoded trailing space, an added or shortened extension, extra
  // path segments, an encoded slash, encoded dots and a digit above 9. All must end in the pad's
  // own "asset not found", not in some other 404.
  for (const char* path : {
           "/pad/pkg/VUNST_WASM.JS", "/pad/pkg/Vunst_wasm.js", "/pad/pkg/x", "/pad/pkg/vunst_wasm.js%20",
           "/pad/pkg/vunst_wasm.js.map", "/pad/pkg/a/vunst_wasm.js", "/pad/pkg/vunst_wasm.js/x",
           "/pad/pkg/..%2Fvunst_wasm.js", "/pad/pkg/%2e%2e", "/pad/pkg/vunst_wasm_bg.was",
           "/pad/samples/d10.raw", "/pad/samples/D1.raw", "/pad/samples/d1.RAW", "/pad/samples/x"}) {
    auto r = server->get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "asset not found") << path;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << path;
    // Real assets may be cached for 3600 s; a miss with the same header could hide a later asset
    // for an hour.
    EXPECT_FALSE(r.header("Cache-Control")) << path;
  }
}

TEST_F(PadRoutes, ServesTenSpokenDigits) {
  // Holds the digit before, so a handler that ignores the number and sends one file for all fails
  // at d1. Digit 0 is compared with the empty string.
  std::string previous;
  for (char d = '0'; d <= '9'; ++d) {
    const std::string path = std::string("/pad/samples/d") + d + ".raw";
    auto r = server->get(path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(qy::testing::header_of(r, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(qy::testing::header_of(r, "Cache-Control"), "public, max-age=3600");
    // 16-bit samples, at least a tenth of a second at 8 kHz, each digit its own.
    EXPECT_EQ(r.body.size() % 2, 0u) << path;
    // 8000 samples a second for 0.1 s are 800 samples, at two bytes each 1600 bytes.
    EXPECT_GE(r.body.size(), 1600u) << path;
    EXPECT_NE(r.body, previous) << path;
    EXPECT_EQ(r.body, qy::testing::slurp(std::string(QL_PAD_SAMPLES "/d") + d + ".raw")) << path;
    previous = r.body;
  }
}

TEST(PadPage, SettingsBecomeScriptLiterals) {
  const std::string page = quillory::handlers::render_pad_page("/pa\"</script>", "https://p.example/?u='{url}'");
  EXPECT_NE(page.find("const SERVER_BASE = \"/pa\\\"\\u003c/script\\u003e\";"), std::string::npos);
  EXPECT_NE(page.find("const PROXY = \"https://p.example/?u='{url}'\";"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos) << "every slot is filled";
}

// The CID the module gives a text is the one the server gives the same
// bytes (a raw leaf), and so is its SHA-256.
TEST(PadModule, TextCidAndDigestAreTheServers) {
#ifndef QL_NODE
  GTEST_SKIP() << "node is not installed";
#else
  // The empty text, plain ASCII, multi-byte characters with a CR LF that must not be normalised,
  // 70000 bytes (more than one 64 KiB WebAssembly page), and control characters and quotes that
  // JSON has to escape on the way in.
  const std::string texts[] = {"", "hello", "caf\u00e9 \U0001F319\r\n\ttabs", std::string(70000, 'x'),
                               "line one\nline two\n", "\x01\x7f<>&\"'"};
  nlohmann::json in = nlohmann::json::array();
  for (const auto& t : texts) in.push_back(t);
  // The loader is imported as an ES module and its default export is given the module's bytes, so
  // nothing is fetched. The texts come in as a JSON array on stdin (descriptor 0), and a [cid,
  // sha256] pair goes out for each in the same order, which lets the loop below match them by
  // index.
  qy::proc::Command cmd(QL_NODE, {"--input-type=module", "-e", R"(
    import fs from 'node:fs';
    import { pathToFileURL } from 'node:url';
    const m = await import(pathToFileURL(process.env.PAD_LOADER).href);
    await m.default(fs.readFileSync(process.env.PAD_WASM));
    const pad = new m.Pad();
    const texts = JSON.parse(fs.readFileSync(0, 'utf8'));
    process.stdout.write(JSON.stringify(texts.map((t) => [pad.cid(t), pad.sha256(t)])));
  )"});
  cmd.env.set("PAD_WASM", QL_PAD_WASM);
  cmd.env.set("PAD_LOADER", QL_PAD_LOADER);
  qy::proc::RunOptions opts;
  opts.stdin_data = in.dump();
  opts.timeout = std::chrono::seconds(60);
  auto out = qy::proc::run(cmd, opts);
  // Two separate failures: the command could not be run, or node ran and reported an error, whose
  // stderr is then shown.
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->success()) << out->err.bytes;
  auto got = nlohmann::json::parse(out->out.bytes);
  ASSERT_EQ(got.size(), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const auto bytes = qy::mf::as_bytes(texts[i]);
    EXPECT_EQ(got[i][0], quillory::ipfs::paste_cid(bytes)) << i;
    EXPECT_EQ(got[i][1], qy::crypto::sha256_hex(texts[i])) << i;
  }
  // A fixed value for "hello" (index 1). The loop would still pass if module and server changed in
  // the same way; this line would not.
  EXPECT_EQ(got[1][0], "bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq");
#endif
}

}  // namespace
