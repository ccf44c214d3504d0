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

// What one finished run left behind. run_server fills it by position, and err and out are both
// strings, so swapping those two fields would still compile and the checks would read the wrong
// stream.
struct Ended {
  // Empty when the run gave no exit code, as in the blank result after a failed launch. An empty
  // optional equals neither 1 nor 2, so the callers' status checks then fail too.
  std::optional<int> code;
  std::string err;
  std::string out;
};

// Runs the server to its end, for starts that are expected to fail. The environment is laid down
// in three layers, and a later one must win: the home's variables, the block pool switched off,
// then the caller's vars. A start that is meant to serve goes through Child::start instead, since
// this call waits for the exit.
Ended run_server(const qy::testing::TestHome& home, const std::vector<std::pair<std::string, std::string>>& vars) {
  qy::proc::Command cmd(QL_QUILLORY_BIN, {});
  for (const auto& e : home.env()) {
    // Splits at the first equals sign only, so a value may hold more of them: A=b=c gives the name
    // A and the value b=c. Each entry needs at least one, because without it eq + 1 wraps to 0 and
    // the whole entry becomes the value.
    auto eq = e.find('=');
    cmd.env.set(e.substr(0, eq), e.substr(eq + 1));
  }
  cmd.env.set("PASTE_BLOCK_POOL", "off");
  for (const auto& [k, v] : vars) cmd.env.set(k, v);
  qy::proc::RunOptions opts;
  // A server that takes a value it ought to refuse would go on serving; the limit turns that into
  // a failed check instead of a hang.
  opts.timeout = 30s;
  auto r = qy::proc::run(cmd, opts);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function returning Ended. The next line leaves by hand, before r is dereferenced.
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  // Not fatal either, so the caller still gets the output collected up to the limit and can print
  // it.
  EXPECT_FALSE(r->timed_out);
  return {r->status.code, r->err.bytes, r->out.bytes};
}

