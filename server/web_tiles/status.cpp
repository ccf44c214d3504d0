/*
 * Builds the JSON bodies of the status and blackboard routes as finished strings. Facts about the
 * process come from Linux's /proc, read through one symbolic-link helper. The path of the binary
 * is passed in by the caller, who gets it from running_binary. Nothing is kept between calls, and
 * a failed lookup shows as an empty or smaller value instead of an error.
 */
#include "server/web_tiles/status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/text/text.hpp"
#include "server/core/build_commit.hpp"

namespace quillory::web_tiles {

namespace {

std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A negative dir reads name as an ordinary path; otherwise name is relative to that open
// directory.
std::optional<std::string> link_target(int dir, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = dir < 0 ? ::readlink(name, buf.data(), buf.size()) : ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // buffer may be cut short. It is retried with a doubled buffer, from 256 up to 65536 bytes,
    // and then given up.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// Empty when the link cannot be read or is not UTF-8. Linux adds " (deleted)" to the target once
// the running file has been unlinked, and that text is passed on as it is.
std::string running_binary() {
  auto t = link_target(-1, "/proc/self/exe");
  if (!t || !qy::text::is_valid_utf8(*t)) return "";
  return *t;
}

// Takes the text after the last dot of the last path component: "/a/b.tar.gz" gives "gz". A
// leading dot does not count, so "/a/.profile" gives "(none)", as does "socket:[12]". The name
// ".." needs its own test because its last dot is not at position 0.
std::string extension_key(std::string_view target) {
  auto slash = target.rfind('/');
  std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  if (name.empty() || name == "..") return "(none)";
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "(none)";
  return std::string(name.substr(dot + 1));
}

std::string health_body(std::string_view binary) {
  return compact({{"binary", binary},
                  {"build_time", core::build_time()},
                  {"git_commit", core::build_commit()},
                  {"service", "quillory"},
                  {"status", "ok"}});
}

// "nix_build" depends only on whether the path contains "/nix/store/", so an unknown, empty path
// reports false.
std::string version_body(std::string_view binary) {
  return compact({{"binary", binary},
                  {"build_time", core::build_time()},
                  {"compiler", ""},
                  {"git_commit", core::build_commit()},
                  {"name", "quillory"},
                  {"nix_build", binary.find("/nix/store/") != std::string_view::npos},
                  {"version", "0.2.0"}});
}

std::string diagnostics_body(std::string_view binary) {
  std::map<std::string, std::uint64_t> counts;
  std::uint64_t open = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int dir = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      // Counted before the link is read, so "open_fds" can exceed the sum of "file_counts". The
      // descriptor that opendir holds for this listing is included.
      ++open;
      auto t = link_target(dir, e->d_name);
      if (t && qy::text::is_valid_utf8(*t)) ++counts[extension_key(*t)];
    }
    ::closedir(d);
  }
  // An explicit object makes an empty map print as {} and not as null.
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [k, v] : counts) files[k] = v;
  return compact({{"binary", binary}, {"file_counts", files}, {"open_fds", open}, {"service", "quillory"}});
}

// Any name other than "start", "stop" or "status" gets the health record.
std::string blackboard_body(std::string_view which) {
  nlohmann::json j{{"service", "blackboards"}};
  if (which == "start" || which == "stop") {
    // Nothing is started or stopped here: answering "started" would be a
    // canned success.
    j["error"] = fmt::format("Blackboard tile not {}: this server runs no blackboard tile",
                             which == "start" ? "started" : "stopped");
    j["status"] = "error";
  } else if (which == "status") {
    j["message"] = "Blackboard tile status (demo mode)";
    j["status"] = "ok";
  } else {
    j["status"] = "ok";
    j["version"] = "1.0.0";
  }
  return compact(j);
}

}  // namespace quillory::web_tiles
