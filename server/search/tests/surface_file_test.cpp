// "/surface/file": what it serves, its refusals, and the confinement to the
// task and capture roots.
#include "server/search/surface_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The handler is called directly, with no server or routing between. The target is passed as it
// would stand in a request line, so the caller does the percent-encoding.
qy::http::Response get(const std::string& target) {
  qy::http::Request req;
  req.set_target(target);
  return quillory::handlers::surface_file(req);
}

// An absent header reads as an empty string, so it fails the comparison with a readable message.
std::string header_of(const qy::http::Response& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or(""));
}

TEST(SurfaceFile, ServesConfinedFiles) {
  qy::testing::TempDir tmp;
  qy::testing::ScopedEnv env;
  // The root is made canonical so that a link in the temporary path itself cannot affect the
  // confinement checks.
  const fs::path root = fs::canonical(tmp.path());
  const fs::path tasks = root / "tasks";
  const fs::path caps = root / "caps";
  env.set("HOME", (root / "home").string());
  // Both roots come from the environment, so they are set before the first request.
  env.set("JOLV_TASKS_DIR", tasks.string());
  env.set("JOLV_CAPTURE_DIR", caps.string());
  put(tasks / "fix/TASK.md", "# Task: fix\n");
  put(tasks / "x y+z.txt", "spaced");
  // The literal is split because a hex escape takes as many hex digits as follow, and "b" is one.
  // The byte FF is not valid UTF-8 and is served as U+FFFD.
  put(caps / "run.log", "a\xff" "b");
  // 2097152 bytes is 2 * 1024 * 1024, the largest size served. The next file is one byte longer
  // and is refused.
  put(tasks / "exact.txt", std::string(2097152, 'e'));
  put(tasks / "over.txt", std::string(2097153, 'o'));
  put(root / "secret.txt", "no");
  // The link lies inside the task root and its target outside, so a check of the path's text alone
  // would let it through.
  fs::create_symlink(root / "secret.txt", tasks / "out.txt");
  fs::create_directories(tasks / "dir");
  const std::string T = tasks.string();

  struct Served {
    std::string target, body;
  } served[] = {
      {"/surface/file?path=" + T + "/fix/TASK.md", "# Task: fix\n"},
      {"/surface/file?path=" + T + "/x%20y+z.txt", "spaced"},
      {"/surface/file?path=" + caps.string() + "/run.log", "a\xef\xbf\xbd" "b"},
      {"/surface/file?other=1&path=%20" + T + "/fix/TASK.md%20", "# Task: fix\n"},
  };
  // The table fixes how the query is read: %20 becomes a space, a plus stays a plus, spaces around
  // the path are trimmed and other parameters are ignored.
  for (const auto& c : served) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(header_of(r, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header_of(r, "X-Content-Type-Options"), "nosniff");
  }
  auto exact = get("/surface/file?path=" + T + "/exact.txt");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), 2097152u);

  const std::string kNotShown = "not a file under the task or capture directories\n";
  // A path that is missing, empty or blank is the caller's mistake and gets 400; the other
  // refusals get 404. The NUL case names a real file before the zero byte, so a path cut at that
  // byte would wrongly be served.
  struct Refused {
    std::string target;
    int status;
    std::string body;
  } refused[] = {
      {"/surface/file", 400, "?path= is required\n"},
      {"/surface/file?path=", 400, "?path= is required\n"},
      {"/surface/file?path=%20%09", 400, "?path= is required\n"},
      // What the gate refuses is one text: no root, canonical form or size
      // of the host reaches the caller.
      {"/surface/file?path=" + T + "/../secret.txt", 404, kNotShown},
      {"/surface/file?path=" + T + "/out.txt", 404, kNotShown},
      {"/surface/file?path=" + T + "/dir", 404, kNotShown},
      {"/surface/file?path=" + T + "/nope.txt", 404, kNotShown},
      {"/surface/file?path=" + T + "/over.txt", 404, kNotShown},
      {"/surface/file?path=" + T + "/fix/TASK.md%00.png", 404, "path contains a NUL byte\n"},
      {"/surface/file?path=/etc/hostname", 404, kNotShown},
  };
  for (const auto& c : refused) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(header_of(r, "Content-Type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
