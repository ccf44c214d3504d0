/*
 * Turns the bytes of a tar, a zip or a single compressed file into a flat list of entries,
 * choosing the reader by the file name's suffix. One Ctx is made per extraction and handed down
 * through extract_any, which tar members that are archives go through again, so the entry, text
 * and decoded-byte budgets span all levels. A failure says whether a bound was passed: that ends
 * the whole extraction, while a plain format error in a nested archive only leaves it as an
 * ordinary entry. The remaining functions judge whether an entry is text and convert results to
 * and from JSON.
 */
#include "server/archives/extract.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "lib/archive/decode.hpp"
#include "lib/archive/tar_reader.hpp"
#include "lib/archive/zip_reader.hpp"
#include "lib/json/record.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace quillory::archive {

namespace j = qy::json;
using qy::archive::Codec;

namespace {

// left_out is not among the fields, so a result written and read back has lost it; a caller that
// needs the list takes it from the fresh result.
const j::Record<ArchiveResult>& result_record() {
  static const j::Record<ArchiveResult> r{"ArchiveResult",
                                          {
                                              j::required("filename", &ArchiveResult::filename),
                                              j::required("title", &ArchiveResult::title),
                                              j::required("description", &ArchiveResult::description),
                                              j::required("entries", &ArchiveResult::entries, archive_entry_record()),
                                              j::required("total_size", &ArchiveResult::total_size),
                                              j::required("entry_count", &ArchiveResult::entry_count),
                                          },
                                          j::ArrayForm::exact};
  return r;
}

// Both limits are exclusive: a member of exactly this size is listed without content.
constexpr std::uint64_t kDocumentLimit = 10'485'760;
constexpr std::uint64_t kContentLimit = 1'048'576;
constexpr std::size_t kPiece = 1 << 16;

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  for (auto x : suffixes)
    if (s.ends_with(x)) return true;
  return false;
}

