// The command line of the paste server: one table of subcommands and their
// arguments, parsed in one pass into plain records. No subcommand means the
// process serves; a usage error or a help request ends it before any runner
// starts. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "server/archives/split_profiles.hpp"

namespace quillory {

struct SplitArgs {
  std::optional<std::string> profile;
  std::optional<std::size_t> chunk_size;
  std::optional<std::size_t> overlap;
  std::optional<model::SplitUnit> unit;
  std::optional<model::SplitMode> split_mode;
  std::optional<std::string> input;
  bool json = false;
  bool operator==(const SplitArgs&) const = default;
};

struct SplitUrlArgs {
  std::string url;
  std::optional<std::string> profile;
  bool json = false;
  bool operator==(const SplitUrlArgs&) const = default;
};

struct ProfilesArgs {
  bool operator==(const ProfilesArgs&) const = default;
};
struct TestShareMenuArgs {
  bool operator==(const TestShareMenuArgs&) const = default;
};

struct RenameAllmPastesArgs {
  std::optional<std::string> uucp_dir;
  bool apply = false;
  bool rename_files = false;
  std::optional<std::size_t> limit;
  bool json = false;
  bool operator==(const RenameAllmPastesArgs&) const = default;
};

struct ArchiveArgs {
  std::string input;
  std::optional<std::string> wendrik;
  std::optional<std::string> category;
  bool markdown_only = false;
  std::optional<std::uint64_t> max_file_size;
  std::string format = "text";
  bool patterns = false;
  bool list_only = false;
  bool operator==(const ArchiveArgs&) const = default;
};

struct ImportRefsArgs {
  std::string source;
  std::optional<std::string> spool;
  std::size_t limit = 50000;
  bool dry_run = false;
  bool json = false;
  bool operator==(const ImportRefsArgs&) const = default;
};

struct CidIndexArgs {
  std::optional<std::string> spool;
  bool dry_run = false;
  bool json = false;
  bool operator==(const CidIndexArgs&) const = default;
};

struct CidFetchArgs {
  std::optional<std::string> spool;
  std::size_t limit = 100;
  std::vector<std::string> cids;
  std::optional<std::string> from;
  bool offline = false;
  bool dry_run = false;
  bool json = false;
  bool operator==(const CidFetchArgs&) const = default;
};

struct CidResolveArgs {
  std::string target;
  std::optional<std::string> spool;
  bool json = false;
  bool operator==(const CidResolveArgs&) const = default;
};

struct CidCollectArgs {
  std::optional<std::string> spool;
  std::vector<std::string> cids;
  std::optional<std::string> from;
  std::size_t limit = 50;
  std::optional<std::string> title;
  std::optional<std::string> description;
  bool dry_run = false;
  bool json = false;
  bool operator==(const CidCollectArgs&) const = default;
};

struct CidScanArgs {
  std::optional<std::string> spool;
  std::optional<std::size_t> limit;
  std::optional<std::string> out;
  bool json = false;
  bool operator==(const CidScanArgs&) const = default;
};

using CidCommand = std::variant<CidIndexArgs, CidFetchArgs, CidResolveArgs, CidCollectArgs, CidScanArgs>;

struct CidsArgs {
  CidCommand command;
  bool operator==(const CidsArgs&) const = default;
};

struct SeedWebTilesArgs {
  std::optional<std::string> spool;
  std::vector<std::string> dirs;
  bool dry_run = false;
  bool json = false;
  bool operator==(const SeedWebTilesArgs&) const = default;
};

using Commands = std::variant<SplitArgs, SplitUrlArgs, ProfilesArgs, TestShareMenuArgs, RenameAllmPastesArgs,
                              ArchiveArgs, ImportRefsArgs, CidsArgs, SeedWebTilesArgs>;

struct Cli {
  std::optional<Commands> command;
  bool operator==(const Cli&) const = default;

  // What parsing ends in when no runner should start: help (status 0, text
  // for standard output) or a usage error (status 2, text for standard error).
  struct Exit {
    int status = 2;
    std::string text;
  };

  // Parses the arguments after the program's name.
  static std::variant<Cli, Exit> command_line(std::span<const std::string> args);
};

}  // namespace quillory
