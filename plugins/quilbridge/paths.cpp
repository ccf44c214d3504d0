#include "plugins/quilbridge/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "lib/proc/account.hpp"
#include "lib/text/text.hpp"

namespace quilbridge {

namespace {

constexpr const char* kKeys[] = {"base", "compiler", "registry", "source", "mounts"};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !qy::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string first_existing(std::initializer_list<std::string> candidates) {
  for (const auto& c : candidates)
    if (exists(c)) return c;
  return *candidates.begin();
}

// The first piece of a ":"-list that is not blank, trimmed.
std::optional<std::string> first_piece(const std::string& list) {
  std::string_view rest = list;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view piece = qy::text::trim(rest.substr(0, colon));
    if (!piece.empty()) return std::string(piece);
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::expected<std::unique_ptr<Config>, std::string> read_config(std::string_view text) {
  auto c = std::make_unique<Config>();
  if (qy::text::trim(text).empty()) return c;
  auto v = qy::plugin::front_a::parse_json(text);
  if (!v) return std::unexpected("config is not JSON: " + v.error());
  if (!v->is_object()) return std::unexpected(std::string("config is not an object"));
  std::optional<std::string>* fields[] = {&c->base, &c->compiler, &c->registry, &c->source, &c->mounts};
  for (std::size_t i = 0; i < 5; ++i) {
    auto it = v->find(kKeys[i]);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string())
      return std::unexpected(std::string("config ") + kKeys[i] + " must be a string, got " +
                             qy::plugin::front_a::answer_text(*it));
    *fields[i] = it->get<std::string>();
  }
  return c;
}

std::string home() {
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  return qy::proc::account_home();
}

Paths resolve(const Config& c) {
  Paths p;
  const std::string home = quilbridge::home();
  p.base = strip_slashes(c.base ? *c.base : env("PASTEBIN_BASE").value_or(std::string(kDefaultBase)));
  p.compiler = strip_slashes(c.compiler ? *c.compiler : env("TESSORAN_URL").value_or(std::string(kDefaultCompiler)));
  if (c.registry) {
    p.registry = *c.registry;
  } else if (auto r = env("YEB_PLUGIN_REGISTRY")) {
    p.registry = *r;
  } else {
    p.registry = home + "/yeb-server/plugins/yeb-plugin-registry.json";
  }
  if (c.source) {
    p.source = *c.source;
  } else if (auto s = env("PASTEBIN_SOURCE")) {
    p.source = *s;
  } else {
    p.source = first_existing({home + "/projects/pastebin/src", "/mnt/data3/projects_real/pastebin/src"});
  }
  std::optional<std::string> list = c.mounts ? c.mounts : env("JOLV_TILE_MOUNTS");
  std::optional<std::string> dir = list ? first_piece(*list) : std::nullopt;
  p.mounts = dir.value_or(std::string(kDefaultMounts));
  return p;
}

Json as_json(const Paths& p) {
  return Json{{"base", p.base}, {"compiler", p.compiler}, {"mounts", p.mounts}, {"registry", p.registry},
              {"source", p.source}};
}

}  // namespace quilbridge