// Starts the server once per bad value and compares the whole of standard error, then once more
// with two bad values together. All starts share one home.
TEST(FirstRun, PasteServerRefusesWhatNoSettingAccepts) {
  qy::testing::TestHome home;
  // A free address keeps a busy port from ending the start with status 1, which would hide the
  // refusal under test. One port does for every case, since a refused start never serves on it.
  const std::string free = "127.0.0.1:" + std::to_string(qy::testing::free_port());
  // line is the complete expected standard error, final newline included, not a part to search
  // for.
  struct Case {
    std::string name, value;
    std::string line;
  };
  // The line repeats the value as given, but quoted and escaped once it holds a blank or a line
  // break: a b, newline, :1 comes out as "a b\n:1". For a list, the offending item is named after
  // the full value, so info,quillory::web=loud blames only quillory::web=loud. A number outside
  // its range is told apart from a non-number: 0 is below 1, while -5 is not a whole number. A
  // size too big for 64 bits, such as 99999999999G (about 10^20), is reported as not a size.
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
      {"QUILLORY_LOG_STYLE", "sometimes",
       "Error: QUILLORY_LOG_STYLE=sometimes: no such log style; accepted: auto, always, never\n"},
      {"IPFS_DOWNLOAD_BUDGET", "lots", "Error: IPFS_DOWNLOAD_BUDGET=lots: not a whole number; accepted: a whole number\n"},
      {"SEARCH_MAX_BODY_SCAN", "-5",
       "Error: SEARCH_MAX_BODY_SCAN=-5: not a whole number; accepted: a whole number from 1 to 100000\n"},
      {"SEARCH_MAX_BODY_SCAN", "abc",
       "Error: SEARCH_MAX_BODY_SCAN=abc: not a whole number; accepted: a whole number from 1 to 100000\n"},
      {"SEARCH_MAX_BODY_BYTES", "99999999",
       "Error: SEARCH_MAX_BODY_BYTES=99999999: above 67108864; accepted: a whole number from 0 to 67108864\n"},
      {"TILE_SANDBOX_TIMEOUT_MS", "abc",
       "Error: TILE_SANDBOX_TIMEOUT_MS=abc: not a whole number; accepted: a whole number of at least 1\n"},
      {"TILE_SANDBOX_MEMORY_MB", "0",
       "Error: TILE_SANDBOX_MEMORY_MB=0: below 1; accepted: a whole number of at least 1\n"},
      {"IPFS_NODE_FETCH_TIMEOUT_SECS", "soon",
       "Error: IPFS_NODE_FETCH_TIMEOUT_SECS=soon: not a whole number; accepted: a whole number from 1 to "
       "1000000000000\n"},
      {"PG_PORT", "99999", "Error: PG_PORT=99999: not a port; accepted: a whole number from 0 to 65535\n"},
      {"INPUT_LIMIT", "0",
       "Error: INPUT_LIMIT=0: below 1; accepted: a number of bytes of at least 1, optionally followed by K, M or G\n"},
      {"ARCHIVE_SESSION_MAX_AGE", "3w",
       "Error: ARCHIVE_SESSION_MAX_AGE=3w: not an age; accepted: a number of seconds of at least 1, optionally "
       "followed by s, m, h or d\n"},
      {"PASTE_BLOCK_POOL", "ftp://x",
       "Error: PASTE_BLOCK_POOL=ftp://x: not a URL; accepted: off, or an http:// URL with a host\n"},
      {"BASE_URL", "notaurl",
       "Error: BASE_URL=notaurl: not a URL; accepted: an http:// or https:// URL with a host\n"},
      {"PELMOR_URL", "https://registry.example",
       "Error: PELMOR_URL=https://registry.example: not a URL; accepted: an http:// URL with a host\n"},
      {"ROOM_CONTROL_IPFS_API", "peer",
       "Error: ROOM_CONTROL_IPFS_API=peer: not a URL; accepted: local, or an http:// or https:// URL with a host\n"},
      {"IPFS_GATEWAYS", "https://gw.example, gw2",
       "Error: IPFS_GATEWAYS=\"https://gw.example, gw2\": gw2 is not a URL; accepted: http:// or https:// URLs "
       "with a host, comma-separated\n"},
      {"PASTE_WORK_BUDGET", "abc",
       "Error: PASTE_WORK_BUDGET=abc: not a size; accepted: a number of bytes of at least 1, optionally followed by "
       "K, M or G\n"},
      {"PASTE_WORK_BUDGET", "99999999999999G",
       "Error: PASTE_WORK_BUDGET=99999999999999G: not a size; accepted: a number of bytes of at least 1, optionally "
       "followed by K, M or G\n"},
      {"PASTE_WORK_WAIT", "abc",
       "Error: PASTE_WORK_WAIT=abc: not an age; accepted: a number of seconds of at least 0, optionally followed by "
       "s, m, h or d\n"},
      {"PASTE_WORK_WAIT", "-1",
       "Error: PASTE_WORK_WAIT=-1: not an age; accepted: a number of seconds of at least 0, optionally followed by "
       "s, m, h or d\n"},
      {"IPFS_FETCHED_BLOCKS_MAX", "abc",
       "Error: IPFS_FETCHED_BLOCKS_MAX=abc: not a size; accepted: a number of bytes of at least 1, optionally "
       "followed by K, M or G\n"},
      {"IPFS_FETCHED_BLOCKS_MAX", "-1",
       "Error: IPFS_FETCHED_BLOCKS_MAX=-1: not a size; accepted: a number of bytes of at least 1, optionally "
       "followed by K, M or G\n"},
      {"IPFS_FETCHED_BLOCKS_MAX", "99999999999G",
       "Error: IPFS_FETCHED_BLOCKS_MAX=99999999999G: not a size; accepted: a number of bytes of at least 1, "
       "optionally followed by K, M or G\n"},
      {"LOGIN_FREE_FAILURES", "abc",
       "Error: LOGIN_FREE_FAILURES=abc: not a whole number; accepted: a whole number from 0 to 4294967295\n"},
      {"LOGIN_FREE_FAILURES", "-1",
       "Error: LOGIN_FREE_FAILURES=-1: not a whole number; accepted: a whole number from 0 to 4294967295\n"},
      {"REGISTRATION_FREE_ATTEMPTS", "abc",
       "Error: REGISTRATION_FREE_ATTEMPTS=abc: not a whole number; accepted: a whole number from 0 to 4294967295\n"},
      {"BASE_PATH", "pb",
       "Error: BASE_PATH=pb: not a path from the root; accepted: empty, or a path beginning with / such as "
       "/pastebin\n"},
      {"QUILLORY_CORS_ORIGINS", "notanorigin",
       "Error: QUILLORY_CORS_ORIGINS=notanorigin: notanorigin is not an origin; accepted: *, or origins such as "
       "https://paste.example or http://127.0.0.1:3000, comma-separated\n"},
      {"QUILLORY_CORS_ORIGINS", "https://a.example/page",
       "Error: QUILLORY_CORS_ORIGINS=https://a.example/page: https://a.example/page is not an origin; accepted: *, "
       "or origins such as https://paste.example or http://127.0.0.1:3000, comma-separated\n"},
      {"JOLV_WEB_TILES_REMOTE", "yes",
       "Error: JOLV_WEB_TILES_REMOTE=yes: not 0 or 1; accepted: 1 (on) or 0 (off)\n"},
      {"QUILLORY_COMMIT_URL", "abc",
       "Error: QUILLORY_COMMIT_URL=abc: not a URL; accepted: an http:// or https:// URL with a host\n"},
      {"MICROSITE_PUBLIC_BASE", "abc",
       "Error: MICROSITE_PUBLIC_BASE=abc: not a URL; accepted: an http:// or https:// URL with a host\n"},
      {"JOLV_MICROSITE_RELAY", "abc",
       "Error: JOLV_MICROSITE_RELAY=abc: not a URL; accepted: an http:// or https:// URL with a host\n"},
      {"QUILLORY_MICROSITE_BASE", "abc",
       "Error: QUILLORY_MICROSITE_BASE=abc: not a path or URL; accepted: a path beginning with /, or an http:// or "
       "https:// URL with a host\n"},
  };
  for (const auto& c : cases) {
    // Puts the setting into any failure message, including those raised inside run_server, as all
    // cases share the same check lines.
    SCOPED_TRACE(c.name + "=" + c.value);
    // The free address goes first so that a BIND_ADDR case, set after it, replaces it.
    std::vector<std::pair<std::string, std::string>> vars = {{"BIND_ADDR", free}, {c.name, c.value}};
    auto e = run_server(home, vars);
    EXPECT_EQ(e.code, std::optional<int>(2));
    // Equality also proves that nothing else was written, neither a log line nor a second error.
    EXPECT_EQ(e.err, c.line);
  }
  // Several wrong at once: a line each, in one start.
  auto both = run_server(home, {{"BIND_ADDR", "x"}, {"SEARCH_BACKEND", "elastic"}});
  EXPECT_EQ(both.code, std::optional<int>(2));
  // Searched without a newline in front, since this may be the very first line of the output.
  EXPECT_NE(both.err.find("Error: BIND_ADDR=x: "), std::string::npos) << both.err;
  // The leading newline requires this error to begin a line of its own, after some earlier line.
  EXPECT_NE(both.err.find("\nError: SEARCH_BACKEND=elastic: "), std::string::npos) << both.err;
}

