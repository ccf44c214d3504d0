// The paste routes with the identity rows and the guard, served on a
// loopback port from a fresh spool and block store per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/fs/fs.hpp"
#include "server/core/routes.hpp"
#include "server/intake/guard.hpp"
#include "server/intake/identity_routes.hpp"
#include "server/intake/paste_routes.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/tile_access.hpp"
#include "server/intake/tests/identity_fixture.hpp"
#include "server/model/index.hpp"
#include "server/model/spool.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace paste_test {

using qy::http::HeaderPairs;
using json = nlohmann::json;

inline const HeaderPairs kJson = {{"Content-Type", "application/json"}};
inline const HeaderPairs kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

struct FormField {
  // Written between quotes without escaping, as is filename, so neither may contain a quote or a
  // line break.
  std::string name;
  std::string value;
  // When unset, the part gets no filename parameter, which makes it a plain field and not a file
  // part.
  std::optional<std::string> filename = std::nullopt;
};

// A multipart/form-data body with the given boundary.
inline std::string multipart_body(const std::vector<FormField>& fields, const std::string& boundary = "XyZ") {
  std::string out;
  for (const auto& f : fields) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (f.filename) out += "; filename=\"" + *f.filename + "\"";
    // The value goes in as raw bytes, so tests can send invalid UTF-8. It must not contain a line
    // that starts with the boundary, as that would end the part early.
    out += "\r\n\r\n" + f.value + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

// Tests reach the handlers over HTTP with send(), or directly with spool() and sessions, and both
// ways work on the same folder.
class PasteLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before the rows and the server are built, so that they start with
    // this test's folders.
    intake_test::identity_env(env, home);
    env.set("IPFS_PATH", (home.state() / "ipfs").string());
    // Keeps tests from copying blocks to a pool; a test that wants one sets its own address.
    env.set("PASTE_BLOCK_POOL", "off");
    env.set("BUG_REPORT_CAPTURE_DIRS", (home.state() / "captures").string());
    auto rows = intake_test::identity_rows(quillory::handlers::register_paste_routes);
    ASSERT_TRUE(rows.router);
    // Shared with the routes, so a session issued here is accepted by the server. It must be kept
    // before the router is moved into the app.
    sessions = rows.sessions;
    qy::http::App app(std::move(*rows.router));
    app.set_guard(quillory::mutation_guard::Guard{});
    server = std::make_unique<qy::testing::LoopbackServer>(std::move(app));
    ASSERT_TRUE(server->started());
    // The agent is "ivy", the author that logged-in posts are expected to carry.
    cookie = {{"Cookie", "jolv_session=" + sessions->issue("ivy")}};
  }

  std::string spool() const { return home.spool().string(); }

  qy::http::ClientResponse send(const std::string& method, const std::string& path, std::string body = "",
                                HeaderPairs headers = {}) {
    return server->send(method, path, std::move(body), std::move(headers));
  }
  // Headers plus the agent's session cookie.
  HeaderPairs as_agent(HeaderPairs h) const {
    h.insert(h.end(), cookie.begin(), cookie.end());
    return h;
  }
  template <class R>
  static json body_json(const R& r) {
    // Invalid JSON gives a discarded value and no exception. The template takes both client and
    // handler responses, as it needs just a body.
    return json::parse(r.body, nullptr, false);
  }

  // Names in the spool other than the index, its lock and the creation
  // journal's files.
  std::vector<std::string> spool_names() const {
    std::vector<std::string> out;
    if (auto l = qy::fs::list_dir(home.spool()))
      for (auto& e : *l)
        if (e.name != "index.jsonl" && e.name != ".index.lock" && !e.name.starts_with(".journal."))
          out.push_back(e.name);
    return out;
  }
  // The marker makes a missing file show up as a failed comparison and not as a crash.
  std::string read(const std::string& path) const { return qy::fs::read_file(path).value_or("<unreadable>"); }
  std::vector<quillory::model::PasteIndex> index() const { return quillory::handlers::read_index_entries(spool()); }

  // Members are destroyed in reverse order, so the server goes before the sessions, environment
  // and home it was started with. Keep it declared after them.
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::shared_ptr<quillory::accounts::Sessions> sessions;
  std::unique_ptr<qy::testing::LoopbackServer> server;
  HeaderPairs cookie;
};

}  // namespace paste_test
