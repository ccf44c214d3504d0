// A stand-in launch dialog and mock worker on a free 127.0.0.1 port, for
// the marrowcap tests: every route a proof run calls, answered as a correct
// dialog answers, with variants a test switches on (a leaked token, wrong
// refusal statuses, a redirect, a leftover temporary configuration file).
// Its page reads the bearer from session storage "launchToken", fetches
// "/api/credentials" with it, renders one ".credrow" per credential and the
// worker base; "/api/dom-capture" keeps the last POST with a fresh "ts".
// The mock worker answers at "{base}/worker/health".
//
// Every request is recorded (method, path, authorization). Safe to use
// from the test's thread while the server's threads answer.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback.hpp"

namespace marrowcap::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string authorization;  // "" without the header
  std::string body;
};

struct DialogConfig {
  // The bearer the dialog accepts.
  std::string token = "dialog-bearer-0123456789";
  std::vector<std::string> credential_names = {"alpha", "beta"};
  // Overrides of whole answers (JSON or text), by path of a GET route.
  std::map<std::string, std::string> get_bodies;
  // GET routes answered with this status and an empty body instead.
  std::map<std::string, int> get_statuses;
  // Replaces the status a POST route would answer (any request to it).
  std::map<std::string, int> post_statuses;
  // The refusal statuses: no or a wrong bearer, invalid input, an unknown
  // credential.
  int unauthorized = 401;
  int invalid = 400;
  int unknown_credential = 404;
  // GET paths answered with a 302 to this URL.
  std::map<std::string, std::string> redirects;
  // Written into the page, the history, ... by the variants.
  std::string history = "[{\"ts\":\"1\",\"credential\":\"alpha\",\"name\":\"w1\"}]";
  std::string nodes = "[{\"name\":\"w1\",\"login\":\"http://127.0.0.1/login?key=bootstrap-key\"}]";
  std::string worker_mode = "canned";
  std::string state_mode = "canned";
  // A refused deploy leaves ".launch-probe.toml" here when set.
  std::optional<std::filesystem::path> leave_temp_config_in;
  // The url a confirmed deploy answers.
  std::string deployed_url = "http://127.0.0.1:9/lirrow-worker";
};

class StandinDialog {
 public:
  explicit StandinDialog(DialogConfig config = {});
  ~StandinDialog();
  StandinDialog(const StandinDialog&) = delete;
  StandinDialog& operator=(const StandinDialog&) = delete;

  const std::string& base() const { return server_->base_url(); }
  std::uint16_t port() const { return server_->port(); }
  // The worker base the dialog reports: base() + "/worker".
  std::string worker_base() const { return base() + "/worker"; }

  void set_config(DialogConfig config);
  DialogConfig config() const;
  std::vector<SeenRequest> requests() const;
  void clear_requests();

  // The page served at "/" (what a browser would render before hydration).
  static std::string page();

 private:
  qy::http::App make_app();

  mutable std::mutex mu_;
  DialogConfig config_;
  std::vector<SeenRequest> seen_;
  std::optional<std::string> capture_html_;
  unsigned capture_serial_ = 0;
  std::unique_ptr<qy::testing::LoopbackServer> server_;
};

}  // namespace marrowcap::testing
