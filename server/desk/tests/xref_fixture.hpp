// Hand-made inputs for the cross-reference tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "server/work/queue_records.hpp"
#include "server/work/surface.hpp"

namespace quillory::xref::testing {

// Small builders that fill just the fields a test cares about and leave the rest at their
// defaults, plus this writer, which makes parent directories first.
inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline surface::Task task(std::string slug, std::string priority = "", std::string opened = "") {
  surface::Task t;
  t.slug = std::move(slug);
  t.title = "Task " + t.slug;
  t.priority = std::move(priority);
  t.opened = std::move(opened);
  // A path with no file behind it, so a test that needs document text must set its own.
  t.file = "/nonexistent/" + t.slug + "/TASK.md";
  return t;
}

inline priority::GithubRef gh(std::string repo, std::string kind, std::optional<std::string> ref = std::nullopt) {
  // The struct takes the ref before the kind, unlike the parameters, which put the optional ref
  // last.
  return {std::move(repo), std::move(ref), std::move(kind)};
}

inline priority::Item item(std::string id, std::vector<priority::GithubRef> github = {},
                           std::vector<priority::IpfsRef> ipfs = {}) {
  priority::Item it;
  it.id = std::move(id);
  it.links.github = std::move(github);
  it.links.ipfs = std::move(ipfs);
  return it;
}

}  // namespace quillory::xref::testing
