// One capture (or one page evaluation of filled capture scripts) in a
// process of its own, for the browser tests: run as root, a test starts it
// as an unprivileged user, since the browser's sandbox refuses root.
//
//   capture_probe capture BASE TOKEN_FILE BROWSER LOG_FILE POLLING_MS
//   capture_probe eval BASE TOKENS_JSON_FILE BROWSER
//
// Prints one JSON object: capture: {"html": text or null, "pid": N,
// "log": [lines]}; eval: {"values": [what sessionStorage "launchToken"
// held after each filled script ran, or null when it did not run]}.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "marrowcap/browser/capture.hpp"
#include "marrowcap/browser/devtools.hpp"

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int capture(char** argv) {
  std::mutex mu;
  nlohmann::json log = nlohmann::json::array();
  marrowcap::browser::CaptureOptions o;
  o.log_file = argv[5];
  o.polling = std::chrono::milliseconds(std::stoll(argv[6]));
  o.log = [&](std::string_view line) {
    std::lock_guard lk(mu);
    log.push_back(std::string(line));
  };
  long long pid = 0;
  o.launched = [&](pid_t p) { pid = p; };
  auto html = marrowcap::browser::fetch_hydrated_dom(argv[2], read_all(argv[3]), argv[4], o);
  std::lock_guard lk(mu);
  nlohmann::json out = {{"html", html ? nlohmann::json(*html) : nlohmann::json()}, {"pid", pid}, {"log", log}};
  std::cout << qy::json::dump(out) << std::endl;
  return 0;
}

int eval(char** argv) {
  using namespace marrowcap::browser;
  auto tokens = qy::json::parse(read_all(argv[3]));
  if (!tokens || !tokens->is_array()) return 2;
  std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/lirrow-probe-XXXXXX";
  if (!::mkdtemp(dir.data())) return 2;
  LaunchOptions lo;
  lo.executable = argv[4];
  lo.profile_dir = dir;
  auto dt = DevTools::launch(lo);
  if (!dt) {
    std::cerr << dt.error() << "\n";
    return 2;
  }
  auto s = std::chrono::seconds(20);
  auto target = (*dt)->call("Target.createTarget", {{"url", "about:blank"}}, "", s);
  auto att = target ? (*dt)->call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, "", s)
                    : target;
  if (!att) return 2;
  std::string session = (*att)["sessionId"];
  (void)(*dt)->call("Page.enable", nlohmann::json::object(), session, s);
  auto since = (*dt)->event_mark();
  (void)(*dt)->call("Page.navigate", {{"url", std::string(argv[2]) + "/"}}, session, s);
  (void)(*dt)->wait_event("Page.loadEventFired", session, since, s);
  nlohmann::json values = nlohmann::json::array();
  for (const auto& t : *tokens) {
    std::string expr = "(function(){sessionStorage.removeItem('launchToken');" + capture_script(t.get<std::string>()) +
                       "return sessionStorage.getItem('launchToken');})()";
    auto r = (*dt)->call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}}, session, s);
    if (!r || r->contains("exceptionDetails") || !(*r)["result"].contains("value"))
      values.push_back(nullptr);
    else
      values.push_back((*r)["result"]["value"]);
  }
  (*dt)->shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::cout << qy::json::dump(nlohmann::json{{"values", values}}) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "capture" && argc == 7) return capture(argv);
  if (mode == "eval" && argc == 5) return eval(argv);
  std::cerr << "usage: capture_probe capture BASE TOKEN_FILE BROWSER LOG_FILE POLLING_MS | eval BASE TOKENS BROWSER\n";
  return 2;
}
