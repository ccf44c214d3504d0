#include "plugins/quilbridge/mounts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "lib/fs/fs.hpp"
#include "lib/text/guards.hpp"
#include "lib/text/text.hpp"

namespace quilbridge::mounts {

namespace front = qy::plugin::front_a;

namespace {

const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& o, const char* key) {
  const Json* m = member(o, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

const Json* object_at(const Json& o, const char* a, const char* b) {
  const Json* x = member(o, a);
  if (!x) return nullptr;
  const Json* y = member(*x, b);
  return y && y->is_object() ? y : nullptr;
}

bool regular_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string working_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string("/") : p.string();
}

// The manifest path without its last component, or ".".
std::string manifest_dir(const std::string& manifest) {
  auto slash = manifest.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return manifest.substr(0, slash);
}

std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

Json skipped(const std::string& plugin, const char* second, const std::string& value, std::string reason) {
  Json s{{"plugin", plugin}, {"reason", std::move(reason)}};
  if (second) s[second] = value;
  return s;
}

std::uint64_t timeout_of(const Json& block) {
  const Json* t = member(block, "timeout_ms");
  if (t && t->is_number_unsigned()) return t->get<std::uint64_t>();
  if (t && t->is_number_integer() && t->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(t->get<std::int64_t>());
  return 5000;
}

}  // namespace

std::string fold(std::string_view path) {
  std::vector<std::string_view> list;
  bool rooted = false;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty()) {
      if (list.empty() && !rooted) rooted = true;
    } else if (piece == ".") {
    } else if (piece == "..") {
      // The root marker counts as an element: it is never removed, and in a
      // relative path the first component stays.
      if (list.size() + (rooted ? 1 : 0) > 1) list.pop_back();
    } else {
      list.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto p : list) {
    out += '/';
    out += p;
  }
  return out.empty() ? std::string("/") : out;
}

std::string document_text(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::expected<std::optional<WriteOpts>, std::string> parse_write_opts(std::string_view args, const Paths& paths) {
  const std::string_view t = qy::text::trim(args);
  if (t.empty()) return std::nullopt;
  auto v = front::parse_json(t);
  if (!v) {
    if (t.starts_with("/")) return WriteOpts{std::string(t), false};
    return std::unexpected(
        R"(pastebin_config: options must be JSON, e.g. {"write": true} or {"write": "/dir", "force": true}; got )" +
        qy::text::debug_quoted(t));
  }
  if (!v->is_object()) return std::unexpected(std::string(R"(pastebin_config: options must be an object, e.g. {"write": true})"));
  if (v->contains("protocol")) return std::nullopt;
  WriteOpts o;
  const Json* f = member(*v, "force");
  o.force = f && f->is_boolean() && f->get<bool>();
  const Json* w = member(*v, "write");
  if (!w || w->is_null() || (w->is_boolean() && !w->get<bool>()) || (w->is_string() && w->get_ref<const std::string&>().empty()))
    return std::nullopt;
  if (w->is_boolean()) {
    o.dir = paths.mounts;
  } else if (w->is_string()) {
    o.dir = w->get<std::string>();
  } else {
    return std::unexpected("pastebin_config: `write` must be true or a path, got " + front::answer_text(*w));
  }
  return o;
}

std::expected<Json, std::string> generate(const Paths& paths) {
  auto text = front::read_file(paths.registry);
  if (!text) return std::unexpected("read " + paths.registry + ": " + text.error());
  auto registry = front::parse_json(*text);
  if (!registry) return std::unexpected(paths.registry + " is not a registry: " + registry.error());
  if (!registry->is_array()) return std::unexpected(paths.registry + " is not a list of entries");

  std::vector<Json> generated, skips;
  for (const Json& entry : *registry) {
    const std::string name = string_member(entry, "name").value_or("?");
    auto manifest_path = string_member(entry, "manifest");
    if (!manifest_path) {
      skips.push_back(skipped(name, nullptr, "", "registry entry has no manifest path"));
      continue;
    }
    auto mtext = front::read_file(*manifest_path);
    if (!mtext) {
      skips.push_back(skipped(name, nullptr, "", "manifest unreadable: " + mtext.error()));
      continue;
    }
    auto manifest = front::parse_json(*mtext);
    if (!manifest || !manifest->is_object()) {
      skips.push_back(skipped(name, nullptr, "", *manifest_path + " is not a JSON object"));
      continue;
    }
    const Json* block = object_at(entry, "integration", "pastebin");
    if (!block) block = object_at(*manifest, "integration", "pastebin");
    if (!block) block = member(*manifest, "pastebin");
    if (!block || !block->is_object()) {
      skips.push_back(skipped(name, "manifest", *manifest_path, "no `pastebin` block: this plugin has not asked to be a tile"));
      continue;
    }
    const std::string tile = string_member(*block, "tile").value_or(name);
    if (tile.empty()) {
      skips.push_back(skipped(name, "manifest", *manifest_path, "`pastebin` block has an empty `tile` name"));
      continue;
    }
    std::optional<std::string> so_path;
    auto binary = string_member(entry, "binary");
    if (!binary) binary = string_member(*manifest, "binary");
    if (binary) {
      if (binary->starts_with("/")) {
        so_path = fold(*binary);
      } else {
        std::string joined = join(manifest_dir(*manifest_path), *binary);
        // A relative manifest counts from the working directory, as it was read.
        if (!joined.starts_with("/")) joined = join(working_dir(), joined);
        so_path = fold(joined);
      }
    }
    auto op = string_member(*block, "op");
    auto base = string_member(*block, "base");
    if (!base) {
      if (const Json* service = member(*manifest, "service")) base = string_member(*service, "base");
    }
    const bool ffi = string_member(entry, "type") == std::optional<std::string>("ffi");
    Json provider, ready;
    if (op && so_path) {
      provider = Json{{"kind", "cdylib"}, {"path", *so_path}, {"op", *op}};
      ready = regular_file(*so_path);
    } else if (op) {
      skips.push_back(skipped(name, "tile", tile, "op " + *op + " needs a shared object, and the entry names no binary"));
      continue;
    } else if (ffi && so_path) {
      provider = Json{{"kind", "cdylib"}, {"path", *so_path}};
      ready = regular_file(*so_path);
    } else if (base) {
      std::string b = *base;
      while (!b.empty() && b.back() == '/') b.pop_back();
      provider = Json{{"kind", "http"}, {"base", b}, {"timeout_ms", timeout_of(*block)}};
      ready = nullptr;
    } else {
      skips.push_back(skipped(name, "tile", tile, "no op, no shared object and no base: this host cannot say how to call it"));
      continue;
    }
    std::string description = string_member(*block, "description")
                                  .value_or(string_member(entry, "description").value_or(""));
    const Json* tags = member(*block, "tags");
    Json document{{"protocol", "jolv-tile/1"},
                  {"name", tile},
                  {"title", string_member(*block, "title").value_or(tile)},
                  {"version", string_member(entry, "version").value_or("")},
                  {"description", std::move(description)},
                  {"provider", std::move(provider)},
                  {"a11y", Json::array()},
                  {"tags", tags && tags->is_array() ? *tags : Json::array()},
                  {"source", "manifest:" + *manifest_path}};
    generated.push_back(Json{{"plugin", name}, {"tile", tile}, {"manifest", *manifest_path}, {"ready", ready},
                             {"document", std::move(document)}});
  }
  auto by = [](const char* key) {
    return [key](const Json& a, const Json& b) {
      return a[key].get_ref<const std::string&>() < b[key].get_ref<const std::string&>();
    };
  };
  std::stable_sort(generated.begin(), generated.end(), by("tile"));
  std::stable_sort(skips.begin(), skips.end(), by("plugin"));
  const std::size_t count = generated.size();
  return Json{{"ok", true}, {"registry", paths.registry}, {"count", count}, {"generated", std::move(generated)},
              {"skipped", std::move(skips)}};
}

std::expected<Json, std::string> apply(const Paths& paths, const std::optional<WriteOpts>& opts) {
  auto answer = generate(paths);
  if (!answer) return answer;
  if (!opts) {
    (*answer)["write"] = nullptr;
    return answer;
  }
  std::error_code ec;
  std::filesystem::create_directories(opts->dir, ec);
  if (ec) return std::unexpected("mkdir " + opts->dir + ": " + qy::text::os_error_text(ec.value()));
  std::size_t written = 0, unchanged = 0, refused = 0;
  Json files = Json::array(), not_built = Json::array();
  for (const Json& g : (*answer)["generated"]) {
    const std::string& tile = g["tile"].get_ref<const std::string&>();
    const std::string path = join(opts->dir, tile + ".json");
    std::string action;
    if (auto why = qy::text::file_name_fault(tile + ".json")) {
      action = "refused: the tile name cannot be a file name (" + std::string(*why) + ")";
      ++refused;
    } else {
      const std::string text = document_text(g["document"]);
      struct stat st;
      const bool present = ::lstat(path.c_str(), &st) == 0;
      bool write = !present;
      if (present) {
        // A file that cannot be read as text counts as differing.
        auto old = front::read_file(path);
        if (old && qy::text::is_valid_utf8(*old) && qy::text::trim(*old) == qy::text::trim(text)) {
          action = "unchanged";
          ++unchanged;
        } else if (opts->force) {
          write = true;
        } else {
          action = "refused: differs from the file on disk (pass force to replace it)";
          ++refused;
        }
      }
      if (write) {
        if (auto w = qy::fs::write_atomic(path, text, {.mode = 0644, .durable = true}); !w)
          return std::unexpected("write " + path + ": " + w.error());
        action = present ? "written (forced)" : "written";
        ++written;
      }
    }
    files.push_back(Json{{"tile", tile}, {"path", path}, {"ready", g["ready"]}, {"action", action}});
    if (g["ready"].is_boolean() && !g["ready"].get<bool>()) not_built.push_back(tile);
  }
  (*answer)["write"] = Json{{"dir", opts->dir},     {"written", written}, {"unchanged", unchanged},
                            {"refused", refused},   {"files", std::move(files)},
                            {"not_built", std::move(not_built)}};
  return answer;
}

}  // namespace quilbridge::mounts
