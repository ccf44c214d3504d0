// The real program: an uploaded tar.gz lands in the spool (archive, meta
// file, index line, blocks in the block store) and its session is served
// again after a restart, loaded at start-up from its session file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/archive/tests/support/fixtures.hpp"
#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fx = qy::archive::fixtures;

// Two runs of the server share one home folder, port and log file, so whatever the second run
// knows about the archive must come from what the first left on disk. The first run creates an
// account, uploads with its token, and has its spool files checked while it is still up. It has to
// be stopped before the second starts on the same port. A failed start aborts the whole test
// program, as there is no child to return.
qy::testing::Child start(const qy::testing::TestHome& home, std::uint16_t port, const std::filesystem::path& log) {
  qy::testing::SpawnOptions opts;
  opts.env = home.env();
  opts.env.push_back("BIND_ADDR=127.0.0.1:" + std::to_string(port));
  opts.env.push_back("QUILLORY_LOG=info");
  opts.env.push_back("TILES_DIR=");
  opts.output_file = log;
  opts.working_dir = home.root();
  auto child = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
  if (!child) {
    ADD_FAILURE() << child.error();
    std::abort();
  }
  return std::move(*child);
}

TEST(ArchiveRestart, AnUploadedArchiveSurvivesARestartAsASession) {
  qy::testing::TestHome home;
  const auto log = home.root() / "server.log";
  const std::uint16_t port = qy::testing::free_port();
  std::string sid, id, ipfs;
  {
    auto server = start(home, port, log);
    const std::string base = server.base_url();
    auto made = qy::testing::call(base, "POST", "/api/account", R"({"name":"arc","password":"password1"})",
                                  {{"Content-Type", "application/json"}});
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string token = qy::json::parse(made.body)->at("token");
    // The directory entry (type '5') comes first, so notes/a.md is entry 1, the index the preview
    // asks for after the restart.
    const std::string tgz = fx::gzip(fx::tar({{"notes/", "", '5'}, {"notes/a.md", "# A\n"}}));
    // The CRLF before the closing boundary belongs to the delimiter, so the file part is exactly
    // the bytes of tgz.
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.tar.gz\"\r\n\r\n" +
                             tgz + "\r\n--B--\r\n";
    auto up = qy::testing::call(base, "POST", "/upload-archive", body,
                                {{"Content-Type", "multipart/form-data; boundary=B"},
                                 {"Authorization", "Bearer " + token}});
    ASSERT_EQ(up.status, 200) << up.body;
    auto a = *qy::json::parse(up.body);
    sid = a["session_id"];
    id = a["id"];
    EXPECT_EQ(qy::fs::read_file(home.spool() / (id + ".gz")).value_or(""), tgz);
    auto meta = qy::fs::read_file(home.spool() / (id + ".gz.meta")).value_or("");
    auto at = meta.find("\nIPFS: ");
    ASSERT_NE(at, std::string::npos);
    // The marker is 7 characters long, and the search for the line's end starts at + 1 to step
    // over the marker's own newline. With "a\nIPFS: xy\n", at is 1, the value starts at 8, the
    // newline is at 10, and the length is 10 - 1 - 7 = 2.
    ipfs = meta.substr(at + 7, meta.find('\n', at + 1) - at - 7);
    EXPECT_FALSE(ipfs.empty()) << meta;
    auto index = qy::fs::read_file(home.spool() / "index.jsonl").value_or("");
    EXPECT_NE(index.find("\"id\":\"" + id + "\""), std::string::npos);
    EXPECT_NE(index.find("\"root\":\"" + sid + "\""), std::string::npos);
    server.stop();
  }
  // The archive's block is in the block store under the state folder.
  bool found_block = false;
  // One regular .data file at any depth is enough; its name and content are not compared with the
  // upload.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.state()))
    if (e.is_regular_file() && e.path().extension() == ".data") found_block = true;
  EXPECT_TRUE(found_block);

  auto again = start(home, port, log);
  auto page = qy::testing::call(again.base_url(), "GET", "/browse-archive/" + sid);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("📄 notes/a.md"), std::string::npos);
  auto preview = qy::testing::call(again.base_url(), "GET", "/archive-preview/" + sid + "/1");
  // The size counts the unpacked bytes: '#', space, 'A' and newline make 4. In the raw string \n
  // stays a JSON escape.
  EXPECT_EQ(preview.body, R"({"content":"# A\n","is_text":true,"path":"notes/a.md","size":4})");
  again.stop();
  EXPECT_NE(qy::fs::read_file(log).value_or("").find("Loaded 1 archive sessions from disk"), std::string::npos);
}

}  // namespace
