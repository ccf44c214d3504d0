#include "scrutel/files.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/state/state_file.hpp"
#include "lib/text/text.hpp"

namespace scrutel {

std::expected<nlohmann::json, std::string> load_findings(const fs::path& path) {
  const std::string shown = path.string();
  auto text = qy::fs::read_file(path, kMaxFileBytes);
  if (!text) return std::unexpected(shown + ": " + text.error());
  if (!qy::text::is_valid_utf8(*text)) return std::unexpected(shown + ": stream did not contain valid UTF-8");
  auto v = qy::json::parse(*text);
  if (!v) return std::unexpected(shown + ": " + v.error());
  if (!v->is_object()) return std::unexpected(shown + ": no findings array");
  auto it = v->find("findings");
  if (it == v->end() || !it->is_array()) return std::unexpected(shown + ": no findings array");
  return std::move(*it);
}

LoadedState load_state_checked(const fs::path& state_dir) {
  LoadedState out;
  const fs::path path = state_dir / "state.json";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return out;
  out.broken = true;
  auto text = qy::fs::read_file(path, kMaxFileBytes);
  if (!text || !qy::text::is_valid_utf8(*text)) return out;
  auto v = qy::json::parse(*text);
  if (!v || !v->is_object()) return out;
  out.state = std::move(*v);
  out.broken = false;
  return out;
}

nlohmann::json load_state(const fs::path& state_dir) { return load_state_checked(state_dir).state; }

std::string state_text(const nlohmann::json& state) {
  std::string out = qy::json::dump(state, qy::json::Style::pretty);
  out.push_back('\n');
  return out;
}

std::expected<void, std::string> save_state(const fs::path& state_dir, const nlohmann::json& state) {
  if (auto made = qy::fs::make_dirs(state_dir); !made) return std::unexpected(state_dir.string() + ": " + made.error());
  return qy::state::StateFile(state_dir / "state.json").save_text(state_text(state));
}

namespace {

std::string broken_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::expected<void, std::string> change_state(const fs::path& state_dir, std::mutex& lock,
                                              const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard<std::mutex> hold(lock);
  LoadedState loaded = load_state_checked(state_dir);
  change(loaded.state);
  if (loaded.broken) {
    // Never replace a file we could not read without keeping it.
    const fs::path from = state_dir / "state.json";
    const fs::path to = state_dir / ("state.json.broken-" + broken_stamp());
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(from.string() + ": cannot keep the unreadable state aside: " + ec.message());
    std::fprintf(stderr, "scrutel: error: %s did not read as an object; kept as %s\n", from.c_str(), to.c_str());
    std::fflush(stderr);
  }
  return save_state(state_dir, loaded.state);
}

const nlohmann::json* find_finding(const nlohmann::json& findings, std::string_view id) {
  if (!findings.is_array()) return nullptr;
  for (const auto& f : findings) {
    if (!f.is_object()) continue;
    auto it = f.find("id");
    if (it != f.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &f;
  }
  return nullptr;
}

}  // namespace scrutel