std::string_view last_component(std::string_view s) {
  auto p = s.rfind('/');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// Suffixes are tried in list order, each removed as often as it repeats, and an earlier one is not
// tried again: with {".gz", ".bz2"}, "a.gz.gz" gives "a" but "a.gz.bz2" gives "a.gz". Matching is
// case-sensitive.
std::string_view strip(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  for (auto x : suffixes)
    while (s.ends_with(x)) s.remove_suffix(x.size());
  return s;
}

std::string trim_dots(std::string_view s) {
  while (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

std::string zip_title(std::string_view f) { return trim_dots(strip(last_component(f), {".zip"})); }
std::string tar_title(std::string_view f) {
  return trim_dots(
      strip(last_component(f), {".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tbz", ".tar.xz", ".txz", ".tar"}));
}
// The title drops the directories and the name below keeps them: "logs/a.txt.gz" has the title
// "a.txt" and the name "logs/a.txt".
std::string single_title(std::string_view f) { return trim_dots(last_component(strip(f, {".gz", ".bz2", ".xz", ".tar"}))); }
std::string single_name(std::string_view f) { return std::string(strip(f, {".gz", ".bz2", ".xz"})); }

// Bytes from 0x80 up do not count, so a non-ASCII UTF-8 character weighs against text with each of
// its two to four bytes.
bool is_text_byte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == 0x09 || c == 0x0A || c == 0x0D; }

// The extraction's text rule: more than nine tenths text bytes (or none at all).
std::optional<std::string> text_content(std::string_view data) {
  const std::uint64_t n = data.size();
  if (n == 0) return std::string();
  // The division rounds down: of 10 bytes all 10 must be text, of 11 bytes 10 are enough (10 > 9).
  if (count_text_bytes(data) > (9 * n) / 10) return qy::text::utf8_lossy(data);
  return std::nullopt;
}

struct Failure {
  std::string text;
  bool bound = false;  // a bound was passed: never turned into a plain entry
};
using Out = std::expected<ArchiveResult, Failure>;

// Counts shared by an extraction and every archive nested in it.
struct Ctx {
  // A reference, so the caller's limits must outlive the extraction.
  const Limits& lim;
  std::uint64_t entries = 0;
  std::uint64_t text = 0;
  std::uint64_t decoded = 0;
  // The decoders of the levels being read, outermost first: all of them
  // hold their memory while the innermost one runs.
  std::vector<const qy::archive::Decoder*> open;

  // Counts n more decoded bytes; false once past the budget.
  bool decode(std::uint64_t n) {
    // The count is raised even when the answer is false, so it can stand above the limit;
    // decode_left guards its subtraction for that reason. Reaching the limit exactly is still
    // allowed.
    decoded += n;
    return decoded <= lim.max_decoded;
  }
  std::uint64_t decode_left() const { return decoded >= lim.max_decoded ? 0 : lim.max_decoded - decoded; }
  std::string decoded_text() const { return fmt::format("decoded data larger than {} bytes", lim.max_decoded); }
  // What the open decoders leave of the xz memory bound.
  std::uint64_t memory_left() const {
    // With a bound of 100 and open decoders holding 30 and 40, a further one may use 30.
    std::uint64_t used = 0;
    for (const auto* d : open) used += d->memory_used();
    return used >= lim.xz_memory ? 0 : lim.xz_memory - used;
  }
};

// A decoder made within what the open ones leave, and listed among them
// for as long as it lives.
class OpenDecoder {
 public:
  OpenDecoder(Ctx& c, Codec codec, std::string_view data)
      : c_(c), d_(qy::archive::Decoder::make(codec, data, c.memory_left(), qy::archive::Streams::all)) {
    // Listed only after it was made, so memory_left above counted the outer decoders alone.
    c_.open.push_back(d_.get());
  }
  // Removes the last in the list, which is this decoder only while decoders are destroyed in the
  // reverse order of their making; the nested scopes see to that.
  ~OpenDecoder() { c_.open.pop_back(); }
  // The list holds a raw pointer and the destructor takes one away, so a copy would unbalance it.
  // Moving is ruled out too, which is why Stream builds its decoder in place.
  OpenDecoder(const OpenDecoder&) = delete;
  OpenDecoder& operator=(const OpenDecoder&) = delete;
  qy::archive::Decoder* operator->() const { return d_.get(); }

 private:
  Ctx& c_;
  std::unique_ptr<qy::archive::Decoder> d_;
};

// Appends to this level's result but counts in the shared Ctx. With max_entries at 3 the third
// entry is accepted and the fourth refused. Both refusals are bounds, so counts left raised by one
// do not matter: the extraction ends.
std::optional<Failure> add_entry(Ctx& c, ArchiveResult& r, ArchiveEntry e, std::string_view prefix) {
  if (c.entries >= c.lim.max_entries)
    return Failure{fmt::format("{}more than {} entries", prefix, c.lim.max_entries), true};
  ++c.entries;
  if (e.content) {
    c.text += e.content->size();
    if (c.text > c.lim.max_text)
      return Failure{fmt::format("{}extracted text larger than {} bytes", prefix, c.lim.max_text), true};
  }
  r.entries.push_back(std::move(e));
  return std::nullopt;
}

enum class Rule { leave_out, dir, file };
// The rule for a member, and for one left out why.
Rule entry_rule(std::string_view lower, std::uint64_t size, bool is_dir, std::string* why) {
  // Expects the name in lower case, and writes why only for a member left out. The size is the one
  // the archive declares, as both callers ask before reading any of the member's data.
  if (ends_with_any(lower, {".svg", ".json"})) {
    *why = "svg and json members are not extracted";
    return Rule::leave_out;
  }
  if (size > kLeaveOutAbove) {
    *why = fmt::format("larger than {} bytes", kLeaveOutAbove);
    return Rule::leave_out;
  }
  return is_dir ? Rule::dir : Rule::file;
}
// Expects a lower-case name. A 2 MiB ".txt" is read for its content, a 2 MiB ".rs" is only listed.
std::uint64_t content_limit(std::string_view lower) {
  return ends_with_any(lower, {".md", ".txt", ".lean", ".tex", ".org"}) ? kDocumentLimit : kContentLimit;
}

// Declared ahead because extract_tar and extract_any call each other; depth is 0 for the outermost
// archive.
Out extract_any(std::string_view data, const std::string& filename, Ctx& c, std::uint64_t depth);

// Takes no depth because it opens nothing nested: an archive inside a zip stays a plain entry.
Out extract_zip(std::string_view data, const std::string& filename, Ctx& c) {
  auto zr = qy::archive::ZipReader::open(data, c.lim.max_entries);
  // The reader is given the entry limit too, and its refusal is told from other errors by these
  // opening words; rewording them there would turn a bound into a plain failure.
  if (!zr) return std::unexpected(Failure{"Zip error: " + zr.error(), zr.error().starts_with("more than ")});
  ArchiveResult r;
  r.filename = filename;
  const auto& members = zr->members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Comes before the leave-out rule, so one member failing the check fails the whole zip, even
    // if it would have been left out.
    if (auto ok = zr->check(i); !ok) return std::unexpected(Failure{fmt::format("Zip entry {}: {}", i, ok.error())});
    const auto& m = members[i];
    std::string path = qy::text::utf8_lossy(m.name);
    const std::string lower = qy::text::to_lower(path);
    std::string why;
    const Rule rule = entry_rule(lower, m.size, m.is_dir, &why);
    if (rule == Rule::leave_out) {
      r.left_out.push_back({std::move(path), m.size, std::move(why)});
      continue;
    }
    ArchiveEntry e{std::move(path), 0, rule == Rule::dir, std::nullopt};
    if (rule == Rule::file) {
      e.size = m.size;
      // A member at or over its limit is still listed with its size, but is not decoded and costs
      // no budget.
      if (m.size < content_limit(lower)) {
        // Never more than the budget leaves, plus the byte that shows it passed.
        auto read = zr->read(i, std::min<std::uint64_t>(m.size, c.decode_left() + 1));
        // With 100 bytes left and a member of 500, 101 are asked for; if they all come, the count
        // passes the limit and the zip is refused.
        if (!c.decode(read.bytes.size())) return std::unexpected(Failure{"Zip error: " + c.decoded_text(), true});
        // A read error keeps what was read until then.
        e.content = text_content(read.bytes);
      }
      // Adds the declared size whether or not content was kept; directories and left-out members
      // add nothing.
      r.total_size += m.size;
    }
    if (auto f = add_entry(c, r, std::move(e), "Zip error: ")) return std::unexpected(*f);
  }
  r.entry_count = r.entries.size();
  r.title = zip_title(filename);
  r.description = fmt::format("Zip archive extracted from {} with {} entries", filename, r.entry_count);
  return r;
}

// A tar stream from raw bytes or a decoder. Decoded bytes count against the
// extraction's budget and against this stream's own cap.
class Stream {
 public:
  Stream(Ctx& c, std::string_view raw, std::optional<Codec> codec, std::uint64_t cap)
      : c_(c), raw_(raw), cap_(cap) {
    if (codec) dec_.emplace(c, *codec, raw);
  }
  std::expected<std::string_view, std::string> next() {
    std::string_view piece;
    if (dec_) {
      // The piece returned points into this buffer and holds only until the next call.
      buf_.resize(kPiece);
      auto got = (*dec_)->read(buf_.data(), buf_.size());
      if (!got) {
        // A refused memory request counts as a bound, so a nested archive needing too much ends
        // the extraction and does not become a plain entry.
        if ((*dec_)->memory_refused()) bound_ = true;
        return std::unexpected(got.error());
      }
      piece = std::string_view(buf_.data(), *got);
      total_ += piece.size();
      if (total_ > cap_) return refuse(fmt::format("decoded data larger than {} bytes", cap_));
      if (!c_.decode(piece.size())) return refuse(c_.decoded_text());
    } else {
      // Raw input is handed out as views of at most 1 MiB and is not charged to the budget, since
      // nothing is decoded here. An empty piece follows the last one.
      piece = raw_.substr(pos_, std::min<std::size_t>(raw_.size() - pos_, 1 << 20));
      pos_ += piece.size();
    }
    return piece;
  }
  bool bound() const { return bound_; }
  const std::string& bound_text() const { return bound_text_; }

 private:
  std::unexpected<std::string> refuse(std::string text) {
    // Remembered as well as returned, so that extract_tar can still tell a passed bound from
    // damaged data after the error has gone through the tar reader.
    bound_ = true;
    bound_text_ = text;
    return std::unexpected(std::move(text));
  }
  Ctx& c_;
  std::string_view raw_;
  std::size_t pos_ = 0;
  std::optional<OpenDecoder> dec_;
  std::string buf_;
  std::uint64_t cap_;
  std::uint64_t total_ = 0;
  bool bound_ = false;
  std::string bound_text_;
};

Out extract_tar(Stream& s, const std::string& filename, Ctx& c, std::uint64_t depth) {
  // The reader pulls its bytes from s through this callback, so s must outlive it.
  qy::archive::TarReader t([&s] { return s.next(); });
  if (auto o = t.open(); !o) {
    if (s.bound()) return std::unexpected(Failure{"Tar entry error: " + o.error(), true});
    return std::unexpected(Failure{"Tar error: " + o.error()});
  }
  ArchiveResult r;
  r.filename = filename;
  for (;;) {
    qy::archive::TarHead h;
    auto more = t.next(h);
    // An error between members drops the entries gathered so far, unlike a failed read of one
    // member's data below.
    if (!more) return std::unexpected(Failure{"Tar entry error: " + more.error(), s.bound()});
    if (!*more) break;
    std::string path = h.path ? qy::text::utf8_lossy(*h.path) : "unknown";
    const std::string lower = qy::text::to_lower(path);
    std::string why;
    Rule rule = entry_rule(lower, h.size, h.is_dir, &why);
    // Overrides whatever entry_rule chose, including its reason, so links and special files never
    // become entries.
    if (h.is_link || h.is_special) {
      why = h.is_link ? "a link" : "a device or other special file";
      rule = Rule::leave_out;
    }
    if (rule == Rule::leave_out) {
      r.left_out.push_back({std::move(path), h.size, std::move(why)});
      continue;
    }
    if (rule == Rule::dir) {
      if (auto f = add_entry(c, r, ArchiveEntry{std::move(path), 0, true, std::nullopt}, "Tar entry error: "))
        return std::unexpected(*f);
      continue;
    }
    std::optional<std::string> data;
    if (h.size < content_limit(lower)) {
      std::string buf(static_cast<std::size_t>(h.size), '\0');
      std::size_t got = 0;
      bool failed = false;
      while (got < buf.size()) {
        auto g = t.read(buf.data() + got, buf.size() - got);
        if (!g) {
          failed = true;
          break;
        }
        // The data can end early; the buffer is then cut to what arrived, so its filler zeros do
        // not reach the text test.
        if (*g == 0) break;
        got += *g;
      }
      // Asked before failed is looked at, because a passed bound also shows up as a failed read
      // and must not end as an entry without content.
      if (s.bound()) return std::unexpected(Failure{"Tar entry error: " + s.bound_text(), true});
      // A failed data read leaves the entry without content.
      if (!failed) {
        buf.resize(got);
        data = std::move(buf);
      }
    }
    // A nested archive adds its own size as a member; the total of what comes out of it is not
    // added.
    r.total_size += h.size;
    // Shorter than the list in extract_any: a nested ".tar", ".txz" or plain ".gz" stays an
    // ordinary entry. As data is needed, so does a nested archive of 1 MiB or more.
    if (data && ends_with_any(lower, {".tar.gz", ".tgz", ".tar.bz2", ".tar.xz", ".zip"})) {
      // With max_depth at 2, archives at depths 1 and 2 are opened and one at depth 3 is refused.
      if (depth + 1 > c.lim.max_depth)
        return std::unexpected(
            Failure{fmt::format("Tar entry error: archives nested more than {} deep", c.lim.max_depth), true});
      // If a nested archive fails after 40 entries, these values give the 40 back, and it then
      // counts as the single plain entry it becomes.
      const std::uint64_t entries_before = c.entries, text_before = c.text;
      auto nested = extract_any(*data, path, c, depth + 1);
      if (nested) {
        // Pushed directly, not through add_entry, because the nested call has already counted
        // them. "b.txt" inside "a.zip" becomes "a.zip/b.txt", and "a.zip" gets no entry of its
        // own.
        for (auto& e : nested->entries) {
          e.path = path + "/" + e.path;
          r.entries.push_back(std::move(e));
        }
        for (auto& l : nested->left_out) {
          l.path = path + "/" + l.path;
          r.left_out.push_back(std::move(l));
        }
        continue;
      }
      if (nested.error().bound) return std::unexpected(nested.error());
      // The bytes it decoded stay counted: that work was done.
      c.entries = entries_before;
      c.text = text_before;
    }
    ArchiveEntry e{std::move(path), h.size, false, data ? text_content(*data) : std::nullopt};
    if (auto f = add_entry(c, r, std::move(e), "Tar entry error: ")) return std::unexpected(*f);
  }
  r.entry_count = r.entries.size();
  r.title = tar_title(filename);
  r.description = fmt::format("Archive extracted from {} with {} entries", filename, r.entry_count);
  return r;
}

Out extract_tar_bytes(std::string_view data, std::optional<Codec> codec, const std::string& filename, Ctx& c,
                      std::uint64_t depth, std::uint64_t cap) {
  // Lives until extract_tar returns, so its decoder stays listed as open while nested archives are
  // read.
  Stream s(c, data, codec, cap);
  return extract_tar(s, filename, c, depth);
}

Out extract_single(std::string_view data, const std::string& filename, Codec codec, Ctx& c, std::uint64_t depth) {
  // One pass counts and checks the decoded bytes, keeping them only while
  // they may still become the entry's content (text below the entry's
  // content limit); a tar found inside is read by a second pass.
  const std::string name = single_name(filename);
  // Taken from the name without its compression suffix, so "paper.tex.gz" gets the document limit.
  const std::uint64_t limit = content_limit(qy::text::to_lower(name));
  std::string kept, head;
  bool all_text = true;
  std::uint64_t len = 0;
  {
    // The enclosing block ends this decoder, and frees its share of the memory bound, before a
    // second one is opened on the same data.
    OpenDecoder dec(c, codec, data);
    std::string buf(kPiece, '\0');
    for (;;) {
      auto got = dec->read(buf.data(), buf.size());
      if (!got) return std::unexpected(Failure{"Read error: " + got.error(), dec->memory_refused()});
      if (*got == 0) break;
      std::string_view piece(buf.data(), *got);
      len += piece.size();
      if (len > c.lim.max_single)
        return std::unexpected(
            Failure{fmt::format("Read error: decoded data larger than {} bytes", c.lim.max_single), true});
      if (!c.decode(piece.size())) return std::unexpected(Failure{"Read error: " + c.decoded_text(), true});
      // The first 262 bytes reach just past the five-byte "ustar" mark at offset 257 of a tar
      // header, however small the pieces are.
      if (head.size() < 262) head.append(piece.substr(0, 262 - head.size()));
      // Stricter than text_content: from four bytes up, a single non-text byte costs the file its
      // content.
      if (all_text)
        for (unsigned char ch : piece)
          if (!is_text_byte(ch)) {
            all_text = false;
            break;
          }
      // Once false this stays false, as len only grows and all_text never returns to true. So kept
      // holds either all the output so far or nothing, and the same test after the loop tells
      // which.
      if ((all_text || len < 4) && len < limit) {
        kept.append(piece);
      } else if (kept.capacity() > 0) {
        // Swapping with a temporary releases the memory, which clear() need not do.
        std::string().swap(kept);
      }
    }
  }
  // The second pass charges the budget again, so such a tar can cost up to twice its size. Depth
  // stays the same, and the result carries the name without the compression suffix.
  if (len > 261 && head.substr(257, 5) == "ustar") return extract_tar_bytes(data, codec, name, c, depth, c.lim.max_single);
  ArchiveResult r;
  r.filename = filename;
  r.title = single_title(filename);
  r.description = fmt::format("Single compressed file extracted from {}", filename);
  r.total_size = len;
  std::optional<std::string> content;
  if ((len < 4 || all_text) && len < limit) content = qy::text::utf8_lossy(kept);
  if (auto f = add_entry(c, r, ArchiveEntry{name, len, false, std::move(content)}, "Read error: "))
    return std::unexpected(*f);
  r.entry_count = 1;
  return r;
}

Out extract_any(std::string_view data, const std::string& filename, Ctx& c, std::uint64_t depth) {
  // The order of the tests matters: "a.tar.gz" also ends in ".gz" and would otherwise be read as a
  // single file, with its tar found only by the extra pass.
  const std::string lower = qy::text::to_lower(filename);
  const std::uint64_t whole = UINT64_MAX;  // a tar stream is bounded by the budget alone
  if (ends_with_any(lower, {".tar.gz", ".tgz"})) return extract_tar_bytes(data, Codec::gzip, filename, c, depth, whole);
  if (ends_with_any(lower, {".tar.bz2", ".tbz2", ".tbz"}))
    return extract_tar_bytes(data, Codec::bzip2, filename, c, depth, whole);
  if (ends_with_any(lower, {".tar.xz", ".txz"})) return extract_tar_bytes(data, Codec::xz, filename, c, depth, whole);
  if (lower.ends_with(".tar")) return extract_tar_bytes(data, std::nullopt, filename, c, depth, whole);
  if (lower.ends_with(".zip")) return extract_zip(data, filename, c);
  if (lower.ends_with(".gz")) return extract_single(data, filename, Codec::gzip, c, depth);
  if (lower.ends_with(".bz2")) return extract_single(data, filename, Codec::bzip2, c, depth);
  if (lower.ends_with(".xz")) return extract_single(data, filename, Codec::xz, c, depth);
  return std::unexpected(Failure{"Unsupported archive format: " + filename});
}

}  // namespace

