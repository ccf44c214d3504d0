// The paste server's start-up messages for the settings a new user gets
// wrong: one line naming the variable, its value and what is accepted. A
// choice or form no reading accepts stops the start with status 2 before
// anything starts; a busy address ends it with status 1; a missing index
// folder is a warning and the server serves.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/proc/proc.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

struct Ended {
  std::optional<int> code;
  std::string err;
};

Ended run_server(const qy::testing::TestHome& home, const std::vector<std::pair<std::string, std::string>>& vars) {
  qy::proc::Command cmd(QL_QUILLORY_BIN, {});
  for (const auto& e : home.env()) {
    auto eq = e.find('=');
    cmd.env.set(e.substr(0, eq), e.substr(eq + 1));
  }
  cmd.env.set("PASTE_BLOCK_POOL", "off");
  for (const auto& [k, v] : vars) cmd.env.set(k, v);
  qy::proc::RunOptions opts;
  opts.timeout = 30s;
  auto r = qy::proc::run(cmd, opts);
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  EXPECT_FALSE(r->timed_out);
  return {r->status.code, r->err.bytes};
}

TEST(FirstRun, PasteServerRefusesWhatNoSettingAccepts) {
  qy::testing::TestHome home;
  const std::string free = "127.0.0.1:" + std::to_string(qy::testing::free_port());
  struct Case {
    std::string name, value;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"SEARCH_BACKEND", "bogus",
       "Error: SEARCH_BACKEND=bogus: no such search backend; accepted: spool, textdex, pg, postgres, postgresql\n"},
      {"QUILLORY_LOG", "nonsense",
       "Error: QUILLORY_LOG=nonsense: nonsense is no log directive; accepted: a level (trace, debug, info, warn, "
       "error, off), target=level or a module path such as quillory::ipfs, comma-separated\n"},
      {"QUILLORY_LOG", "info,quillory::web=loud",
       "Error: QUILLORY_LOG=info,quillory::web=loud: quillory::web=loud is no log directive; accepted: a level "
       "(trace, debug, info, warn, error, off), target=level or a module path such as quillory::ipfs, "
       "comma-separated\n"},
      {"BIND_ADDR", "nonsense",
       "Error: BIND_ADDR=nonsense: not an address and port; accepted: HOST:PORT such as 127.0.0.1:8090, "
       "[::1]:8090 or localhost:8090\n"},
      {"BIND_ADDR", "127.0.0.1:99999",
       "Error: BIND_ADDR=127.0.0.1:99999: not an address and port; accepted: HOST:PORT such as 127.0.0.1:8090, "
       "[::1]:8090 or localhost:8090\n"},
      {"BIND_ADDR", "a b\n:1",
       "Error: BIND_ADDR=\"a b\\n:1\": not an address and port; accepted: HOST:PORT such as 127.0.0.1:8090, "
       "[::1]:8090 or localhost:8090\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    std::vector<std::pair<std::string, std::string>> vars = {{"BIND_ADDR", free}, {c.name, c.value}};
    auto e = run_server(home, vars);
    EXPECT_EQ(e.code, std::optional<int>(2));
    EXPECT_EQ(e.err, c.line);
  }
  // Several wrong at once: a line each, in one start.
  auto both = run_server(home, {{"BIND_ADDR", "x"}, {"SEARCH_BACKEND", "elastic"}});
  EXPECT_EQ(both.code, std::optional<int>(2));
  EXPECT_NE(both.err.find("Error: BIND_ADDR=x: "), std::string::npos) << both.err;
  EXPECT_NE(both.err.find("\nError: SEARCH_BACKEND=elastic: "), std::string::npos) << both.err;
}

TEST(FirstRun, PasteServerNamesABusyAddress) {
  qy::testing::TestHome home;
  // A listener of our own holds the port.
  qy::testing::LoopbackServer holder{qy::http::App(qy::http::Router())};
  ASSERT_TRUE(holder.started());
  const std::string addr = "127.0.0.1:" + std::to_string(holder.port());
  auto e = run_server(home, {{"BIND_ADDR", addr}, {"QUILLORY_LOG", "off"}});
  EXPECT_EQ(e.code, std::optional<int>(1));
  EXPECT_EQ(e.err, "Error: BIND_ADDR=" + addr +
                       ": Address already in use; accepted: a free address and port (HOST:PORT such as "
                       "127.0.0.1:8090, [::1]:8090 or localhost:8090)\n");
}

TEST(FirstRun, PasteServerWarnsOfAMissingIndexFolderAndServes) {
  qy::testing::TestHome home;
  const std::uint16_t port = qy::testing::free_port();
  const std::string missing = (home.root() / "no-textdex").string();
  qy::testing::SpawnOptions opts;
  opts.env = home.env();
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), std::string("PASTE_BLOCK_POOL=off"),
                        std::string("SEARCH_BACKEND=textdex"), "TEXTDEX_INDEX_DIR=" + missing,
                        std::string("QUILLORY_LOG=warn")})
    opts.env.push_back(e);
  opts.output_file = home.root() / "server.log";
  auto child = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
  ASSERT_TRUE(child) << child.error() << qy::testing::slurp(home.root() / "server.log");
  const std::string log = qy::testing::slurp(home.root() / "server.log");
  const std::string line = "TEXTDEX_INDEX_DIR=" + missing +
                           ": No such file or directory (os error 2); SEARCH_BACKEND=textdex needs an existing "
                           "folder, so searches use the spool scan until the server starts with one\n";
  EXPECT_NE(log.find(" WARN quillory: " + line), std::string::npos) << log;
  EXPECT_EQ(child->stop(), 0);
}

}  // namespace
