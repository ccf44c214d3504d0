// A posted source compiled into "Post.olean". Each run has a folder of its
// own under <work>/builds, owned by the build user, where it may write and
// nowhere else; once the run has ended, its compiled file is copied into
// the cache entry named after the source, with a record of what was
// written. An entry whose files match its record answers without a run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "provenor/config.hpp"
#include "provenor/confine.hpp"
#include "provenor/diagnostics.hpp"

namespace qy::provenor {

inline constexpr std::string_view kModule = "Post";

struct Build {
  std::uint64_t millis = 0;
  std::filesystem::path dir;
  std::vector<Diagnostic> diagnostics;
  bool truncated = false;  // diagnostics cut at the answer's caps
  std::uint64_t olean_bytes = 0;
  bool ok = false;
  bool cached = false;
  // What bound stopped its run ("the run was stopped: …"), when one did.
  std::string stopped;
};

// Records the bound that stopped a run, if any: in `stopped`, and as the
// first diagnostic, so whoever reads only those learns it too.
void note_stop(Build& build, const std::string& stopped);

// A run's folder: made empty under <work>/builds for one run, owned by the
// run's user (an id of its own while we are root), locked (flock) by us for
// as long as this object lives, and removed with it; the id is given back
// after that.
class BuildFolder {
 public:
  static std::expected<BuildFolder, std::string> make(const App& app, std::string_view source);
  BuildFolder(BuildFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        lock_(std::exchange(other.lock_, -1)),
        id_(std::move(other.id_)),
        mounted_(std::exchange(other.mounted_, false)) {}
  BuildFolder& operator=(BuildFolder&&) = delete;
  ~BuildFolder();
  const std::filesystem::path& path() const { return path_; }
  // Whom the run is to run as; none: as we are.
  std::optional<qy::proc::Identity> user() const;
  // Writes a file the run reads (ours, readable by the build user).
  std::expected<void, std::string> put(std::string_view name, std::string_view bytes) const;
  // After the run: back to us alone, so no process of the build user can
  // enter it while its results are read.
  void take_back() const;

 private:
  BuildFolder(std::filesystem::path p, int lock, std::optional<BuildIds::Lease> id)
      : path_(std::move(p)), lock_(lock), id_(std::move(id)) {}
  std::filesystem::path path_;
  int lock_ = -1;
  std::optional<BuildIds::Lease> id_;
  // A file system of its own is mounted on the folder (run_disk.hpp).
  bool mounted_ = false;
};

// Removes a folder and everything beneath it, following no link and
// whatever modes were left on the folders inside (its processes must have
// ended); false when something is left.
bool remove_tree(const std::filesystem::path& dir);
// The same for the entry `name` of the open folder `parent`.
bool remove_tree_at(int parent, const std::string& name);

// Start-up: removes every folder in the open <work>/builds that no running
// build holds locked (a run cut short by a crash, say), each opened without
// following a link; links and other entries are left as they are.
void sweep_builds(int builds);

// The toolchain with `args`, to run in `folder` under the run limits,
// writing only beneath the folder, /dev/null and the build-writable paths;
// `execute` with `confinement(app, folder)` runs it as the folder's user
// and confined as confine.hpp says.
qy::proc::Command confined_command(const App& app, const BuildFolder& folder, std::vector<std::string> args);
Confine confinement(const App& app, const BuildFolder& folder);

// A regular file's bytes (no symbolic link followed), at most `cap`.
std::expected<std::string, std::string> read_regular(const std::filesystem::path& p, std::size_t cap);

// 16 lower-case hex digits: SipHash-1-3 (zero key) of the source and 0xFF.
std::string build_key(std::string_view source);

// "<work>/out/<key>": the cache entry.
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
