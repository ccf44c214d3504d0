/*
 * Pins which method and path pairs the mutation guard holds back, the reason given for each, and
 * the text of the refusal. guarded_reason returns an optional that is empty when the request
 * passes. Reasons are compared in full, so rewording one in the guard means changing it here too.
 */
#include <gtest/gtest.h>

#include "server/intake/guard.hpp"

namespace mg = quillory::mutation_guard;

namespace {

TEST(GuardTable, WhichRequestsAreGuarded) {
  struct Case {
    const char* method;
    const char* path;
    const char* reason;  // nullptr: passes
  };
  const char* reload = "it rebuilds the mount table";
  const char* upgrade = "it rewrites every paste record";
  const char* plugin = "it runs a registered plugin, and a plugin may run a program";
  const char* scan = "it rescans the spool and rewrites the queue";
  // A guarded path covers itself and what lies below it, but not longer names: "/upgrade/" is
  // held, "/upgraded" is not. "/plugin/" is guarded from its slash on, so "/plugin" passes.
  const Case cases[] = {
      {"GET", "/api/tiles/reload", nullptr},
      {"HEAD", "/upgrade", nullptr},
      {"OPTIONS", "/plugin/x/y", nullptr},
      {"FOO", "/upgrade", nullptr},
      {"post", "/upgrade", nullptr},  // methods are compared as sent
      {"POST", "/api/tiles/reload", reload},
      {"PUT", "/api/tiles/reload", reload},
      {"DELETE", "/api/tiles/reload", reload},
      {"PATCH", "/api/tiles/reload", reload},
      {"POST", "/api/tiles/reload/", reload},
      {"POST", "/api/tiles/reload/more", reload},
      {"POST", "/api/tiles/reloadx", nullptr},
      {"POST", "/plugin/github/abc", plugin},
      {"POST", "/plugin/", plugin},
      {"POST", "/plugin", nullptr},
      {"POST", "/plugins/x", nullptr},
      {"POST", "/api/priority/scan", scan},
      {"POST", "/api/priority/scan/x", scan},
      {"POST", "/api/priority/scanner", nullptr},
      {"POST", "/upgrade", upgrade},
      {"POST", "/upgrade/", upgrade},
      {"POST", "/upgraded", nullptr},
      {"POST", "/UPGRADE", nullptr},
      {"POST", "/pastebin/upgrade", nullptr},  // the link prefix plays no part
      {"POST", "/upload", nullptr},
      {"POST", "/paste-multipart", nullptr},
      {"POST", "/api/report-bug", nullptr},
      {"POST", "", nullptr},
  };
  for (const auto& c : cases) {
    auto r = mg::guarded_reason(c.method, c.path);
    if (c.reason) {
      // ASSERT leaves the test here, since the next line would read an empty optional.
      ASSERT_TRUE(r) << c.method << " " << c.path;
      EXPECT_EQ(*r, c.reason) << c.path;
    } else {
      EXPECT_FALSE(r) << c.method << " " << c.path;
    }
  }
}

TEST(GuardTable, RefusalBody) {
  EXPECT_EQ(mg::refusal_body("/api/tiles/reload", "it rebuilds the mount table", "why"),
            "/api/tiles/reload is a mutation that needs a session: it rebuilds the mount table.\nwhy\n");
}

}  // namespace
