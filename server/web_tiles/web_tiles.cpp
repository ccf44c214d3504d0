// Reading the nginx trees into web tiles and their generated mount
// documents: the walk over location blocks, naming, and the records of one
// reading.
#include "server/web_tiles/web_tiles.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/core.h>

#include "lib/cli/cli.hpp"
#include "lib/text/text.hpp"
#include "server/web_tiles/hydration.hpp"

namespace quillory::web_tiles {

namespace fs = std::filesystem;

namespace {

std::string_view trim_end_of(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}
std::string_view trim_both(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return trim_end_of(s, chars);
}

// The digits-only decimal u16 of t, after one optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view t) {
  if (t == "+" || t == "-") return std::nullopt;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return port;
}

// Host and port of a URL: the authority after the first "://" up to "/",
// after its last "@". None without "://".
std::optional<std::string_view> host_port(std::string_view url) {
  auto mark = url.find("://");
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(mark + 3);
  authority = authority.substr(0, authority.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return authority;
}

bool is_access_control(std::string_view name) {
  for (std::string_view n : {"auth_basic", "auth_request", "allow", "deny", "internal", "satisfy"})
    if (n == name) return true;
  return false;
}

// The access directive of a block: directly in it, or inside its "if" and
// "limit_except" blocks.
std::optional<std::string> access_control(const std::vector<Directive>& block) {
  for (const auto& d : block) {
    if (is_access_control(d.name)) return d.name;
    if (d.name == "if" || d.name == "limit_except")
      if (auto inner = access_control(d.block)) return inner;
  }
  return std::nullopt;
}

const Directive* first_named(const std::vector<Directive>& block, std::string_view name) {
  for (const auto& d : block)
    if (d.name == name) return &d;
  return nullptr;
}

bool usable_dir(const Directive* d) {
  if (!d || d->args.empty()) return false;
  const std::string& a = d->args[0];
  return !a.empty() && a.starts_with('/') && a.find('$') == std::string::npos;
}

// "line N", with the file first when the location comes from an included
// file rather than the one being walked.
std::string where(const Directive& d, const fs::path& walked) {
  if (!d.file.empty() && d.file != walked)
    return fmt::format("{}: line {}", qy::text::utf8_lossy(d.file.string()), d.line);
  return fmt::format("line {}", d.line);
}

}  // namespace

// ---- naming -------------------------------------------------------------------------

std::string slug(std::string_view text, std::size_t limit) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : text) {
    char k = static_cast<char>(c);
    if (c >= 'A' && c <= 'Z') k = static_cast<char>(c - 'A' + 'a');
    bool stays = (k >= 'a' && k <= 'z') || (k >= '0' && k <= '9') || k == '.' || k == '_';
    if (stays) {
      out += k;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  std::string_view s = trim_both(out, "-.");
  if (s.size() > limit) s = trim_end_of(s.substr(0, limit), "-.");
  return std::string(s);
}

std::string with_suffix(std::string_view name, unsigned n) {
  std::string suffix = fmt::format("-{}", n);
  std::size_t room = suffix.size() > 64 ? 0 : 64 - suffix.size();
  if (name.size() > room) name = trim_end_of(name.substr(0, room), "-.");
  return std::string(name) + suffix;
}

std::string unique(std::string_view name, std::set<std::string>& taken) {
  std::string chosen(name);
  for (unsigned n = 2; taken.contains(chosen); ++n) chosen = with_suffix(name, n);
  taken.insert(chosen);
  return chosen;
}

// ---- hosts and ports ----------------------------------------------------------------

bool is_loopback(std::string_view url) {
  auto hp = host_port(url);
  if (!hp) return false;
  auto authority_end = url.substr(url.find("://") + 3).find('/');
  if (url.substr(url.find("://") + 3).substr(0, authority_end).empty()) return false;
  std::string_view host = *hp;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view digits = host.substr(colon + 1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      host = host.substr(0, colon);
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::optional<std::uint16_t> url_port(std::string_view url) {
  auto hp = host_port(url);
  if (!hp) return std::nullopt;
  if (auto colon = hp->rfind(':'); colon != std::string_view::npos) {
    std::string_view t = hp->substr(colon + 1);
    if (!t.empty())
      if (auto p = parse_port(t)) return p;
  }
  std::string_view scheme = url.substr(0, url.find("://"));
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// ---- the walk -----------------------------------------------------------------------

void walk(const std::vector<Directive>& directives, std::string_view prefix, std::optional<std::uint16_t> own_port,
          std::vector<Surface>& surfaces, std::vector<std::string>& warnings, std::optional<std::string> guard,
          const fs::path& file) {
  if (!guard) guard = access_control(directives);
  for (const auto& d : directives) {
    if (d.name != "location") {
      walk(d.block, prefix, own_port, surfaces, warnings, guard, file);
      continue;
    }
    if (d.args.empty()) continue;
    const std::string& first = d.args[0];
    bool regex = false;
    std::string path;
    if (first == "=" || first == "^~" || first == "~" || first == "~*") {
      if (d.args.size() < 2) continue;
      regex = first == "~" || first == "~*";
      path = d.args[1];
    } else {
      path = first;
    }
    if (path.starts_with('@')) continue;
    std::string at = where(d, file);
    if (regex) {
      warnings.push_back(fmt::format("{}: location ~ {} not mounted (nginx rewrites from its captures)", at, path));
      continue;
    }
    if (path.find('$') != std::string::npos) continue;
    std::string route = prefix.empty() || path.starts_with('/')
                            ? path
                            : std::string(trim_end_of(prefix, "/")) + "/" + path;
    auto guarded = guard ? guard : access_control(d.block);
    if (guarded) {
      warnings.push_back(fmt::format("{}: location {} not mounted (nginx guards it with {})", at, route, *guarded));
      continue;
    }
    std::optional<Surface> surface;
    if (const Directive* pass = first_named(d.block, "proxy_pass")) {
      if (!pass->args.empty()) {
        const std::string& a = pass->args[0];
        if ((a.starts_with("http://") || a.starts_with("https://")) && a.find('$') == std::string::npos) {
          Surface s;
          s.target = hydration::strip_userinfo(trim_end_of(a, "/"));
          if (own_port) s.self = is_loopback(s.target) && url_port(s.target) == own_port;
          surface = std::move(s);
        }
      }
    } else if (const Directive* alias = first_named(d.block, "alias")) {
      if (usable_dir(alias)) {
        Surface s;
        s.is_static = true;
        s.target = std::string(trim_end_of(alias->args[0], "/"));
        s.whole_filesystem = s.target.empty();
        if (s.whole_filesystem) s.target = "/";
        surface = std::move(s);
      }
    } else if (const Directive* root = first_named(d.block, "root")) {
      if (usable_dir(root)) {
        Surface s;
        s.is_static = true;
        std::string base(trim_end_of(root->args[0], "/"));
        std::string_view inner = trim_both(route, "/");
        s.target = inner.empty() ? base : base + "/" + std::string(inner);
        // The files served are all of "/" whatever the route names.
        s.whole_filesystem = base.empty();
        if (s.target.empty()) s.target = "/";
        surface = std::move(s);
      }
    }
    if (surface && surface->whole_filesystem)
      warnings.push_back(fmt::format("{}: location {} not mounted (it serves the whole file system)", at, route));
    if (surface) {
      surface->route = route;
      surface->line = d.line;
      surface->file = d.file;
      surfaces.push_back(std::move(*surface));
    }
    walk(d.block, route, own_port, surfaces, warnings, std::nullopt, file);
  }
}

// ---- reading the trees -----------------------------------------------------------------

std::vector<fs::path> tile_dirs() {
  auto raw = qy::cli::process_env("JOLV_NGINX_TILE_DIRS");
  if (!raw) return {"/etc/nginx/services.d", "/etc/nginx/locations.d"};
  std::vector<fs::path> out;
  std::string_view rest = *raw;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view piece = qy::text::trim(rest.substr(0, colon));
    if (!piece.empty()) out.emplace_back(std::string(piece));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::uint16_t> own_port() {
  auto bind = qy::cli::process_env("BIND_ADDR");
  if (!bind) return std::nullopt;
  auto colon = bind->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return parse_port(std::string_view(*bind).substr(colon + 1));
}

Generated generated() { return generated_in(tile_dirs(), own_port(), true); }

namespace {

std::string text_of(const fs::path& p) { return qy::text::utf8_lossy(p.string()); }

// The directory's own name, also when written with a trailing "/".
fs::path without_trailing_slash(const fs::path& dir) {
  std::string s = dir.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

bool remote_mounts_allowed() { return qy::cli::process_env("JOLV_WEB_TILES_REMOTE").value_or("") == "1"; }

std::vector<std::string> names_of(const fs::path& file, const std::vector<Surface>& surfaces,
                                  std::set<std::string>& taken) {
  std::string stem = file.stem().string();
  std::string base = qy::text::is_valid_utf8(stem) ? slug(stem, 64) : "";
  if (base.empty()) base = "web";
  std::vector<std::string> out;
  if (surfaces.size() == 1) {
    out.push_back(unique(base, taken));
    return out;
  }
  std::set<std::string> in_file;
  for (const auto& s : surfaces) {
    std::string t(trim_both(s.route, "/"));
    std::replace(t.begin(), t.end(), '/', '.');
    t = slug(t, 40);
    if (t.starts_with(base + ".")) t = t.substr(base.size() + 1);
    if (t.empty() || t == base) t = "root";
    std::string candidate = base + "." + t;
    if (candidate.size() > 64) candidate = with_suffix(candidate, 2);
    candidate = unique(candidate, in_file);
    out.push_back(unique(candidate, taken));
  }
  return out;
}

}  // namespace

Generated generated_in(const std::vector<fs::path>& dirs, std::optional<std::uint16_t> own_port, bool report_missing) {
  Generated out;
  std::set<std::string> taken;
  bool remote_ok = remote_mounts_allowed();
  for (const auto& dir : dirs) {
    fs::path named = without_trailing_slash(dir);
    bool tree = named.filename().string().find("location") != std::string::npos;
    std::string tree_text = tree ? "locations" : "services";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      if (report_missing) out.warnings.push_back(fmt::format("nginx tree not found: {}", text_of(dir)));
      continue;
    }
    std::vector<fs::path> files;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
      out.warnings.push_back(fmt::format("cannot read {}: {}", text_of(dir), qy::text::os_error_text(ec.value())));
      continue;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() == ".conf") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    fs::path prefix = named.parent_path();
    for (const auto& file : files) {
      std::string shown = text_of(file);
      auto directives = read_conf(file, prefix);
      if (!directives) {
        out.warnings.push_back(fmt::format("{}: {}", shown, directives.error()));
        continue;
      }
      std::vector<Surface> surfaces;
      std::vector<std::string> warnings;
      walk(*directives, "", own_port, surfaces, warnings, std::nullopt, file);
      for (const auto& w : warnings) out.warnings.push_back(fmt::format("{}: {}", shown, w));
      if (surfaces.empty()) continue;
      auto names = names_of(file, surfaces, taken);
      for (std::size_t i = 0; i < surfaces.size(); ++i) {
        const Surface& s = surfaces[i];
        fs::path holder = s.file.empty() ? file : s.file;
        std::string holder_text = text_of(holder);
        WebTile t;
        t.name = names[i];
        t.title = "🌐 " + s.route;
        t.route = s.route;
        t.file = holder;
        // The record and the evidence lose user information and query; the
        // provider below keeps the query to proxy to the same place.
        t.target = s.is_static ? s.target : hydration::redact_url(s.target);
        t.kind = s.is_static ? "static" : "http";
        t.line = s.line;
        t.port = s.is_static ? std::nullopt : url_port(s.target);
        t.tree = tree;
        t.remote = !s.is_static && !is_loopback(s.target);
        t.self = s.self;
        t.mounted = !t.self && !s.whole_filesystem && (!t.remote || remote_ok);
        if (t.remote && !t.self && !remote_ok)
          out.warnings.push_back(fmt::format(
              "{}: web tile '{}' not mounted: its target {} is not on this host (JOLV_WEB_TILES_REMOTE=1 mounts it)",
              shown, t.name, t.target));
        if (t.mounted) {
          tile_mount::MountDoc doc;
          doc.name = t.name;
          doc.title = t.title;
          doc.version = "0.1.0";
          doc.description = fmt::format("nginx {} · {} {} · {}:{}", tree_text, t.route, t.kind, holder_text, t.line);
          if (s.is_static)
            doc.provider.v = tile_mount::StaticProvider{s.target, "index.html"};
          else
            doc.provider.v = tile_mount::HttpProvider{s.target, 30000};
          doc.tags = {"web", "nginx", tree_text, "generated"};
          doc.source = holder_text;
          doc.hydration.push_back(hydration::to_document(hydration::Slot::make(
              "nginx", hydration::Status::declared,
              {fmt::format("{}:{} location {} → {}", holder_text, t.line, t.route, t.target)}, "")));
          if (s.is_static)
            doc.hydration.push_back(hydration::to_document(hydration::Slot::make(
                "interface", hydration::Status::deployed, {fmt::format("served by this binary from {}", t.target)}, "")));
          out.mounts.push_back(std::move(doc));
        }
        out.tiles.push_back(std::move(t));
      }
    }
  }
  return out;
}

}  // namespace quillory::web_tiles