// What each reader takes stays taken: blanks where the reader trims, its
// own spellings, blank for unset.
TEST(FirstRun, PasteServerStartsWithEveryValueItsReadersTake) {
  // One start carries all the values together, so a single refused one fails the test and the log
  // shows which.
  qy::testing::TestHome home;
  const std::uint16_t port = qy::testing::free_port();
  qy::testing::SpawnOptions opts;
  opts.env = home.env();
  // The literals are wrapped in std::string because a braced list in a range-for needs one element
  // type; the first entry is already a string through the concatenation. The values sit at the
  // edge of what is taken: OFF and a blank before Never test case and trimming, +5 a signed
  // number, a lone comma a list with no items, and 0 the lowest wait, where the refusal test uses
  // -1.
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), std::string("PASTE_BLOCK_POOL=OFF"),
                        std::string("QUILLORY_LOG_STYLE= Never"), std::string("IPFS_DOWNLOAD_BUDGET= 1024 "),
                        std::string("SEARCH_MAX_BODY_SCAN=+5"), std::string("INPUT_LIMIT=64M"),
                        std::string("ARCHIVE_SESSION_MAX_AGE=2d"), std::string("BASE_URL="),
                        std::string("IPFS_GATEWAYS=,"), std::string("ROOM_CONTROL_IPFS_API=local"),
                        std::string("PELMOR_URL=http://127.0.0.1:4000/"), std::string("PASTE_WORK_WAIT=0"),
                        std::string("BASE_PATH=/pb"), std::string("QUILLORY_CORS_ORIGINS=*, http://127.0.0.1:3000/"),
                        std::string("JOLV_WEB_TILES_REMOTE=0"), std::string("QUILLORY_MICROSITE_BASE=/microsite/"),
                        std::string("LOGIN_FREE_FAILURES= 3 ")})
    opts.env.push_back(e);
  opts.output_file = home.root() / "server.log";
  // The port given here has to be the one in BIND_ADDR above.
  auto child = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
  // Fatal, because child is dereferenced below; the server's log is added since it holds the
  // reason for a failed start.
  ASSERT_TRUE(child) << child.error() << qy::testing::slurp(home.root() / "server.log");
  EXPECT_EQ(child->stop(), 0);
}

