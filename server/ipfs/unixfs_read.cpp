/*
 * Reads UnixFS blocks for the /ipfs pages: walks a path from a root cid to its block, classifies
 * that block, rebuilds file content and renders directory listings as HTML. resolve_path moves one
 * directory block per segment; describe turns a block into a NodeInfo, which file_bytes uses to
 * tell files from directories. File content comes first from a depth-first join of the local
 * store, then from the node's cat, then from inline data. Decoding goes through the multiformats
 * library, except in the join, which locates leaf content with the small protobuf scanner
 * pb_varint and pb_bytes.
 */
#include <cstdlib>
#include <fmt/core.h>
#include <variant>

#include "lib/fs/fs.hpp"
#include "lib/multiformats/dag_pb.hpp"
#include "lib/text/text.hpp"
#include "server/core/settings.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_get.hpp"

namespace quillory::ipfs_get {

namespace {

std::string_view as_text(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Numbers index the table directly, so its order must follow the UnixFS type numbers: 2 gives "2
// or File", while 9 lies past the end and gives "9 or <unknown>".
std::string unixfs_type_name(std::uint64_t t) {
  static constexpr std::string_view names[] = {"Raw", "Directory", "File", "Metadata", "Symlink",
                                               "HAMTShard"};
  if (t < std::size(names)) return fmt::format("{} or {}", t, names[t]);
  return fmt::format("{} or <unknown>", t);
}

// What resolving one name in a directory block gives.
struct Found { std::string cid; };
// The entry may exist, but it sits in a sharded directory whose child blocks would have to be
// loaded first; resolve_path reports this as an error.
struct NeedsLoading {};
struct NotFound {};
struct WrongType { std::uint64_t type; };
struct CodecError { std::string text; };
using Resolved = std::variant<Found, NeedsLoading, NotFound, WrongType, CodecError>;

// Looks at one block without loading others. The checks run from the outside in: codec, dag-pb
// frame, UnixFS payload, then type, so the links are searched just for a plain directory. If two
// links share a name the first wins, and a link without a name is treated as having an empty one.
Resolved resolve_one(std::string_view cid, ByteSpan bytes, std::string_view name) {
  auto parsed = qy::mf::parse_cid(cid);
  if (!parsed) return CodecError{parsed.error()};
  if (parsed->codec != qy::mf::kDagPb)
    return CodecError{fmt::format("a block of codec 0x{:x} is not a dag-pb node", parsed->codec)};
  auto node = qy::mf::decode_dag_pb(bytes);
  if (!node) return CodecError{node.error()};
  if (!node->data) return CodecError{"the dag-pb node carries no UnixFS data"};
  auto fs = qy::mf::decode_unixfs(*node->data);
  if (!fs) return CodecError{fs.error()};
  if (fs->type == qy::mf::UnixfsType::hamt_shard) return NeedsLoading{};
  if (fs->type != qy::mf::UnixfsType::directory) return WrongType{static_cast<std::uint64_t>(fs->type)};
  for (const auto& l : node->links)
    if (l.name.value_or("") == name) return Found{l.hash->to_string()};
  return NotFound{};
}

// Uses steps of 1024: 1023 gives "1023 B", 1536 gives "1.5 KiB" and 1048576 gives "1.0 MiB".
std::string size_text(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576.0);
}

// A path for a link: each segment percent-encoded, so a name holding
// "?", "#", "%" or a space still names its own entry.
std::string link_path(const std::vector<std::string>& segs, std::size_t count) {
  // count may be less than the number of segments, which is how render_listing builds the parent's
  // path, but must not exceed it. With {"a b", "c"} and count 1 the result is "a%20b"; the slashes
  // are added after encoding, so they remain separators.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += qy::text::percent_encode(segs[i]);
  }
  return out;
}

}  // namespace

