// What a program says and sets before it serves, beside the option walks of
// cli.hpp: the answer to -h and --help, the warning for a file, folder or
// program a setting names that is not there, and the allocator settings of
// a server of many threads.
//
// asks_help and missing_warning are pure functions of their arguments (and
// the file system); help ends the process; tune_allocator is for the start
// of main, before any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/cli/cli.hpp"

namespace qy::cli {

// Whether the arguments ask for the usage text: "-h" or "--help" anywhere
// before a lone "--". Checked before anything else is read, so that asking
// for help never creates, builds or starts anything.
bool asks_help(std::span<const std::string> args);

// The usage text on standard output (a line feed added when it has none);
// status 0. The answer to "-h" and "--help".
[[noreturn]] void help(std::string_view text);

// What a path setting must name at start for the program to do its work.
enum class Needs {
  file,        // an existing file
  folder,      // an existing folder
  program,     // an executable file; a name without "/" is looked up in PATH
  its_folder,  // a file to be written: its folder must exist
  // A folder the program writes into: it exists and can be written.
  writable_folder,
  // A folder the program makes when missing: it can be written, or the
  // nearest folder above it that exists can.
  makeable_folder,
};

// Why the path does not name what it needs ("does not exist", "not a
// folder", "its folder … does not exist", "not found in PATH", …); none when
// it does.
std::optional<std::string> missing_reason(const std::filesystem::path& path, Needs needs,
                                          const EnvLookup& env = process_env);

// "warning: {setting} {path}: {why}; {consequence}" when the path does not
// name what it needs, else none: the line a program prints at start for a
// file, folder or program it was given or defaults to and lacks. PATH is
// read from env for a bare program name.
std::optional<std::string> missing_warning(std::string_view setting, const std::filesystem::path& path, Needs needs,
                                           std::string_view consequence, const EnvLookup& env = process_env);

// glibc's allocator, set for a server of many threads: by default each
// handler thread gets an arena of its own, and every freed large block
// raises the size below which blocks stay inside those arenas, so the
// short-lived buffers of requests on sixty threads stay resident as free
// space in sixty arenas and look like growth. A few arenas and a fixed mmap
// threshold (large blocks go back to the system when freed) keep the
// resident set near what is in use. A setting given in the environment
// (MALLOC_ARENA_MAX and the like) is left as it is.
void tune_allocator();

}  // namespace qy::cli
