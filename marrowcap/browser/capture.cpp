#include "marrowcap/browser/capture.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "marrowcap/browser/devtools.hpp"

namespace marrowcap::browser {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

const std::string_view kCaptureScript =
    R"JS((function(){try{if(location.protocol!=='http:')return;var token='__LAUNCH_TOKEN__';try{sessionStorage.setItem('launchToken',token)}catch(err){}var posted=false;function capture(attempts){if(posted)return;if(attempts<20&&!document.querySelector('.credrow')){setTimeout(function(){capture(attempts+1)},1000);return}posted=true;fetch('api/dom-capture',{method:'POST',headers:{'content-type':'text/html','authorization':'Bearer '+token},body:document.documentElement.outerHTML}).catch(function(){})}window.addEventListener('load',function(){setTimeout(function(){capture(0)},300)})}catch(err){}})();)JS";

std::string escape_script_string(std::string_view raw) {
  std::string lossy;
  if (!qy::text::is_valid_utf8(raw)) {
    lossy = qy::text::utf8_lossy(raw);
    raw = lossy;
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() + 8);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\'': out += "\\'"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xe2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(raw[i + 2]) == 0xa8 || static_cast<unsigned char>(raw[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(raw[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string capture_script(std::string_view token) {
  const std::string escaped = escape_script_string(token);
  std::string out;
  std::string_view s = kCaptureScript;
  for (std::size_t at; (at = s.find(kTokenPlaceholder)) != std::string_view::npos;) {
    out.append(s.substr(0, at));
    out += escaped;
    s.remove_prefix(at + kTokenPlaceholder.size());
  }
  out.append(s);
  return out;
}

fs::path chrome_log_path(const fs::path& tracker) { return tracker / "data" / "lirrow-chrome.log"; }

namespace {

// A private profile directory ("lirrow-profile-XXXXXX", 0700), removed
// with everything in it when this goes.
class Profile {
 public:
  static std::optional<Profile> make(const std::optional<fs::path>& parent) {
    fs::path dir = parent ? *parent : fs::path(qy::cli::env_or("TMPDIR", "/tmp"));
    if (dir.empty()) dir = "/tmp";
    std::string tmpl = (dir / "lirrow-profile-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return std::nullopt;
    Profile p;
    p.path_ = tmpl;
    return p;
  }
  Profile(Profile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  Profile(const Profile&) = delete;
  ~Profile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  Profile() = default;
  fs::path path_;
};

// The log file, created 0600 and kept so when it already exists.
int open_log(const fs::path& path) {
  if (path.empty()) return -1;
  if (!qy::fs::make_dirs(path.parent_path())) return -1;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  (void)::fchmod(fd, 0600);
  return fd;
}

std::optional<std::string> string_member(const std::optional<nlohmann::json>& doc, const char* name) {
  if (!doc || !doc->is_object() || !doc->contains(name) || !(*doc)[name].is_string()) return std::nullopt;
  return (*doc)[name].get<std::string>();
}

Millis left_until(Clock::time_point t) {
  return std::max(Millis(0), std::chrono::duration_cast<Millis>(t - Clock::now()));
}

}  // namespace

std::optional<std::string> fetch_hydrated_dom(const std::string& base, const std::string& token,
                                              const std::string& executable, const CaptureOptions& o) {
  auto say = [&](const std::string& line) {
    if (o.log) o.log("hydrated-dom: " + line + "\n");
  };
  auto profile = Profile::make(o.profile_parent);
  if (!profile) return std::nullopt;
  int log_fd = open_log(o.log_file);
  if (log_fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } log_closer{log_fd};

  LaunchOptions lo;
  lo.executable = executable;
  lo.profile_dir = profile->path().string();
  lo.switches = {"disable-dev-shm-usage",
                 "no-first-run",
                 "proxy-server=direct://",
                 "disable-features=NetworkServiceInProcess",
                 "enable-logging",
                 "log-file=" + o.log_file.string()};
  lo.launch_timeout = o.launch;
  lo.output_fd = log_fd;
  engine::LogSink log = o.log;
  lo.on_error_event = [log](std::size_t count, const std::string& what) {
    if (count < 4 && log) log("hydrated-dom: handler message skipped (" + std::to_string(count) + "): " + what + "\n");
  };
  lo.on_stream_end = [log] {
    if (log) log("hydrated-dom: handler stream ended\n");
  };
  auto launched = DevTools::launch(lo);
  if (!launched) {
    say("browser launch failed: " + launched.error());
    return std::nullopt;
  }
  std::unique_ptr<DevTools> dt = std::move(*launched);
  if (o.launched) o.launched(dt->pid());
  // Every path ends the browser (close with its bound, then its group is
  // killed) before the profile goes.
  auto finish = [&] { dt->shutdown(o.close); };

  if (auto v = dt->call("Browser.getVersion", nlohmann::json::object(), "", o.command))
    say("browser version ok: " + string_member(*v, "product").value_or(""));
  else
    say("version probe failed: " + v.error().message);

  std::string session;
  {
    auto until = Clock::now() + o.blank_page;
    auto fail = [&](const CommandError& e) {
      say(e.timed_out ? "new_page(about:blank) timed out" : "new_page(about:blank) failed: " + e.message);
      finish();
      return std::nullopt;
    };
    auto target = dt->call("Target.createTarget", {{"url", "about:blank"}}, "", std::min(o.command, left_until(until)));
    if (!target) return fail(target.error());
    auto id = string_member(*target, "targetId");
    if (!id) return fail({false, "no targetId in the answer"});
    auto attached = dt->call("Target.attachToTarget", {{"targetId", *id}, {"flatten", true}}, "",
                             std::min(o.command, left_until(until)));
    if (!attached) return fail(attached.error());
    auto sid = string_member(*attached, "sessionId");
    if (!sid) return fail({false, "no sessionId in the answer"});
    session = *sid;
    auto enabled = dt->call("Page.enable", nlohmann::json::object(), session, std::min(o.command, left_until(until)));
    if (!enabled) return fail(enabled.error());
    say("about:blank page ok, navigating to " + base + "/");
  }

  if (auto r = dt->call("Page.addScriptToEvaluateOnNewDocument", {{"source", capture_script(token)}}, session,
                        std::min(o.command, o.registration)))
    say("capture script registered");
  else
    say(r.error().timed_out ? "register capture script timed out" : "register capture script failed: " + r.error().message);

  std::optional<std::string> mark = string_member(fetch_json(base, "/api/dom-capture", o.probes), "ts");

  {
    auto until = Clock::now() + o.navigation;
    auto fail = [&](const CommandError& e) {
      say(e.timed_out ? "goto timed out" : "goto failed: " + e.message);
      finish();
      return std::nullopt;
    };
    std::uint64_t since = dt->event_mark();
    auto nav = dt->call("Page.navigate", {{"url", base + "/"}}, session, std::min(o.command, left_until(until)));
    if (!nav) return fail(nav.error());
    if (auto err = string_member(*nav, "errorText"); err && !err->empty()) return fail({false, *err});
    auto loaded = dt->wait_event("Page.loadEventFired", session, since, left_until(until));
    if (!loaded) return fail(loaded.error());
    say("goto ok");
    say("polling dom-capture endpoint");
  }

  std::optional<std::string> html;
  auto deadline = Clock::now() + o.polling;
  while (Clock::now() < deadline) {
    auto doc = fetch_json(base, "/api/dom-capture", o.probes);
    auto ts = string_member(doc, "ts");
    auto h = string_member(doc, "html");
    if (ts && h && (!mark || *ts != *mark)) {
      html = std::move(h);
      break;
    }
    std::this_thread::sleep_for(std::min(o.poll_interval, left_until(deadline)));
  }

  (void)dt->call("Browser.close", nlohmann::json::object(), "", o.close);
  say(html ? "capture received " + std::to_string(html->size()) + " bytes" : "no capture within deadline");
  finish();
  return html;
}

engine::Capture make_capture(CaptureOptions options, ChromeCandidates candidates) {
  engine::Capture c;
  c.resolve_browser = [candidates] { return resolve_chrome_binary(candidates); };
  c.hydrated_dom = [options](const std::string& base, const std::string& token, const std::string& exe) {
    return fetch_hydrated_dom(base, token, exe, options);
  };
  return c;
}

}  // namespace marrowcap::browser
