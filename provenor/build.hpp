// A posted source compiled into "Post.olean" in a build directory named
// after its content; an unchanged source whose compiled file is still there
// is answered from the directory without a run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "provenor/config.hpp"
#include "provenor/diagnostics.hpp"

namespace qy::provenor {

inline constexpr std::string_view kModule = "Post";

struct Build {
  std::uint64_t millis = 0;
  std::filesystem::path dir;
  std::vector<Diagnostic> diagnostics;
  std::uint64_t olean_bytes = 0;
  bool ok = false;
  bool cached = false;
};

// 16 lower-case hex digits: SipHash-1-3 (zero key) of the source and 0xFF.
std::string build_key(std::string_view source);

// "<work>/out/<key>".
std::filesystem::path build_dir(const App& app, std::string_view source);

// LEAN_PATH for a run in dir: dir, then the extra entries, joined by ':'.
std::string path_value(const App& app, const std::filesystem::path& dir);

// The toolchain to start: a relative path with a "/" made absolute, since
// runs start in a build directory.
std::string lean_program(const App& app);

// The caller holds the source's key lock and a permit (see service.hpp).
std::expected<Build, std::string> compile(const App& app, std::string_view source);

// The answer object; `declarations` only for a disassembly.
nlohmann::json build_json(const Build& build, const std::optional<nlohmann::json>& declarations = std::nullopt);

}  // namespace qy::provenor
