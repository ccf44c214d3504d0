// "repocache": the repository cache card. An outside worker keeps a master
// list of local repository copies (tab-separated) and a copy of the starred
// repositories (JSON lines); this reads both for a search, counts and a
// card, and drops work orders into a request queue directory for that
// worker. The two list files are never written here.
//
// The host paths are held in a Paths value; the built-in plug-in and the
// card dispatcher use the default one. No state is kept: every call reads
// the files afresh, and everything is safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/tiles/plugin.hpp"

namespace quillory::plugins::repocache {

struct Paths {
  std::string master_list = "/mnt/data3/repocache/master-list.tsv";
  std::string starred = "/mnt/data3/repocache/starred.jsonl";
  std::string queue_dir = "/dev/shm/repocache-requests";
};

// One master-list line: columns 1 to 5 (the fifth may be empty).
struct Entry {
  std::string kind, owner, name, path, extra;
  // "{owner}/{name}", both lower-cased.
  std::string id() const;
};

// A retained starred object: its three text members ("" when not text).
struct Starred {
  std::string full_name, pushed_at, html_url;
};

struct Stats {
  std::map<std::string, std::uint64_t> kinds;
  std::uint64_t distinct = 0, cached = 0, missing = 0;
};

std::string esc(std::string_view s);  // apostrophe &#39;
bool is_repocache(std::string_view text);

// "read {path}: {error} (run ingest)" when the list cannot be read as UTF-8.
std::expected<std::vector<Entry>, std::string> load_entries(const Paths& paths = {});
std::vector<Entry> entries_from(std::string_view text);
// Empty when the file cannot be read.
std::vector<Starred> load_starred(const Paths& paths = {});
std::vector<Starred> starred_from(std::string_view text);
Stats stats(const std::vector<Entry>& entries, const std::vector<Starred>& starred);

// The paste id with every character but ASCII letters, digits and "-" as "_".
std::string safe_paste_id(std::string_view id);

// Writes one request into the queue directory; the answer's path, or the
// error text. The directory must be the server user's own, private one.
std::expected<std::string, std::string> queue_request(const Paths& paths, std::string_view action,
                                                      std::string_view paste_id, std::uint64_t seconds);

std::string render_repocache_tile_html(std::string_view paste_id, std::string_view base_path,
                                       const Paths& paths = {});

plugin::PluginOutput run(const plugin::PluginInput& in, const Paths& paths);
std::unique_ptr<plugin::Plugin> make_plugin();
std::unique_ptr<plugin::Plugin> make_plugin(Paths paths);

}  // namespace quillory::plugins::repocache
