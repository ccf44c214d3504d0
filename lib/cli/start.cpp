/*
 * Answers a call for help, checks at start whether a path can serve its purpose, and tunes glibc's
 * allocator. Path checks meet in lacking, which returns an empty string for a usable path and a
 * short reason otherwise; missing_reason and missing_warning wrap that result. File system queries
 * take an error_code, so a failed query turns into a reason instead of an exception.
 */
#include "lib/cli/start.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "lib/text/text.hpp"

namespace qy::cli {

// Words are compared whole and the first match decides. Option values are not told apart, so
// "--home --help" asks for help although Flags::parse would read "--help" as the value of home.
bool asks_help(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

namespace {

// Why path does not name what is needed; empty when it does.
std::string lacking(const std::filesystem::path& path, Needs needs, const EnvLookup& env) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (path.empty()) return "not set";
  if (needs == Needs::program && path.string().find('/') == std::string::npos) {
    const std::string dirs = env("PATH").value_or("");
    std::size_t start = 0;
    // With "/a:/b" the pieces start at 0 and 3, then start becomes 6 and passes the size 5. Empty
    // pieces are skipped, so an unset PATH finds nothing.
    while (start <= dirs.size()) {
      std::size_t colon = dirs.find(':', start);
      if (colon == std::string::npos) colon = dirs.size();
      const fs::path dir = dirs.substr(start, colon - start);
      start = colon + 1;
      if (dir.empty()) continue;
      const fs::path candidate = dir / path;
      // The file test is needed because X_OK on a folder only means it can be searched, which
      // would let a folder pass as a program.
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return {};
    }
    return "not found in PATH";
  }
  if (needs == Needs::makeable_folder) {
    // The nearest part of the path that exists decides.
    fs::path at = path;
    // For "/a/b/c" with only "/a" present, at moves from c to b to a, and a decides. A status
    // error climbs too, so a path below a plain file ends at that file and is refused as not a
    // folder.
    while (true) {
      auto st = fs::status(at, ec);
      if (!ec && fs::exists(st)) {
        if (!fs::is_directory(st)) return at == path ? "not a folder" : at.string() + " is not a folder";
        if (::access(at.c_str(), W_OK | X_OK) != 0)
          return (at == path ? std::string("cannot be written") : at.string() + " cannot be written") + ": " +
                 qy::text::last_os_error();
        return {};
      }
      // "." has no parent and the step below would yield "." again, so this return keeps the loop
      // finite.
      if (at == ".") return "does not exist";
      // A relative path starts in the working directory.
      at = at.has_parent_path() && at.parent_path() != at ? at.parent_path() : fs::path(path.is_relative() ? "." : "");
      if (at.empty()) return "does not exist";
    }
  }
  const fs::path probe = needs == Needs::its_folder ? (path.has_parent_path() ? path.parent_path() : fs::path(".")) : path;
  auto st = fs::status(probe, ec);
  if (ec || !fs::exists(st))
    return needs == Needs::its_folder ? "its folder " + probe.string() + " does not exist" : "does not exist";
  switch (needs) {
    case Needs::file:
      return fs::is_regular_file(st) ? "" : "not a file";
    case Needs::folder:
    case Needs::its_folder:
      return fs::is_directory(st) ? "" : (needs == Needs::folder ? "not a folder" : probe.string() + " is not a folder");
    case Needs::writable_folder:
      if (!fs::is_directory(st)) return "not a folder";
      return ::access(probe.c_str(), W_OK | X_OK) == 0 ? "" : "cannot be written: " + qy::text::last_os_error();
    case Needs::makeable_folder:
      return {};
    case Needs::program:
      if (!fs::is_regular_file(st)) return "not a file";
      return ::access(probe.c_str(), X_OK) == 0 ? "" : "not executable";
  }
  return {};
}

}  // namespace

std::optional<std::string> missing_reason(const std::filesystem::path& path, Needs needs, const EnvLookup& env) {
  std::string why = lacking(path, needs, env);
  if (why.empty()) return std::nullopt;
  return why;
}

std::optional<std::string> missing_warning(std::string_view setting, const std::filesystem::path& path, Needs needs,
                                           std::string_view consequence, const EnvLookup& env) {
  std::string why = lacking(path, needs, env);
  if (why.empty()) return std::nullopt;
  std::string line = "warning: ";
  line.append(setting).append(" ").append(path.string()).append(": ").append(why);
  if (!consequence.empty()) line.append("; ").append(consequence);
  return line;
}

void help(std::string_view text) {
  std::cerr.flush();
  std::cout.flush();
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
  // _Exit skips static destructors and exit handlers and need not flush stdio, hence the explicit
  // fflush before it.
  std::_Exit(0);
}

void tune_allocator() {
  struct Knob {
    const char* env;
    int param;
    int value;
  };
  static constexpr Knob knobs[] = {
      {"MALLOC_ARENA_MAX", M_ARENA_MAX, 4},
      {"MALLOC_MMAP_THRESHOLD_", M_MMAP_THRESHOLD, 256 * 1024},
      {"MALLOC_TRIM_THRESHOLD_", M_TRIM_THRESHOLD, 1024 * 1024},
  };
  // Presence alone counts: a variable set to the empty text still keeps its knob untouched.
  for (const auto& k : knobs)
    if (!std::getenv(k.env)) ::mallopt(k.param, k.value);
}

}  // namespace qy::cli
