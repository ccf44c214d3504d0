#include "server/reading/thread_export.hpp"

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

namespace {

void put16(std::string& o, std::uint16_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>(v >> 8);
}
void put32(std::string& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& o, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr std::uint16_t kVersion = 20;    // deflate; made by MS-DOS: no permissions
constexpr std::uint16_t kVersion64 = 45;  // the zip64 end records
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kDosTime = 0;                        // 00:00:00
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint64_t k32 = 0xFFFFFFFFu;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::expected<std::string, std::string> write_zip(const std::vector<ExportPart>& members) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> comp(libdeflate_alloc_compressor(6));
  if (!comp) return std::unexpected("cannot allocate the deflate compressor");

  std::string out;
  std::string central;
  std::string packed;
  for (const auto& [name, data] : members) {
    if (name.size() > 0xFFFF) return std::unexpected(fmt::format("member name too long: {}", name));
    if (data.size() >= k32) return std::unexpected(fmt::format("member too large: {}", name));
    packed.resize(libdeflate_deflate_compress_bound(comp.get(), data.size()));
    std::size_t n = libdeflate_deflate_compress(comp.get(), data.data(), data.size(),
                                                packed.data(), packed.size());
    if (n == 0 && !data.empty()) return std::unexpected(fmt::format("cannot deflate {}", name));
    const std::uint32_t crc = libdeflate_crc32(0, data.data(), data.size());
    const std::uint64_t offset = out.size();
    if (offset >= k32) return std::unexpected("archive larger than 4 GiB");

    auto common = [&](std::string& o) {
      put16(o, kVersion);  // version needed
      put16(o, 0);         // flags
      put16(o, kDeflate);
      put16(o, kDosTime);
      put16(o, kDosDate);
      put32(o, crc);
      put32(o, static_cast<std::uint32_t>(n));
      put32(o, static_cast<std::uint32_t>(data.size()));
      put16(o, static_cast<std::uint16_t>(name.size()));
      put16(o, 0);  // extra field length
    };
    put32(out, 0x04034b50);
    common(out);
    out += name;
    out.append(packed.data(), n);

    put32(central, 0x02014b50);
    put16(central, kVersion);  // version made by
    common(central);
    put16(central, 0);  // comment length
    put16(central, 0);  // disk number
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, static_cast<std::uint32_t>(offset));
    central += name;
  }

  const std::uint64_t cd_offset = out.size();
  const std::uint64_t cd_size = central.size();
  const std::uint64_t count = members.size();
  if (cd_offset + cd_size >= k32) return std::unexpected("archive larger than 4 GiB");
  out += central;

  // More members than the classic end record counts take the zip64 records.
  const bool zip64 = count > 0xFFFE;
  if (zip64) {
    const std::uint64_t rec_offset = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, kVersion64);
    put16(out, kVersion64);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, rec_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put32(out, static_cast<std::uint32_t>(cd_size));
  put32(out, static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);  // comment length
  return out;
}

}  // namespace quillory::handlers
