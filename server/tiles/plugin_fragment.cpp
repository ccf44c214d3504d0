#include "server/tiles/plugin_fragment.hpp"

#include <map>
#include <mutex>

#include "lib/text/text.hpp"

namespace quillory::plugin_fragment {

namespace {

struct Row {
  std::string tag;
  std::vector<std::string> markers;  // empty: the installed function detects
};

// The catalogue, with the markers that guard the plain-marker kinds.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"gallery", {}}, {"goap", {"[[goap]]", "GOAP Plan", "tarquel-planner"}},
      {"pipelight", {}}, {"composition", {}}, {"plan", {}}, {"approval", {}}, {"restore", {}},
      {"github", {}}, {"links", {}}, {"git2pelmor", {}}, {"lean_ctx", {}}, {"ghzone", {}},
      {"selinux", {}}, {"pr_queue", {}}, {"vantre", {}}, {"repo_onboard", {}},
      {"ops", {"[[ops-board]]"}}, {"qr", {"[[qr-forge]]", "[[qr-telemetry]]"}}, {"lirrow", {}},
      {"repocache", {}}, {"hidvell", {}}, {"task_enricher", {}}, {"git", {}}, {"forgejo", {}},
      {"pelmor", {"registry = \"pelmor\"", "[[pelmor]]", "/cargo/index/", "pelmor"}},
      {"zozodira", {}}, {"pipeline", {}}, {"shmem", {}}, {"sops", {}}, {"textdex", {}},
      {"fs_dedup", {}}, {"ipfs", {}}, {"p2p", {}}, {"screenshot", {"[[screenshot]]", "screenshot"}},
      {"dazu", {}}, {"doredorev", {"[[doredorev]]", "doredorev", "cargo-doredorev"}}, {"deck", {}},
  };
  return table;
}

const Row* row_of(std::string_view kind) {
  for (const auto& r : rows())
    if (r.tag == kind) return &r;
  return nullptr;
}

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, CardFn, std::less<>>& installed() {
  static std::map<std::string, CardFn, std::less<>> m;
  return m;
}

}  // namespace

const std::vector<std::string>& catalog() {
  static const std::vector<std::string> tags = [] {
    std::vector<std::string> t;
    for (const auto& r : rows()) t.push_back(r.tag);
    return t;
  }();
  return tags;
}

bool install_card(std::string_view kind, CardFn fn) {
  if (!row_of(kind)) return false;
  std::lock_guard lock(install_mutex());
  installed()[std::string(kind)] = std::move(fn);
  return true;
}

bool has_card(std::string_view kind) {
  std::lock_guard lock(install_mutex());
  return installed().find(kind) != installed().end();
}

const std::vector<std::string>& markers_of(std::string_view kind) {
  static const std::vector<std::string> none;
  const Row* r = row_of(kind);
  return r ? r->markers : none;
}

std::optional<std::string> card(std::string_view kind, std::string_view id, std::string_view base,
                                std::string_view text) {
  const Row* r = row_of(kind);
  if (!r) return std::nullopt;
  if (!r->markers.empty()) {
    bool hit = false;
    for (const auto& m : r->markers)
      if (text.find(m) != std::string_view::npos) {
        hit = true;
        break;
      }
    if (!hit) return std::nullopt;
  }
  CardFn fn;
  {
    std::lock_guard lock(install_mutex());
    auto it = installed().find(kind);
    if (it == installed().end()) return std::nullopt;
    fn = it->second;
  }
  auto html = fn(id, base, text);
  if (!html || qy::text::trim(*html).empty()) return std::nullopt;
  return html;
}

}  // namespace quillory::plugin_fragment
