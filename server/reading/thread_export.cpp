#include "server/reading/thread_export.hpp"

#include <algorithm>
#include <functional>

#include <fmt/core.h>

#include "lib/archive/zip_writer.hpp"
#include "lib/text/text.hpp"
#include "server/core/bounds.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/redact.hpp"
#include "server/model/spool.hpp"
#include "server/reading/threads.hpp"

namespace quillory::handlers {

namespace {

std::optional<ContentPrefix> content_of(const std::string& spool, std::string_view name, std::size_t limit) {
  if (!model::valid_paste_id(name)) return std::nullopt;
  return read_paste_content_prefix(fmt::format("{}/{}.txt", spool, name), limit);
}

}  // namespace

std::optional<ThreadExport> build_thread_export(const std::string& spool, const std::string& id,
                                                const std::function<bool()>& stop,
                                                const std::function<bool(std::uint64_t)>& reserve) {
  ThreadExport ex;
  ex.posts = build_thread_posts(spool, id, stop);
  if (ex.posts.empty()) return std::nullopt;
  if (reserve) {
    std::uint64_t content = 0;
    for (const auto& p : ex.posts) content += std::min<std::uint64_t>(p.size, core::bounds().file_view);
    if (!reserve(std::min<std::uint64_t>(content, kExportContentBudget))) return std::nullopt;
  }

  std::string& t = ex.text;
  t = fmt::format("Thread: {}\nGenerated: {}\nPosts: {}\n\n", id, qy::text::rfc3339_nanos_now(),
                  ex.posts.size());
  std::size_t budget = kExportContentBudget;
  for (const auto& p : ex.posts) {
    if (stop && stop()) return std::nullopt;
    t += fmt::format(
        "--- Paste: {} ---\nTitle: {}\nTimestamp: {}\nReply-To: {}\nURL: /paste/{}\nSize: {} "
        "bytes\nDepth: {}\n\n",
        p.id, p.title, p.timestamp, p.reply_to.value_or(""), p.id, p.size, p.depth);
    if (p.description) t += fmt::format("Description: {}\n\n", *p.description);
    const std::size_t limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(budget, core::bounds().file_view));
    std::string name = p.id;
    auto content = content_of(spool, name, limit);
    if (!content) {
      if (auto at = p.url.find("/paste/"); at != std::string::npos) {
        name = p.url.substr(at + 7);
        content = content_of(spool, name, limit);
      }
    }
    // Exported text is shown like any paste text: secrets scrubbed.
    if (content) {
      t += redact::scrub(content->text);
      budget -= std::min(budget, content->text.size());
    }
    if (t.empty() || t.back() != '\n') t += '\n';
    if (content && content->cut)
      t += fmt::format("[export cut here: the paste goes on past these {} bytes; its whole text is at /raw/{}]\n",
                       content->text.size(), name);
    t += "\n\n";
  }
  return ex;
}

std::string safe_thread_export_filename(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
      out += keep ? static_cast<char>(c) : '-';
    } else {
      qy::text::next_code_point(text, pos);
      out += '-';
    }
  }
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::vector<ExportPart> split_export_text(std::string_view name, std::string_view text,
                                          std::uint64_t max_bytes) {
  const std::uint64_t limit = max_bytes == 0 ? 1 : max_bytes;
  const std::string stem = safe_thread_export_filename(name);
  std::vector<ExportPart> parts;
  std::string buf;
  auto close_part = [&] {
    parts.emplace_back(fmt::format("thread-{}-part-{:03}.txt", stem, parts.size() + 1),
                       std::move(buf));
    buf.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (!buf.empty() && buf.size() + line.size() > limit) close_part();
    buf += line;
  }
  if (!buf.empty()) close_part();
  return parts;
}

std::expected<std::string, std::string> write_zip(const std::vector<ExportPart>& members) {
  std::vector<qy::archive::ZipInput> in;
  in.reserve(members.size());
  for (const auto& [name, data] : members) in.push_back({name, data, std::nullopt});
  return qy::archive::write_zip(in);
}

}  // namespace quillory::handlers
