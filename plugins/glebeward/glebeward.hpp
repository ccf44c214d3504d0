// glebeward: the plug-in (name "dolmark") between the platform and the
// outside infrastructure declarer `kestro`. It measures the declarer binary
// and the last emitted declaration files, runs the declarer's subcommands
// under a write rule, adopts a live worker into the declaration and serves
// a state page as a tile. Nothing is kept between calls; every function is
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/common/kit/exports.hpp"
#include "plugins/common/kit/kit.hpp"

namespace glebeward {

namespace kit = qy::plugin::kit;

extern const kit::Identity kIdentity;

// The answer of one invoke: the kit's built-in methods, then ours.
std::string dispatch(std::string_view method, std::string_view args, std::string_view config);
// dolmark_state, dolmark_tile, dolmark_run and dolmark_adopt; nullopt for
// any other method.
std::optional<std::string> method(std::string_view method, std::string_view args, std::string_view config);

std::string json_needs(std::string_view config);
std::string json_promises();

// The configuration's "repo" (default: projects/dazu under the build-time
// home) and "binary".
std::string repo(std::string_view config);
std::string binary(std::string_view config);

inline constexpr std::string_view kDefaultBinary = "/mnt/data3/kestro-target/release/kestro";

// The file's length (symbolic links followed); 0 when it cannot be examined.
std::uint64_t size(const std::string& path);
// `date -u -r <path> +%FT%TZ`, trimmed; "" when it cannot be had.
std::string modified(const std::string& path);
// stat() succeeds on the path.
bool examinable(const std::string& path);

enum class Class { read_only, writing, unknown };
Class subcommand_class(std::string_view name);

// One declarer run in the repository with `subcommand` then `args`; stdin
// empty, the kit's build deadline. The error text when it could not run.
kit::Result<kit::Ran> run_declarer(std::string_view config, std::string_view subcommand,
                                   const std::vector<std::string>& args);

std::string dolmark_run(std::string_view args, std::string_view config);
std::string dolmark_adopt(std::string_view args, std::string_view config);
std::string dolmark_state(std::string_view config);

// The summary of the last emission (the script's parsed output), or the
// error value "python3: ..." when the script could not run or failed.
kit::Json summarize(std::string_view config);
// A summary value written compactly; the error value as {"error":<text>}.
std::string summary_json(const kit::Json& summary);

// The embedded summary script.
std::string_view summary_script();

// The tile: the page for a tile request, and its parts.
std::string dolmark_tile(std::string_view args, std::string_view config);
// The subcommand a POST body asks for.
std::string chosen_subcommand(std::string_view body);
// The 403 text for a name the page will not run.
std::string refusal_text(std::string_view name);
std::string page(std::string_view config, const std::optional<std::string>& output);
// & < > " as entities; the apostrophe and everything else as it is.
std::string html(std::string_view text);
// {"status":..,"content_type":"text/html; charset=utf-8","body":q(page)}
std::string answer(std::uint16_t status, std::string_view page);

}  // namespace glebeward
