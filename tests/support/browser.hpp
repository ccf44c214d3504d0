// Pages in a real headless chromium, for tests of what the server's pages
// do in a browser. A test serves browser_harness(script) on its loopback
// server beside the pages; the harness loads ?page= in a same-origin frame
// and, once the frame has loaded, runs the script against the frame's
// window `w` and document `d`. The script's answer (a text, or a promise of
// one) and the page's console come back in a PageRun.
//
//   router.get("/check", [](auto&) { return Response::html(200, browser_harness(
//       "d.getElementById('go').click(); return d.title;")); });
//   auto run = browser->run(base + "/check", "/paste/x");
//   EXPECT_EQ(run.result, "x"); EXPECT_TRUE(run.errors.empty());
//
// Tests skip when find_chromium() finds none. One Browser may run pages
// from several threads; each run has its own profile directory.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qy::testing {

// The chromium program on this machine, if any.
std::optional<std::string> find_chromium();

// The harness page with script as the body of function(w, d).
std::string browser_harness(std::string_view script);

struct PageRun {
  bool ok = false;                    // chromium ran in time and the harness answered
  std::string result;                 // the script's answer
  std::vector<std::string> console;   // every console message, in order
  // Uncaught exceptions, files the page's elements loaded that answered an
  // error status (not its fetch calls), and console.error calls made while
  // the script ran.
  std::vector<std::string> errors;
  std::string dom;                    // the harness page's DOM after the run
  std::string log;                    // chromium's standard error
};

class Browser {
 public:
  // flags go on chromium's command line besides the usual ones
  // ("--disable-popup-blocking" for a page that opens windows).
  explicit Browser(std::string chromium, std::vector<std::string> flags = {})
      : chromium_(std::move(chromium)), flags_(std::move(flags)) {}

  // Loads harness_url + "?page=" + the percent-encoded page path.
  PageRun run(const std::string& harness_url, std::string_view page,
              std::chrono::seconds timeout = std::chrono::seconds(60)) const;

 private:
  std::string chromium_;
  std::vector<std::string> flags_;
};

// The console messages in a chromium log ("…:CONSOLE…] \"text\", source: …").
std::vector<std::string> console_messages(std::string_view log);

}  // namespace qy::testing
