#include "server/tiles/static_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "server/tiles/mount_table.hpp"
#include "server/tiles/tile_answer.hpp"

namespace quillory::tile_mount {

namespace fs = std::filesystem;
using Err = std::unexpected<std::string>;

std::optional<std::string> text_content_type(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!qy::text::is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Row {
    std::vector<std::string_view> exts;
    std::string_view type;
  };
  static const std::vector<Row> table = {
      {{"html", "htm"}, "text/html; charset=utf-8"},
      {{"js", "mjs", "cjs"}, "application/javascript; charset=utf-8"},
      {{"json", "map"}, "application/json"},
      {{"css"}, "text/css; charset=utf-8"},
      {{"md"}, "text/markdown; charset=utf-8"},
      {{"txt", "log", "csv", "yml", "yaml", "toml"}, "text/plain; charset=utf-8"},
      {{"xml"}, "application/xml"},
      {{"svg"}, "image/svg+xml"},
  };
  for (const auto& [exts, type] : table)
    for (auto e : exts)
      if (ext == e) return std::string(type);
  return std::nullopt;
}

Result<TileResponse> serve_file(const fs::path& path) {
  auto type = text_content_type(path);
  if (!type)
    return TileResponse::error(
        415, fmt::format("{} is not a text asset; the tile protocol carries text bodies", path.string()));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Err(fmt::format("{}: {}", path.string(), qy::text::last_os_error()));
  if (static_cast<std::uint64_t>(st.st_size) > kBodyCap)
    return Err(fmt::format("{} is {} bytes; the mount caps a response at {}", path.string(),
                           static_cast<std::uint64_t>(st.st_size), kBodyCap));
  auto content = qy::fs::read_file(path, kBodyCap);
  if (!content) return Err(fmt::format("{}: {}", path.string(), content.error()));
  TileResponse r;
  r.content_type = *type;
  r.body = qy::text::utf8_lossy(*content);
  return r;
}

std::string directory_listing(const fs::path& dir, std::string_view rel) {
  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (true) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) break;
      std::string name = qy::text::utf8_lossy(e->d_name);
      if (name.starts_with('.')) continue;
      bool is_dir = false;
      if (e->d_type == DT_DIR) {
        is_dir = true;
      } else if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::lstat((dir / e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      entries.push_back({std::move(name), is_dir});
    }
    ::closedir(d);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string trimmed(rel);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  std::string items;
  if (trimmed.find('/') != std::string::npos) items += "<li><a href=\"../\">../</a></li>";
  for (const auto& e : entries) {
    std::string label = e.name + (e.is_dir ? "/" : "");
    items += fmt::format("<li><a href=\"{}\">{}</a></li>", qy::text::percent_encode(label), html_escape(label));
  }
  std::string r = html_escape(rel);
  return fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>{}</title></head><body "
      "style=\"font-family:monospace;background:#0a0a0a;color:#0f0\"><h1>{}</h1><ul>{}</ul></body></html>",
      r, r, items);
}

namespace {

// Canonical path; nullopt with errno set on failure.
std::optional<fs::path> canonical(const fs::path& p, int& err) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (!real) {
    err = errno;
    return std::nullopt;
  }
  fs::path out(real);
  ::free(real);
  return out;
}

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}

}  // namespace

Result<TileResponse> call_static(const StaticProvider& provider, const TileRequest& request) {
  if (request.method != "GET" && request.method != "HEAD")
    return TileResponse::error(405, "a static mount answers GET and HEAD");
  if (!valid_tail(request.path)) return Err("path escapes the mount");
  int err = 0;
  auto root = canonical(provider.dir, err);
  if (!root) return Err(fmt::format("static dir {}: {}", provider.dir, qy::text::os_error_text(err)));
  fs::path candidate = *root;
  std::string_view rest = request.path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    if (!seg.empty()) candidate /= std::string(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto resolved = canonical(candidate, err);
  if (!resolved) {
    if (err == ENOENT || err == ENOTDIR)
      return TileResponse::error(404, fmt::format("not found: /{}", request.path));
    return Err(fmt::format("{}: {}", candidate.string(), qy::text::os_error_text(err)));
  }
  if (!inside(*root, *resolved)) return TileResponse::error(404, "path escapes the mount");
  struct stat st {};
  if (::stat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    fs::path index = *resolved / provider.index;
    struct stat ist {};
    if (::lstat(index.c_str(), &ist) == 0) {
      // The index file answers only from inside the mount, like every path.
      auto real_index = canonical(index, err);
      if (!real_index || !inside(*root, *real_index))
        return TileResponse::error(404, "path escapes the mount");
      return serve_file(index);
    }
    return TileResponse::html(directory_listing(*resolved, request.path));
  }
  return serve_file(*resolved);
}

}  // namespace quillory::tile_mount
