#include "server/reading/thread_export.hpp"

#include "lib/archive/zip_writer.hpp"

#include <libdeflate.h>

#include <memory>

#include <fmt/core.h>

#include "lib/text/text.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/redact.hpp"
#include "server/model/spool.hpp"
#include "server/reading/threads.hpp"

namespace quillory::handlers {

namespace {

std::optional<std::string> content_of(const std::string& spool, std::string_view name) {
  if (!model::valid_paste_id(name)) return std::nullopt;
  return read_paste_content(fmt::format("{}/{}.txt", spool, name));
}

}  // namespace

std::optional<ThreadExport> build_thread_export(const std::string& spool, const std::string& id) {
  ThreadExport ex;
  ex.posts = build_thread_posts(spool, id);
  if (ex.posts.empty()) return std::nullopt;

  std::string& t = ex.text;
  t = fmt::format("Thread: {}\nGenerated: {}\nPosts: {}\n\n", id, qy::text::rfc3339_nanos_now(),
                  ex.posts.size());
  for (const auto& p : ex.posts) {
    t += fmt::format(
        "--- Paste: {} ---\nTitle: {}\nTimestamp: {}\nReply-To: {}\nURL: /paste/{}\nSize: {} "
        "bytes\nDepth: {}\n\n",
        p.id, p.title, p.timestamp, p.reply_to.value_or(""), p.id, p.size, p.depth);
    if (p.description) t += fmt::format("Description: {}\n\n", *p.description);
    auto content = content_of(spool, p.id);
    if (!content) {
      if (auto at = p.url.find("/paste/"); at != std::string::npos)
        content = content_of(spool, std::string_view(p.url).substr(at + 7));
    }
    // Exported text is shown like any paste text: secrets scrubbed.
    if (content) t += redact::scrub(*content);
    if (t.empty() || t.back() != '\n') t += '\n';
    t += "\n\n";
  }
  return ex;
}

std::expected<std::string, std::string> write_zip(const std::vector<ExportPart>& members) {
  std::vector<qy::archive::ZipInput> in;
  in.reserve(members.size());
  for (const auto& [name, data] : members) in.push_back({name, data, std::nullopt});
  return qy::archive::write_zip(in);
}

}  // namespace quillory::handlers