// Reports no errors: each failed step returns what was learned so far. A block that is not dag-pb
// yields the default NodeInfo, while a dag-pb node with no readable UnixFS data still has dag_pb
// and has_links set. Callers must therefore test kind before relying on size, data or links.
NodeInfo describe(std::string_view cid, ByteSpan bytes) {
  NodeInfo info;
  auto parsed = qy::mf::parse_cid(cid);
  if (!parsed || parsed->codec != qy::mf::kDagPb) return info;
  auto node = qy::mf::decode_dag_pb(bytes);
  if (!node) return info;
  info.dag_pb = true;
  info.has_links = !node->links.empty();
  if (!node->data) return info;
  auto fs = qy::mf::decode_unixfs(*node->data);
  if (!fs) return info;
  info.data = fs->data;
  switch (fs->type) {
    case qy::mf::UnixfsType::raw:
    case qy::mf::UnixfsType::file:
      info.kind = NodeInfo::file;
      // A missing filesize becomes 0, so file_bytes then accepts joined or inline content only if
      // that is empty too.
      info.size = fs->filesize.value_or(0);
      break;
    case qy::mf::UnixfsType::directory:
    case qy::mf::UnixfsType::hamt_shard:
      info.kind = fs->type == qy::mf::UnixfsType::directory ? NodeInfo::directory : NodeInfo::hamt;
      // Sharded directories get their raw links here as well. Those are links of this one block,
      // not a listing gathered across the shards.
      for (const auto& l : node->links)
        info.links.push_back(Entry{l.name.value_or(""), l.hash->to_string(), l.tsize.value_or(0)});
      break;
    case qy::mf::UnixfsType::symlink:
      info.kind = NodeInfo::symlink;
      break;
    default:
      break;
  }
  return info;
}