// Checks a well-formed address that cannot be bound, hence status 1 and not the 2 of a refused
// value. It runs once with the log off and once without that setting.
TEST(FirstRun, PasteServerNamesABusyAddress) {
  qy::testing::TestHome home;
  // A listener of our own holds the port.
  qy::testing::LoopbackServer holder{qy::http::App(qy::http::Router())};
  // Without a running holder the port would not be taken, and the server could simply start. The
  // holder lives to the end of the test, so it covers both runs.
  ASSERT_TRUE(holder.started());
  const std::string addr = "127.0.0.1:" + std::to_string(holder.port());
  // With the log off, the error is all that standard error holds, which allows the exact
  // comparison below.
  auto e = run_server(home, {{"BIND_ADDR", addr}, {"QUILLORY_LOG", "off"}});
  EXPECT_EQ(e.code, std::optional<int>(1));
  EXPECT_EQ(e.err, "Error: BIND_ADDR=" + addr +
                       ": Address already in use; accepted: a free address and port (HOST:PORT such as "
                       "127.0.0.1:8090, [::1]:8090 or localhost:8090)\n");
  // With the log on, the line still comes before any banner: the server never said it started.
  auto logged = run_server(home, {{"BIND_ADDR", addr}});
  EXPECT_EQ(logged.code, std::optional<int>(1));
  // Only searched for here, since log lines may now stand around it.
  EXPECT_NE(logged.err.find("Error: BIND_ADDR=" + addr + ": Address already in use"), std::string::npos) << logged.err;
  // Both streams are joined so that the banner is caught on whichever one it is written to.
  EXPECT_EQ((logged.out + logged.err).find("Starting"), std::string::npos) << logged.out << logged.err;
}

TEST(FirstRun, PasteServerWarnsOfAMissingIndexFolderAndServes) {
  qy::testing::TestHome home;
  const std::uint16_t port = qy::testing::free_port();
  // A path inside the test's own home that is never created, so the folder is sure to be missing.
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
  // Read while the server still runs, so the warning has to be in the file by the time start
  // returns.
  const std::string log = qy::testing::slurp(home.root() / "server.log");
  const std::string line = "TEXTDEX_INDEX_DIR=" + missing +
                           ": No such file or directory (os error 2); SEARCH_BACKEND=textdex needs an existing "
                           "folder, so searches use the spool scan until the server starts with one\n";
  // The level and target are part of the search, so the same text logged as an error or by another
  // target would not pass. What stands before the level is left open.
  EXPECT_NE(log.find(" WARN quillory: " + line), std::string::npos) << log;
  // Exit status 0 on stop shows that the missing folder was only a warning and the server kept
  // running until told to end.
  EXPECT_EQ(child->stop(), 0);
}

// The same pattern for the block store: IPFS_PATH points to a folder that does not exist, and the
// server must warn yet still start.
TEST(FirstRun, PasteServerNamesABlockStoreThatIsNotThere) {
  qy::testing::TestHome home;
  const std::uint16_t port = qy::testing::free_port();
  const std::string missing = (home.root() / "no-ipfs").string();
  qy::testing::SpawnOptions opts;
  opts.env = home.env();
  for (std::string e : {"BIND_ADDR=127.0.0.1:" + std::to_string(port), std::string("PASTE_BLOCK_POOL=off"),
                        "IPFS_PATH=" + missing, std::string("QUILLORY_LOG=warn")})
    opts.env.push_back(e);
  opts.output_file = home.root() / "server.log";
  auto child = qy::testing::Child::start(QL_QUILLORY_BIN, {}, port, opts);
  ASSERT_TRUE(child) << child.error() << qy::testing::slurp(home.root() / "server.log");
  const std::string log = qy::testing::slurp(home.root() / "server.log");
  // The closing newline in the searched text pins the end of the message, so words added after it
  // would fail the test.
  EXPECT_NE(log.find(" WARN quillory: IPFS_PATH=" + missing +
                     ": does not exist; new pastes get no block in the local block store (their ipfs_cid is null) "
                     "until the folder exists\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(child->stop(), 0);
}

}  // namespace
