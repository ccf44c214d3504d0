/*
 * Serves graphs from a short list of kept results. A request stamps the inputs and looks for a
 * match; on a miss it queues on build_mu_, stamps and looks again, and only then runs the builder.
 * kept_mu_ is not held during a build, so matching requests are answered while another form is
 * being built.
 */
#include "server/desk/xref_cache.hpp"

#include <algorithm>
#include <filesystem>

#include "server/desk/xref_build.hpp"
#include "server/work/task_scan.hpp"

namespace quillory::xref {

namespace {

constexpr std::size_t kFormsKept = 8;

// A file that cannot be stamped gives the default stamp and still fills its slot, so its later
// appearance changes the vector.
qy::fs::FileStamp stamp_or_missing(const std::filesystem::path& p) {
  return qy::fs::file_stamp(p).value_or(qy::fs::FileStamp{});
}

}  // namespace

InputStamp input_stamp(const std::string& spool) {
  InputStamp out;
  out.push_back(stamp_or_missing(std::filesystem::path(spool) / "index.jsonl"));
  for (const auto& root : surface::tasks_dirs()) {
    out.push_back(stamp_or_missing(root));
    auto entries = qy::fs::list_dir(root);
    if (!entries) continue;
    for (const auto& e : *entries) {
      const std::filesystem::path entry = root / e.name;
      // A symlink is probed like a directory, since its entry type does not tell what it points
      // to.
      if (e.type == qy::fs::EntryType::directory || e.type == qy::fs::EntryType::symlink) {
        for (const char* name : {"TASK.md", "SYSTEM.md", "PROTOCOL.md"}) out.push_back(stamp_or_missing(entry / name));
      } else if (std::string_view(e.name).ends_with(".md")) {
        out.push_back(stamp_or_missing(entry));
      }
    }
  }
  return out;
}

SharedBuilds::SharedBuilds(Builder build, StampFn stamp, std::chrono::milliseconds max_age)
    : build_(std::move(build)), stamp_(std::move(stamp)), max_age_(max_age) {}

std::shared_ptr<const Graph> SharedBuilds::find(const std::string& spool, std::string_view q,
                                                std::string_view project, std::uint64_t limit,
                                                const InputStamp& stamp) {
  std::lock_guard lock(kept_mu_);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& k : kept_)
    if (k.spool == spool && k.q == q && k.project == project && k.limit == limit && k.stamp == stamp &&
        now - k.made <= max_age_)
      return k.graph;
  return nullptr;
}

Graph SharedBuilds::get(const std::string& spool, std::string_view q, std::string_view project,
                        std::uint64_t limit) {
  InputStamp stamp = stamp_(spool);
  if (auto hit = find(spool, q, project, limit, stamp)) return *hit;
  std::lock_guard building(build_mu_);
  // The build this caller waited for may have been its own form.
  stamp = stamp_(spool);
  if (auto hit = find(spool, q, project, limit, stamp)) return *hit;
  // The stamp was taken before the build, so an input that changes meanwhile no longer matches and
  // the next call builds again.
  auto graph = std::make_shared<const Graph>(build_(spool, q, project, limit));
  {
    std::lock_guard lock(kept_mu_);
    std::erase_if(kept_, [&](const Kept& k) {
      return k.spool == spool && k.q == q && k.project == project && k.limit == limit;
    });
    // A rebuilt form is erased and pushed at the back, so the front entry is the one stored
    // longest ago.
    if (kept_.size() >= kFormsKept) kept_.erase(kept_.begin());
    kept_.push_back({spool, std::string(q), std::string(project), limit, std::move(stamp),
                     std::chrono::steady_clock::now(), graph});
  }
  return *graph;
}

Builder shared_builder() {
  static SharedBuilds builds(
      [](const std::string& spool, std::string_view q, std::string_view project, std::uint64_t limit) {
        return build(spool, q, project, limit);
      },
      input_stamp);
  // The lambda needs no capture because builds is static, and each returned Builder shares it.
  return [](const std::string& spool, std::string_view q, std::string_view project, std::uint64_t limit) {
    return builds.get(spool, q, project, limit);
  };
}

}  // namespace quillory::xref