// The name decides before the content does, so a known extension wins whatever the bytes hold. An
// unknown extension, or an empty segment list, falls through to the leading bytes and finally to a
// text check over the first kSniffWindow bytes.
std::string_view content_type(const std::vector<std::string>& segments, ByteSpan data) {
  if (!segments.empty()) {
    std::string name = qy::text::ascii_lower(segments.back());
    auto dot = name.rfind('.');
    // Takes what follows the last dot: "notes.v2.MD" is lowered and gives "md". A name without a
    // dot is used whole, so a file called just "json" counts as JSON.
    std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
    if (ext == "md" || ext == "markdown") return "text/markdown; charset=utf-8";
    for (std::string_view t : {"txt", "log", "csv", "css", "toml", "rs", "sh", "py", "js", "ts"})
      if (ext == t) return "text/plain; charset=utf-8";
    if (ext == "htm" || ext == "html") return "text/html; charset=utf-8";
    if (ext == "pdf") return "application/pdf";
    if (ext == "json") return "application/json";
  }
  std::string_view d = as_text(data);
  if (d.starts_with("%PDF")) return "application/pdf";
  if (d.starts_with('<')) return "text/html; charset=utf-8";
  if (d.starts_with('{')) return "application/json";
  if (d.starts_with("\x89PNG")) return "image/png";
  if (d.starts_with("\xFF\xD8")) return "image/jpeg";
  std::string_view window = d.substr(0, std::min(d.size(), kSniffWindow));
  if (!qy::text::is_valid_utf8(window)) return "application/octet-stream";
  // Valid UTF-8 may still hold control bytes. Those below 0x20 mark the data as binary, apart from
  // 0x09 to 0x0D, which are tab, line breaks and similar spacing.
  for (unsigned char c : window)
    if (c <= 0x08 || (c >= 0x0E && c <= 0x1F)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Returns the value together with the position just after it, or nothing when the input ends early
// or a tenth byte still asks for more. Each byte gives seven bits, lowest group first: AC 02 gives
// 0x2C + (2 << 7) = 44 + 256 = 300.
std::optional<std::pair<std::uint64_t, std::size_t>> pb_varint(ByteSpan data, std::size_t pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= data.size()) return std::nullopt;
    std::uint8_t b = data[pos++];
    // Nine bytes fill 63 bits, leaving room for one more in a 64-bit value. The tenth byte
    // therefore supplies bit 63 alone and must end the number.
    if (i == 9) {
      if (b & 0x80) return std::nullopt;
      v |= static_cast<std::uint64_t>(b & 1) << 63;
      return std::pair{v, pos};
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return std::pair{v, pos};
  }
  return std::nullopt;
}

// Finds the first length-delimited field with this number and returns its offset and length within
// data, without copying. Fields of other numbers or wire types are stepped over. No result means
// the field is absent or the bytes before it are malformed; what follows a match is not examined.
std::optional<std::pair<std::size_t, std::size_t>> pb_bytes(ByteSpan data, std::uint64_t field) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto key = pb_varint(data, pos);
    if (!key) return std::nullopt;
    pos = key->second;
    // The low three bits of a key give the wire type and the rest the field number: 0x0A is field
    // 1 and 0x12 is field 2, both of type 2, length-delimited.
    switch (key->first & 7) {
      case 0: {
        auto v = pb_varint(data, pos);
        if (!v) return std::nullopt;
        pos = v->second;
        break;
      }
      case 1:
        if (data.size() - pos < 8) return std::nullopt;
        pos += 8;
        break;
      case 5:
        if (data.size() - pos < 4) return std::nullopt;
        pos += 4;
        break;
      case 2: {
        auto len = pb_varint(data, pos);
        if (!len) return std::nullopt;
        pos = len->second;
        // Compares against the bytes left instead of adding to pos, since a huge length could wrap
        // the sum. It also makes the later narrowing to size_t lossless.
        if (len->first > data.size() - pos) return std::nullopt;
        if ((key->first >> 3) == field) return std::pair{pos, static_cast<std::size_t>(len->first)};
        pos += static_cast<std::size_t>(len->first);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// Appends the leaves below cid to out in link order, reading from the local repo alone. reads is
// shared by the whole recursion, so it bounds wide trees that the depth limit would let through; a
// child linked twice is read, counted and appended twice. On failure out may already hold part of
// the content, so callers must discard it.
Result<void> join_counted(std::string_view cid, Bytes& out, int depth, std::size_t& reads) {
  if (depth > kMaxDepth) return std::unexpected(fmt::format("{}: the tree is deeper than {} levels", cid, kMaxDepth));
  if (++reads > kJoinBlockBudget)
    return std::unexpected(fmt::format("{}: the tree needs more than {} block reads", cid, kJoinBlockBudget));
  std::optional<std::string> bytes;
  if (auto repo = ipfs::repo_root())
    if (auto path = ipfs::block_path_in(*repo, cid))
      if (auto read = qy::fs::read_file(*path)) bytes = std::move(*read);
  if (!bytes) return std::unexpected(fmt::format("{} is not in the store", cid));
  ByteSpan span = qy::mf::as_bytes(*bytes);
  auto links = ipfs::dag_links(cid, span);
  if (!links) return std::unexpected(links.error());
  // A node with links contributes nothing of its own: only its children's bytes are appended. If
  // it also carried inline data, the total would miss the declared size and file_bytes would turn
  // to another source.
  if (!links->empty()) {
    for (const auto& child : *links)
      if (auto r = join_counted(child, out, depth + 1, reads); !r) return r;
    return {};
  }
  auto parsed = qy::mf::parse_cid(cid);
  if (parsed && parsed->codec == qy::mf::kDagPb) {
    // Two layers are unwrapped: field 1 of the dag-pb node holds the UnixFS message, and field 2
    // of that message holds the content. The second offset is relative to inner, not to span. A
    // missing outer field is an error, but a missing inner one just adds nothing, as for an empty
    // file.
    auto data = pb_bytes(span, 1);
    if (!data) return std::unexpected(std::string("dag-pb node carries no Data field"));
    ByteSpan inner = span.subspan(data->first, data->second);
    if (auto content = pb_bytes(inner, 2)) {
      auto piece = inner.subspan(content->first, content->second);
      out.insert(out.end(), piece.begin(), piece.end());
    }
  } else {
    out.insert(out.end(), span.begin(), span.end());
  }
  // Tested after each leaf, so a tree that is too large stops at the leaf that crosses the cap
  // instead of being joined to its end.
  if (out.size() > kFileCap)
    return std::unexpected(fmt::format("assembled bytes exceed the {} byte file cap", kFileCap));
  return {};
}

}  // namespace

// Each call starts a fresh read budget, whereas depth continues from the caller's value. Bytes
// already in out count towards the file cap.
Result<void> join_tree(std::string_view cid, Bytes& out, int depth) {
  std::size_t reads = 0;
  return join_counted(cid, out, depth, reads);
}

Result<Bytes> assemble_from_store(std::string_view cid) {
  Bytes out;
  if (auto r = join_tree(cid, out, 0); !r) return std::unexpected(r.error());
  return out;
}

// cur and bytes describe the same block and must advance together, because resolve_one uses the
// codec in cur to interpret bytes. No segments gives the root block itself. The result is the last
// block as stored, which for a file is its node and not its content.
Result<std::pair<std::string, Bytes>> resolve_path(std::string_view root,
                                                   const std::vector<std::string>& segments) {
  auto first = block(root);
  if (!first) return std::unexpected(first.error());
  std::string cur = first->cid;
  Bytes bytes = std::move(first->bytes);
  for (const auto& seg : segments) {
    Resolved r = resolve_one(cur, bytes, seg);
    if (auto* f = std::get_if<Found>(&r)) {
      auto next = block(f->cid);
      if (!next) return std::unexpected(next.error());
      cur = f->cid;
      bytes = std::move(next->bytes);
    } else if (std::holds_alternative<NeedsLoading>(r)) {
      return std::unexpected(
          fmt::format("{} is a HAMT-sharded directory; shard traversal is not implemented", cur));
    } else if (std::holds_alternative<NotFound>(r)) {
      return std::unexpected(fmt::format("{} has no entry {}", cur, qy::text::debug_quoted(seg)));
    } else if (auto* w = std::get_if<WrongType>(&r)) {
      return std::unexpected(fmt::format("{} is not a directory ({})", cur, unixfs_type_name(w->type)));
    } else {
      return std::unexpected(fmt::format("{}: cannot resolve {}: {}", cur, qy::text::debug_quoted(seg),
                                         std::get<CodecError>(r).text));
    }
  }
  return std::pair{cur, std::move(bytes)};
}

// Tries the sources in a fixed order and names the one used in the result. Directories are
// refused, and a block not recognised as a UnixFS file, such as a raw leaf, is returned as it is.
// The declared size is checked against the cap before joining starts; a join counts only if its
// length equals that size, so a partial or odd tree falls through to the node.
Result<std::pair<Bytes, Source>> file_bytes(std::string_view cid) {
  auto b = block(cid);
  if (!b) return std::unexpected(b.error());
  NodeInfo info = describe(cid, b->bytes);
  if (info.kind == NodeInfo::directory || info.kind == NodeInfo::hamt)
    return std::unexpected(fmt::format("{} is a directory", cid));
  if (info.kind != NodeInfo::file) return std::pair{std::move(b->bytes), b->source};
  const std::uint64_t S = info.size;
  if (S > kFileCap) return std::unexpected(fmt::format("{} bytes exceeds the {} byte file cap", S, kFileCap));

  // A file node is a dag-pb node: its own bytes are never the content.
  // The content is its inline data, the joined leaves, or the node's cat.
  if (auto joined = assemble_from_store(cid); joined && joined->size() == S)
    return std::pair{std::move(*joined), b->source};
  auto cat = cat_from_node(cid, kFileCap);
  if (cat && cat->size() <= kFileCap) return std::pair{std::move(*cat), Source::Node};
  if (cat) return std::unexpected(fmt::format("{} bytes exceeds the {} byte file cap", S, kFileCap));
  // Inline data is the whole content only when the node has no links; with links, the rest would
  // sit in other blocks.
  if (!info.has_links) {
    Bytes inline_data = info.data.value_or(Bytes{});
    if (inline_data.size() == S) return std::pair{std::move(inline_data), b->source};
  }
  return std::unexpected(fmt::format("{} is a {}-byte file spread over blocks no local node holds", cid, S));
}

// Names are percent-encoded for the path first and the finished URL is then HTML-escaped for the
// attribute. Both steps are needed, as they protect different syntaxes.
std::string render_listing(std::string_view root, const std::vector<std::string>& segments,
                           const std::vector<Entry>& entries, Source source) {
  using qy::text::html_escape;
  std::string base = core::base_path();
  std::string here = segments.empty() ? fmt::format("{}/ipfs/{}", base, root)
                                      : fmt::format("{}/ipfs/{}/{}", base, root, link_path(segments, segments.size()));
  std::string up;
  // The parent drops the last segment: under root R, {"a", "b"} leads up to R/a and {"a"} to R
  // itself. At the root, the link leaves the directory for the /ipfs page.
  if (segments.size() >= 2)
    up = fmt::format("{}/ipfs/{}/{}", base, root, link_path(segments, segments.size() - 1));
  else if (segments.size() == 1)
    up = fmt::format("{}/ipfs/{}", base, root);
  else
    up = fmt::format("{}/ipfs", base);
  std::string download = fmt::format("{}/ipfs/download?cid={}", base, root);
  std::string title = segments.empty() ? std::string(root) : qy::text::join(segments, "/");

  std::string rows;
  if (!segments.empty())
    rows += fmt::format(
        "<tr><td><a href=\"{}\">..</a></td><td class=\"sz\">—</td><td class=\"tg\">parent</td></tr>",
        html_escape(up));
  for (const auto& e : entries)
    rows += fmt::format(
        "<tr><td><a href=\"{0}\">{1}</a></td><td class=\"sz\">{2}</td><td class=\"tg\"><a class=\"cid\" "
        "href=\"{0}\">{3}</a></td></tr>",
        html_escape(here + "/" + qy::text::percent_encode(e.name)), html_escape(e.name), size_text(e.size),
        html_escape(e.cid));
  // Below the root the parent row has already filled rows, so this placeholder appears just for an
  // empty root directory.
  if (rows.empty()) rows = "<tr><td colspan=\"3\" class=\"empty\">empty directory</td></tr>";

  std::string t = html_escape(title);
  const std::string lines[] = {
      "<!DOCTYPE html>",
      "<html lang=\"en\"><head><meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      fmt::format("<title>{} — IPFS directory</title>", t),
      "<style>",
      ":root{color-scheme:dark}",
      "body{margin:0;padding:2rem 1.25rem;background:#0e1116;color:#d7dde5;",
      "  font:15px/1.5 ui-monospace,SFMono-Regular,Menlo,monospace}",
      "main{max-width:60rem;margin:0 auto}",
      "h1{font-size:1rem;font-weight:600;color:#9fb3c8;word-break:break-all;margin:0 0 .25rem}",
      "p.src{color:#6f8296;font-size:.8rem;margin:.2rem 0 1.2rem}",
      "table{width:100%;border-collapse:collapse}",
      "td{padding:.35rem .5rem;border-bottom:1px solid #1c2330;vertical-align:top}",
      "td.sz{color:#8a9bb0;text-align:right;white-space:nowrap;width:6rem}",
      "td.tg{color:#55677c;font-size:.75rem;word-break:break-all}",
      "a{color:#7cc4ff;text-decoration:none}a:hover{text-decoration:underline}",
      "a.cid{color:#55677c}",
      ".empty{color:#6f8296;text-align:center;padding:2rem}",
      "</style></head><body><main>",
      fmt::format("<h1>{}</h1>", t),
      fmt::format("<p class=\"src\">{} entries · served from the {} · <a href=\"{}\">up</a> · <a "
                  "href=\"{}\">background download</a></p>",
                  entries.size(), label(source), html_escape(up), html_escape(download)),
      fmt::format("<table>{}</table>", rows),
      "</main></body></html>",
  };
  std::string page;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i) page += '\n';
    page += lines[i];
  }
  return page;
}

}  // namespace quillory::ipfs_get
