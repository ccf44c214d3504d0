// The hydrated-page capture: a headless browser opens the launch dialog's
// page with the capture script injected into every new document; the
// script stores the launch token in the page's session storage, waits for
// credential rows and POSTs the page's outer HTML to the dialog's
// "/api/dom-capture", which the capture then polls for a mark newer than
// the one present before navigation. No DevTools call reads the DOM.
//
// Every step logs one "hydrated-dom: …" line; the token and the captured
// HTML are never logged (only the HTML's length). The browser always ends
// before the call returns (its process group is killed), and its private
// profile directory is removed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "marrowcap/browser/chrome.hpp"
#include "marrowcap/engine/probe.hpp"
#include "marrowcap/engine/report.hpp"
#include "marrowcap/engine/run.hpp"

namespace marrowcap::browser {

// The script registered on every new document, with its one placeholder.
inline constexpr std::string_view kTokenPlaceholder = "__LAUNCH_TOKEN__";
extern const std::string_view kCaptureScript;

// The token as the inside of a single-quoted script string: backslash,
// both quotes, control characters (\n, \r, \t, else \xNN), U+2028 and
// U+2029 escaped; everything else byte for byte. Bytes that are not UTF-8
// are replaced first.
std::string escape_script_string(std::string_view token);
// The capture script with every placeholder replaced by the escaped token.
std::string capture_script(std::string_view token);

struct CaptureOptions {
  // The browser's log file, created 0600 (parent directories too).
  std::filesystem::path log_file;
  // Where the private profile directory is made; none: TMPDIR, else /tmp.
  std::optional<std::filesystem::path> profile_parent;
  std::chrono::milliseconds launch{std::chrono::seconds(20)};
  std::chrono::milliseconds command{std::chrono::seconds(30)};
  std::chrono::milliseconds blank_page{std::chrono::seconds(20)};
  std::chrono::milliseconds registration{std::chrono::seconds(15)};
  std::chrono::milliseconds navigation{std::chrono::seconds(30)};
  std::chrono::milliseconds polling{std::chrono::seconds(35)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(1)};
  std::chrono::milliseconds close{std::chrono::seconds(10)};
  ProbeLimits probes;
  engine::LogSink log = engine::stderr_sink();
  // Told the browser's process id (its process group) once it is up.
  std::function<void(pid_t)> launched;
};

// The HTML the page posted, or none (every failure is logged).
std::optional<std::string> fetch_hydrated_dom(const std::string& base, const std::string& token,
                                              const std::string& executable, const CaptureOptions& options = {});

// The log file below a tracker directory: {tracker}/data/lirrow-chrome.log.
std::filesystem::path chrome_log_path(const std::filesystem::path& tracker);

// The run's capture interface over resolve_chrome_binary and
// fetch_hydrated_dom.
engine::Capture make_capture(CaptureOptions options, ChromeCandidates candidates = {});

}  // namespace marrowcap::browser