std::uint64_t count_text_bytes(std::string_view data) {
  std::uint64_t n = 0;
  for (unsigned char ch : data) n += is_text_byte(ch);
  return n;
}

std::expected<ArchiveResult, std::string> extract(std::string_view data, const std::string& filename,
                                                  const Limits& limits) {
  // Fresh for each call, so the budgets start at zero. The bound flag stays inside; the caller
  // gets only the text.
  Ctx c{limits};
  auto out = extract_any(data, filename, c, 0);
  if (!out) return std::unexpected(std::move(out.error().text));
  return std::move(*out);
}

bool is_text_counts(std::string_view path, bool has_content, std::uint64_t length, std::uint64_t text_bytes) {
  const std::string lower = qy::text::to_lower(path);
  // These names count as text whatever the content, even when there is none.
  if (ends_with_any(lower, {".md", ".txt", ".lean", ".tex", ".org", ".html", ".htm", ".css", ".js", ".rs", ".py",
                            ".json", ".yaml", ".yml", ".toml", ".xml", ".csv"}))
    return true;
  if (!has_content || length == 0) return false;
  // Rounds down and so is slightly stricter than text_content: 10 text bytes of 11 give 90 and
  // fail here, though that entry keeps its content. The test above also keeps a zero length out of
  // the division.
  return (100 * text_bytes) / length >= 91;
}

bool is_text(const ArchiveEntry& entry) {
  if (!entry.content) return is_text_counts(entry.path, false, 0, 0);
  return is_text_counts(entry.path, true, entry.content->size(), count_text_bytes(*entry.content));
}

std::expected<ArchiveResult, std::string> read_archive_result(std::string_view text) {
  return result_record().read(text);
}

std::string write_archive_result(const ArchiveResult& r, bool pretty) {
  return result_record().write(r, pretty ? j::Style::pretty : j::Style::compact);
}

}  // namespace quillory::archive
