/*
 * Turns a UnixFS tree named by a CID into a tar stream. walk drives it: it asks Walker for the
 * next CID, fetches that block and feeds it back; feed returns one item and stacks the links still
 * to visit, and walk passes the item through TarBuilder to the caller's writer. Calls to next and
 * feed must alternate, with done tested first, since the top of the stack is the block being
 * waited for. api_ipfs_archive walks twice, first through plan to check and count, then to stream;
 * with the manifest query it describes the root alone.
 */
#include "server/ipfs/ipfs_archive.hpp"

#include <chrono>
#include <cstring>
#include <functional>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <variant>

#include "lib/http/body.hpp"
#include "lib/multiformats/dag_pb.hpp"
#include "lib/text/text.hpp"
#include "server/core/client_gone.hpp"
#include "server/ipfs/ipfs_get.hpp"

namespace quillory::ipfs_archive {

namespace {

using qy::mf::Bytes;
using qy::mf::ByteSpan;

std::string as_string(ByteSpan b) { return std::string(b.begin(), b.end()); }

std::int64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A clock set before 1970 gives 0, the same floor time_of applies to a stored time.
  return s < 0 ? 0 : s;
}

// The first varint field `field` of a protobuf message.
std::optional<std::uint64_t> pb_varint_field(ByteSpan data, std::uint64_t field) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    auto key = ipfs_get::pb_varint(data, pos);
    if (!key) return std::nullopt;
    pos = key->second;
    // The key is the field number times 8 plus the wire type: 56 is field 7 with type 0, a varint.
    // Other types are stepped over by their length, even when the field number matches; a
    // truncated or unknown one ends the search with no value.
    switch (key->first & 7) {
      case 0: {
        auto v = ipfs_get::pb_varint(data, pos);
        if (!v) return std::nullopt;
        if ((key->first >> 3) == field) return v->first;
        pos = v->second;
        break;
      }
      case 1: if (data.size() - pos < 8) return std::nullopt; pos += 8; break;
      case 5: if (data.size() - pos < 4) return std::nullopt; pos += 4; break;
      case 2: {
        auto len = ipfs_get::pb_varint(data, pos);
        // Subtracting from the size, rather than adding to the position, keeps a huge length from
        // wrapping round and passing the check.
        if (!len || len->first > data.size() - len->second) return std::nullopt;
        pos = len->second + static_cast<std::size_t>(len->first);
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// Mode (field 7) and mtime (field 8: seconds in its field 1) of a UnixFS
// message; the codec skips both.
Metadata read_metadata(ByteSpan unixfs) {
  Metadata m;
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits:
  // 0100644 becomes 0644.
  if (auto mode = pb_varint_field(unixfs, 7)) m.mode = static_cast<std::uint32_t>(*mode & 07777);
  // A time message without readable seconds counts as 0, the epoch. With no time message mtime
  // stays unset, and time_of then uses the current clock.
  if (auto t = ipfs_get::pb_bytes(unixfs, 8)) {
    auto secs = pb_varint_field(unixfs.subspan(t->first, t->second), 1);
    m.mtime = secs ? static_cast<std::int64_t>(*secs) : 0;
  }
  return m;
}

std::int64_t time_of(const Metadata& m) {
  if (!m.mtime) return now_seconds();
  return *m.mtime < 0 ? 0 : *m.mtime;
}

// The root's path is empty, so its children keep their bare names with no slash put in front.
std::string join_path(const std::string& base, const std::string& name) {
  return base.empty() ? name : base + "/" + name;
}

// ---- the tree walker --------------------------------------------------------

struct DirItem { std::string path; Metadata meta; };
// The share of a file's content held in one block. first and last bracket the file and are both
// true when one block holds it all. walk reads root, path, meta and declared only from the first
// segment.
struct Segment {
  Bytes bytes;
  bool first = false, last = false;
  bool root = false;  // the walk's root is this file
  std::string path;
  Metadata meta;
  std::uint64_t declared = 0;
};
struct SymlinkItem { Bytes target; std::string path; Metadata meta; };
// Stands for a nested HAMT shard. Its links are stacked like a directory's, but it belongs to a
// directory already reported, so walk writes nothing for it.
struct Bucket {};
using Item = std::variant<DirItem, Segment, SymlinkItem, Bucket>;

// Depth first, each directory's links in stored order, one block at a time.
class Walker {
 public:
  // Only this frame is marked as root. That matters when the root is a file: it has no path to be
  // named by.
  explicit Walker(std::string root) { stack_.push_back({std::move(root), "", Role::top, 0, true}); }
  bool done() const { return stack_.empty(); }
  const std::string& next() const { return stack_.back().cid; }

  std::expected<Item, std::string> feed(ByteSpan bytes) {
    // The frame leaves the stack before its links go on, so that part_ends later sees only the
    // blocks still waiting.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    auto cid = qy::mf::parse_cid(f.cid);
    if (!cid) return std::unexpected(cid.error());
    // A raw block reached from the root or a directory entry is a complete file; reached from a
    // file node it is one chunk of that file.
    if (cid->codec == qy::mf::kRaw) {
      if (f.role == Role::shard) return std::unexpected(std::string("a raw block where a HAMT shard should be"));
      Segment s;
      s.bytes.assign(bytes.begin(), bytes.end());
      s.first = f.role == Role::top;
      s.root = f.root;
      s.last = f.role == Role::top || part_ends(f.file);
      s.path = f.path;
      s.declared = bytes.size();
      return s;
    }
    if (cid->codec != qy::mf::kDagPb)
      return std::unexpected(fmt::format("cannot walk codec 0x{:x}", cid->codec));
    auto node = qy::mf::decode_dag_pb(bytes);
    if (!node) return std::unexpected(node.error());
    if (!node->data) return std::unexpected(std::string("the dag-pb node carries no UnixFS data"));
    auto fs = qy::mf::decode_unixfs(*node->data);
    if (!fs) return std::unexpected(fs.error());
    Metadata meta = read_metadata(*node->data);
    using T = qy::mf::UnixfsType;

    if (f.role == Role::part) {
      if (fs->type != T::file && fs->type != T::raw)
        return std::unexpected(fmt::format("a UnixFS node of type {} inside a file", static_cast<int>(fs->type)));
      // The links must be stacked before part_ends is asked, or an inner node with children could
      // pass for the file's last block.
      push_parts(node->links, f.file);
      Segment s;
      s.bytes = fs->data.value_or(Bytes{});
      s.last = part_ends(f.file);
      s.path = f.path;
      return s;
    }
    if (f.role == Role::shard && fs->type != T::hamt_shard)
      return std::unexpected(std::string("a HAMT shard links to a node that is not a shard"));
    switch (fs->type) {
      case T::directory:
        // Pushed in reverse because the stack pops from the end: links a, b, c go on as c, b, a
        // and are visited as a, b, c.
        for (auto it = node->links.rbegin(); it != node->links.rend(); ++it)
          stack_.push_back({it->hash->to_string(), join_path(f.path, it->name.value_or("")), Role::top, 0});
        return DirItem{f.path, meta};
      case T::hamt_shard:
        for (auto it = node->links.rbegin(); it != node->links.rend(); ++it) {
          std::string name = it->name.value_or("");
          // HAMT link names begin with a two-digit hex slot. A name that is only the slot leads to
          // a deeper shard of the same directory and keeps its path; "A3notes.txt" is the entry
          // "notes.txt".
          if (name.size() <= 2)
            stack_.push_back({it->hash->to_string(), f.path, Role::shard, 0});
          else
            stack_.push_back({it->hash->to_string(), join_path(f.path, name.substr(2)), Role::top, 0});
        }
        // Only the top shard yields a directory item, so a directory split over many shards gets
        // one archive entry.
        if (f.role == Role::shard) return Bucket{};
        return DirItem{f.path, meta};
      case T::file:
      case T::raw: {
        // Each file gets its own id, starting at 1, so its waiting parts can be told from others.
        // A file node with two leaf chunks yields three segments: first on the node, neither flag
        // on the first chunk, last on the second.
        std::uint64_t id = ++files_;
        push_parts(node->links, id);
        Segment s;
        s.bytes = fs->data.value_or(Bytes{});
        s.first = true;
        s.root = f.root;
        s.last = part_ends(id);
        s.path = f.path;
        s.meta = meta;
        std::uint64_t declared = s.bytes.size();
        for (auto b : fs->blocksizes) declared += b;
        // The recorded file size wins. Without it the size is the inline data plus the listed
        // child sizes, for example 0 + 262144 + 1000 = 263144.
        s.declared = fs->filesize.value_or(declared);
        return s;
      }
      case T::symlink:
        return SymlinkItem{fs->data.value_or(Bytes{}), f.path, meta};
      default:
        return std::unexpected(std::string("UnixFS metadata nodes cannot be archived"));
    }
  }

 private:
  // top is the root or a directory entry, shard a deeper HAMT shard, and part a block below a file
  // node. feed uses the role to decide which node types it accepts.
  enum class Role { top, shard, part };
  struct Frame {
    std::string cid;
    std::string path;
    Role role;
    std::uint64_t file;
    bool root = false;
  };
  void push_parts(const std::vector<qy::mf::PbLink>& links, std::uint64_t id) {
    for (auto it = links.rbegin(); it != links.rend(); ++it) stack_.push_back({it->hash->to_string(), "", Role::part, id});
  }
  // True when no further block of file `id` waits.
  bool part_ends(std::uint64_t id) const {
    // The parts of a file lie together on top of the stack, above its siblings, so looking at the
    // top frame is enough.
    return stack_.empty() || stack_.back().role != Role::part || stack_.back().file != id;
  }
  std::vector<Frame> stack_;
  std::uint64_t files_ = 0;
};

}  // namespace

// Leading slashes are dropped, then each piece between slashes is tested. "/a/b" gives "a/b",
// while "a/../b", "a//b", "a/" and an empty path are refused.
std::expected<std::string, std::string> safe_name(std::string_view path) {
  auto refuse = [&] {
    return std::unexpected(
        fmt::format("refusing to archive the path {}: it would escape the archive", qy::text::debug_quoted(path)));
  };
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return refuse();
  std::string_view scan = rest;
  while (true) {
    auto slash = scan.find('/');
    std::string_view part = scan.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return refuse();
    if (slash == std::string_view::npos) break;
    scan.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

std::expected<void, std::string> add_dir(TarBuilder& b, std::string_view path, const Metadata& m) {
  auto name = safe_name(path);
  if (!name) return std::unexpected(name.error());
  std::string n = *name;
  while (!n.empty() && n.back() == '/') n.pop_back();
  n += '/';
  // Type '5' is a directory in tar; it has no content, and 0755 stands in when the node stores no
  // mode.
  if (auto r = b.append('5', n, {}, m.mode.value_or(0755), time_of(m)); !r)
    return std::unexpected(fmt::format("adding directory {}: {}", n, r.error()));
  return {};
}

std::expected<void, std::string> add_symlink(TarBuilder& b, std::string_view name, ByteSpan target,
                                             const Metadata& m) {
  // Converted before it is measured, since replacing invalid bytes can lengthen the text, and the
  // 100 bytes of the ustar link field must hold what is actually written.
  std::string t = qy::text::utf8_lossy(as_string(target));
  if (t.size() > 100 || t.empty())
    return std::unexpected(fmt::format("symlink {} -> {}: {}", name, t,
                                       t.empty() ? "empty link name" : "link name is longer than 100 bytes"));
  if (auto r = b.append('2', name, {}, 0777, time_of(m), t); !r)
    return std::unexpected(fmt::format("adding symlink {}: {}", name, r.error()));
  return {};
}

std::string root_info_json(const RootInfo& info) {
  // The ordered type keeps the order of insertion; plain json would sort the members by name.
  nlohmann::ordered_json j;
  j["cid"] = info.cid;
  j["kind"] = info.kind;
  j["bytes"] = info.bytes;
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : info.entries) {
    nlohmann::ordered_json row;
    row["name"] = e.name;
    row["bytes"] = e.bytes;
    j["entries"].push_back(std::move(row));
  }
  return j.dump();
}

namespace {

// The file whose blocks the walk is writing out.
struct OpenFile {
  std::string name;
  std::uint64_t declared = 0;
  // Content bytes seen so far; it must equal declared when the last segment arrives.
  std::uint64_t held = 0;
};

}  // namespace

// On an error, out keeps the counts reached so far, and pieces already handed to write are not
// taken back. A caller that must not send a partial archive has to run plan first.
std::expected<void, std::string> walk(std::string_view cid, Built& out, const Writer& write,
                                      const std::function<bool()>& stop) {
  auto parsed = qy::mf::parse_cid(cid);
  if (!parsed) return std::unexpected(fmt::format("{} is not a CID", cid));
  // The root file's entry name: the canonical text only, never a path
  // that came with it.
  const std::string root_name = parsed->to_string();
  Walker walker(root_name);
  TarBuilder tar;
  out = Built{};
  // With no writer, or nothing to write, this reports success, so a checking walk takes the same
  // path as a writing one. False means the writer gave up.
  auto emit = [&](std::string_view bytes) { return !write || bytes.empty() || write(bytes); };
  auto flush = [&] { return emit(tar.take()); };
  const auto stopped = [] { return std::unexpected(std::string("stopped: the client left")); };
  std::optional<OpenFile> pending;
  while (!walker.done()) {
    if (stop && stop()) return stopped();
    // Copied because next returns a reference into the frame that feed removes, and the CID is
    // still needed for error messages.
    std::string next = walker.next();
    // Counted before the fetch: block 8192 is still allowed, and block 8193 is refused without
    // being fetched.
    if (++out.blocks > kMaxBlocks)
      return std::unexpected(fmt::format("the tree needs more than {} blocks for one archive", kMaxBlocks));
    auto b = ipfs_get::block(next);
    if (!b) return std::unexpected(fmt::format("block {}: {}", next, b.error()));
    auto item = walker.feed(b->bytes);
    if (!item) return std::unexpected(fmt::format("block {}: {}", next, item.error()));
    if (auto* d = std::get_if<DirItem>(&*item)) {
      std::string path = qy::text::utf8_lossy(d->path);
      // The root directory gets no entry of its own; its children are named relative to it.
      if (path.empty()) continue;
      if (auto r = add_dir(tar, path, d->meta); !r) return std::unexpected(r.error());
      if (!flush()) return stopped();
    } else if (auto* s = std::get_if<SymlinkItem>(&*item)) {
      // Checked here because add_symlink writes the name as given, while add_dir calls safe_name
      // itself.
      auto name = safe_name(qy::text::utf8_lossy(s->path));
      if (!name) return std::unexpected(name.error());
      if (auto r = add_symlink(tar, *name, s->target, s->meta); !r) return std::unexpected(r.error());
      if (!flush()) return stopped();
    } else if (auto* seg = std::get_if<Segment>(&*item)) {
      if (seg->first) {
        if (out.files >= kMaxFiles)
          return std::unexpected(fmt::format("the tree holds more than {} files", kMaxFiles));
        ++out.files;
        // The sum stops at the maximum instead of wrapping, so a huge declared size cannot come
        // out small and slip under kMaxContent.
        out.bytes = seg->declared > UINT64_MAX - out.bytes ? UINT64_MAX : out.bytes + seg->declared;
        if (out.bytes > kMaxContent)
          return std::unexpected(fmt::format("the tree holds more than {} bytes of file content", kMaxContent));
        std::string name;
        if (seg->root) {
          name = root_name;
        } else {
          auto safe = safe_name(qy::text::utf8_lossy(seg->path));
          if (!safe) return std::unexpected(safe.error());
          name = *safe;
        }
        // The header goes first, with the size UnixFS declares; the blocks
        // must then hold exactly that many bytes.
        if (auto r = tar.append_header('0', name, seg->declared, seg->meta.mode.value_or(0644), time_of(seg->meta)); !r)
          return std::unexpected(fmt::format("adding {}: {}", name, r.error()));
        if (!flush()) return stopped();
        pending = OpenFile{name, seg->declared, 0};
      }
      if (!pending) return std::unexpected(fmt::format("block {}: a file segment outside a file", next));
      // Without a writer, content beyond the declared size is otherwise noticed only at the last
      // block; this cap ends such a walk sooner.
      if (pending->held + seg->bytes.size() > kMaxContent)
        return std::unexpected(fmt::format("{}: UnixFS says {} bytes but the blocks held more", pending->name,
                                           pending->declared));
      pending->held += seg->bytes.size();
      if (write) {
        // Never more than the header announced: the stream would not read.
        if (pending->held > pending->declared)
          return std::unexpected(fmt::format("{}: UnixFS says {} bytes but the blocks held more", pending->name,
                                             pending->declared));
        if (!emit(std::string_view(reinterpret_cast<const char*>(seg->bytes.data()), seg->bytes.size())))
          return stopped();
      }
      if (seg->last) {
        OpenFile f = std::move(*pending);
        pending.reset();
        // Catches content that falls short as well: with 10 declared, blocks of 4 and 6 pass and
        // blocks of 4 and 5 fail. The header has already gone out, so the size cannot be
        // corrected.
        if (f.held != f.declared)
          return std::unexpected(fmt::format("{}: UnixFS says {} bytes but the blocks held {}", f.name, f.declared,
                                             f.held));
        // Tar content fills whole 512-byte records, so a 700-byte file is followed by 324 bytes of
        // padding.
        if (!emit(TarBuilder::padding(f.declared))) return stopped();
      }
    }
  }
  if (!emit(tar.finish())) return stopped();
  return {};
}

std::expected<Built, std::string> plan(std::string_view cid, const std::function<bool()>& stop) {
  Built out;
  if (auto w = walk(cid, out, nullptr, stop); !w) return std::unexpected(w.error());
  return out;
}

std::expected<Built, std::string> build(std::string_view cid) {
  Built out;
  std::string tar;
  // This writer always accepts and no stop function is given, so only a fault in the tree, a fetch
  // or a limit ends the walk early.
  auto w = walk(cid, out, [&tar](std::string_view b) {
    tar.append(b);
    return true;
  });
  if (!w) return std::unexpected(w.error());
  out.tar = std::move(tar);
  return out;
}

}  // namespace quillory::ipfs_archive

namespace quillory::handlers {

using qy::http::Request;
using qy::http::Response;

Response api_ipfs_archive(Request& req) {
  std::string text(req.param("cid").value_or(""));
  int manifests = 0;
  // Only the presence of the field counts; its value is ignored.
  for (const auto& [k, v] : req.query_pairs())
    if (k == "manifest") ++manifests;
  if (manifests > 1) return qy::http::refusal::query_deserialize("duplicate field `manifest`");
  auto parsed = qy::mf::parse_cid(text);
  if (!parsed) return Response::json(400, nlohmann::json{{"error", fmt::format("{} is not a CID", text)}}.dump());
  auto failed = [&](const std::string& e) {
    return Response::json(404, nlohmann::json{{"cid", text}, {"error", e}}.dump());
  };
  if (manifests == 1) {
    auto b = ipfs_get::block(text);
    if (!b) return failed(b.error());
    auto info = ipfs_get::describe(text, b->bytes);
    // Starts as a plain block measured by its encoded bytes. The cases below replace kind and size
    // for the UnixFS kinds they know, and other nodes keep these values.
    ipfs_archive::RootInfo root{text, "block", b->bytes.size(), {}};
    switch (info.kind) {
      case ipfs_get::NodeInfo::directory:
      case ipfs_get::NodeInfo::hamt:
        root.kind = "directory";
        root.bytes = 0;
        for (const auto& e : info.links) {
          root.entries.push_back({e.name, e.size});
          // Sums the sizes listed for the direct links, without walking into the children.
          root.bytes += e.size;
        }
        break;
      case ipfs_get::NodeInfo::file:
        root.kind = "file";
        root.bytes = info.size;
        break;
      case ipfs_get::NodeInfo::symlink:
        root.kind = "symlink";
        root.bytes = 0;
        break;
      default:
        break;
    }
    return Response::json(200, ipfs_archive::root_info_json(root));
  }
  // Two walks: the first checks the whole tree and counts it (fetching what
  // the store lacks), so a tree that cannot be archived is refused before
  // anything is sent; the second writes the archive out a block at a time
  // from the store. A fault found only then cuts the answer short.
  auto built = ipfs_archive::plan(text, [&req] { return req.peer_gone(); });
  // Tested before the plan's result, because a walk stopped by a departed client also returns an
  // error and would otherwise be answered as a 404.
  if (req.peer_gone()) return core::client_gone();
  if (!built) return failed(built.error());
  // The CID is captured by value because the callback may run after this handler has returned. A
  // failed sink write makes the writer answer false, which ends the walk.
  Response r = Response::stream(200, "application/x-tar", [cid = text](qy::http::Sink& sink) {
    ipfs_archive::Built again;
    return ipfs_archive::walk(cid, again, [&sink](std::string_view b) { return sink.write(b); }).has_value();
  });
  // The counts come from the first walk, since headers go out before the streamed content.
  // X-Archive-Bytes is the declared file content, without tar headers or padding.
  r.header("X-Archive-Files", std::to_string(built->files));
  r.header("X-Archive-Bytes", std::to_string(built->bytes));
  r.header("X-Archive-Blocks", std::to_string(built->blocks));
  r.header("X-Content-Type-Options", "nosniff");
  // The canonical text only: the path text may carry more than a CID.
  r.header("Content-Disposition", fmt::format("attachment; filename=\"{}.tar\"", parsed->to_string()));
  return r;
}

}  // namespace quillory::handlers
