/*
 * Reads and writes DAG-PB and UnixFS protobuf messages and builds a file's block tree from
 * streamed input. The decoders loop over read_field until the input is used up or an error ends
 * them. FileAdder cuts its input into raw leaves and keeps, per level, the entries that have no
 * parent yet; full levels are folded into nodes during push, the rest in finish. Children come out
 * before their parents, and finish has to follow the last push of a file.
 */
#include "lib/multiformats/dag_pb.hpp"

#include "lib/crypto/crypto.hpp"

namespace qy::mf {

namespace {

// Protocol-buffer varints may take ten bytes and need not be minimal.
Result<std::uint64_t> pb_varint(ByteSpan in, std::size_t& pos) {
  // Each byte adds seven bits, lowest group first: AC 02 gives 44 + (2 << 7) = 300.
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return std::unexpected(std::string("truncated varint"));
    std::uint8_t b = in[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::unexpected(std::string("varint longer than 10 bytes"));
}

void put_key(Bytes& out, unsigned field, unsigned wire) { put_uvarint(out, (field << 3) | wire); }

void put_bytes(Bytes& out, unsigned field, ByteSpan b) {
  put_key(out, field, 2);
  put_uvarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// wire says which of value and bytes is filled. bytes is a view into the input, so the decoders
// copy what they keep.
struct Field {
  std::uint64_t number;
  unsigned wire;
  std::uint64_t value;  // wire 0
  ByteSpan bytes;       // wire 2
};

// Reads one field; only varint and length-delimited fields are known to the
// formats here.
Result<Field> read_field(ByteSpan in, std::size_t& pos) {
  auto key = pb_varint(in, pos);
  if (!key) return std::unexpected(key.error());
  Field f{*key >> 3, static_cast<unsigned>(*key & 7), 0, {}};
  if (f.number == 0) return std::unexpected(std::string("field number 0"));
  if (f.wire == 0) {
    auto v = pb_varint(in, pos);
    if (!v) return std::unexpected(v.error());
    f.value = *v;
  } else if (f.wire == 2) {
    auto len = pb_varint(in, pos);
    if (!len) return std::unexpected(len.error());
    // pos never exceeds in.size(), so this subtraction cannot wrap, while pos + *len could for a
    // huge length.
    if (*len > in.size() - pos) return std::unexpected(std::string("truncated field"));
    f.bytes = in.subspan(pos, *len);
    pos += *len;
  } else {
    return std::unexpected("unsupported wire type " + std::to_string(f.wire));
  }
  return f;
}

std::string wrong(const char* what, const Field& f) {
  return std::string("unexpected field ") + std::to_string(f.number) + " (wire type " +
         std::to_string(f.wire) + ") in " + what;
}

Result<PbLink> decode_link(ByteSpan in) {
  PbLink l;
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto f = read_field(in, pos);
    if (!f) return std::unexpected(f.error());
    // Testing for an unset member sends a repeated field to the error branch, along with unknown
    // numbers and wrong wire types.
    if (f->number == 1 && f->wire == 2 && !l.hash) {
      auto c = cid_from_bytes(f->bytes);
      if (!c) return std::unexpected("link hash: " + c.error());
      l.hash = std::move(*c);
    } else if (f->number == 2 && f->wire == 2 && !l.name) {
      l.name = std::string(f->bytes.begin(), f->bytes.end());
    } else if (f->number == 3 && f->wire == 0 && !l.tsize) {
      l.tsize = f->value;
    } else {
      return std::unexpected(wrong("link", *f));
    }
  }
  if (!l.hash) return std::unexpected(std::string("link without hash"));
  return l;
}

}  // namespace

// Links go before data although data has the lower field number, as the DAG-PB format prescribes.
// The CID is a hash of these bytes, so another order would give the same node another CID.
Bytes encode_dag_pb(const PbNode& node) {
  Bytes out;
  for (const auto& l : node.links) {
    Bytes lb;
    if (l.hash) put_bytes(lb, 1, l.hash->bytes());
    if (l.name) put_bytes(lb, 2, as_bytes(*l.name));
    if (l.tsize) {
      put_key(lb, 3, 0);
      put_uvarint(lb, *l.tsize);
    }
    put_bytes(out, 2, lb);
  }
  if (node.data) put_bytes(out, 1, *node.data);
  return out;
}

Result<PbNode> decode_dag_pb(ByteSpan in) {
  PbNode n;
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto f = read_field(in, pos);
    if (!f) return std::unexpected(f.error());
    if (f->number == 2 && f->wire == 2) {
      auto l = decode_link(f->bytes);
      if (!l) return std::unexpected(l.error());
      n.links.push_back(std::move(*l));
    } else if (f->number == 1 && f->wire == 2 && !n.data) {
      n.data = Bytes(f->bytes.begin(), f->bytes.end());
    } else {
      return std::unexpected(wrong("node", *f));
    }
  }
  return n;
}

// Each block size gets its own key, so sizes 5 and 7 become 20 05 20 07. decode_unixfs also takes
// the packed form.
Bytes encode_unixfs(const UnixfsData& d) {
  Bytes out;
  put_key(out, 1, 0);
  put_uvarint(out, static_cast<std::uint64_t>(d.type));
  if (d.data) put_bytes(out, 2, *d.data);
  if (d.filesize) {
    put_key(out, 3, 0);
    put_uvarint(out, *d.filesize);
  }
  for (auto s : d.blocksizes) {
    put_key(out, 4, 0);
    put_uvarint(out, s);
  }
  if (d.hash_type) {
    put_key(out, 5, 0);
    put_uvarint(out, *d.hash_type);
  }
  if (d.fanout) {
    put_key(out, 6, 0);
    put_uvarint(out, *d.fanout);
  }
  return out;
}

Result<UnixfsData> decode_unixfs(ByteSpan in) {
  UnixfsData d;
  bool have_type = false;
  std::size_t pos = 0;
  while (pos < in.size()) {
    auto f = read_field(in, pos);
    if (!f) return std::unexpected(f.error());
    if (f->number == 1 && f->wire == 0) {
      if (f->value > 5) return std::unexpected("unknown UnixFS type " + std::to_string(f->value));
      d.type = static_cast<UnixfsType>(f->value);
      have_type = true;
    } else if (f->number == 2 && f->wire == 2) {
      d.data = Bytes(f->bytes.begin(), f->bytes.end());
    } else if (f->number == 3 && f->wire == 0) {
      d.filesize = f->value;
    } else if (f->number == 4 && f->wire == 0) {
      d.blocksizes.push_back(f->value);
    } else if (f->number == 4 && f->wire == 2) {  // packed form
      std::size_t p = 0;
      while (p < f->bytes.size()) {
        auto v = pb_varint(f->bytes, p);
        if (!v) return std::unexpected(v.error());
        d.blocksizes.push_back(*v);
      }
    } else if (f->number == 5 && f->wire == 0) {
      d.hash_type = f->value;
    } else if (f->number == 6 && f->wire == 0) {
      d.fanout = f->value;
    } else if (f->number <= 6) {
      // Fields 1 to 6 get here when their wire type does not fit; numbers above 6 match no branch
      // and are skipped.
      return std::unexpected(wrong("UnixFS data", *f));
    }
  }
  if (!have_type) return std::unexpected(std::string("UnixFS data without type"));
  return d;
}

// ---------------------------------------------------------------- adder

FileAdder::FileAdder(AdderOptions opts) : opts_(opts) {
  // A chunk size of 0 would leave push no room to take input. With fewer than 2 links a node would
  // not reduce the number of entries, and finish would never come down to one root.
  if (opts_.chunk_size == 0) opts_.chunk_size = 1;
  if (opts_.max_links < 2) opts_.max_links = 2;
}

// Takes at most what fills the current chunk, so the caller repeats with the rest. With chunk size
// 4, 3 bytes pending and 10 given, it takes 1, emits the leaf and leaves 9.
FileAdder::Pushed FileAdder::push(ByteSpan input) {
  Pushed p;
  std::size_t room = opts_.chunk_size - chunk_.size();
  std::size_t take = std::min(room, input.size());
  // What this push brings, not a whole chunk: a small paste's reserve of a
  // whole chunk was an mmap and munmap each time, whose TLB flush stops
  // every thread of the process.
  if (chunk_.empty()) chunk_.reserve(take);
  chunk_.insert(chunk_.end(), input.begin(), input.begin() + take);
  p.consumed = take;
  if (chunk_.size() == opts_.chunk_size) flush_chunk(p.blocks);
  return p;
}

void FileAdder::flush_chunk(std::vector<Block>& out) {
  Bytes leaf;
  leaf.swap(chunk_);
  Cid cid = Cid::v1(kRaw, sha2_256(leaf));
  std::uint64_t n = leaf.size();
  any_leaf_ = true;
  // Copies the CID before the next line moves it into out.
  Entry e{cid, n, n};
  out.emplace_back(std::move(cid), std::move(leaf));
  add_at(0, std::move(e), out);
}

// filesize sums the file bytes below, while cumulative sums block sizes and adds this node's own:
// leaves of 100 and 50 bytes give filesize 150 and cumulative 150 + bytes.size().
Block FileAdder::make_node(const std::vector<Entry>& children, Entry& made) {
  UnixfsData ud;
  ud.type = UnixfsType::file;
  std::uint64_t filesize = 0, below = 0;
  PbNode node;
  node.links.reserve(children.size());
  for (const auto& c : children) {
    filesize += c.filesize;
    below += c.cumulative;
    ud.blocksizes.push_back(c.filesize);
    // The name is present but empty, so encode_dag_pb writes a field 2 of length 0; leaving it out
    // would change the CID.
    node.links.push_back(PbLink{c.cid, std::string(), c.cumulative});
  }
  ud.filesize = filesize;
  node.data = encode_unixfs(ud);
  Bytes bytes = encode_dag_pb(node);
  Cid cid = Cid::v1(kDagPb, sha2_256(bytes));
  made = Entry{cid, filesize, below + bytes.size()};
  return Block{std::move(cid), std::move(bytes)};
}

// A full level becomes one node a level up before it takes a new entry, so
// every node left of the rightmost path is full: the balanced layout.
void FileAdder::add_at(std::size_t level, Entry e, std::vector<Block>& out) {
  if (levels_.size() <= level) levels_.resize(level + 1);
  if (levels_[level].size() == opts_.max_links) {
    Entry up{};
    out.push_back(make_node(levels_[level], up));
    levels_[level].clear();
    add_at(level + 1, std::move(up), out);
  }
  levels_[level].push_back(std::move(e));
}

// Folds what is left from the bottom up; add_at may add a level, which the loop then visits too.
// With max_links 2 and leaves a, b and c, a node over a and b already waits on level 1, so c gets
// a node of its own and both go under the root. If push already returned the only leaf, the result
// is empty.
std::vector<Block> FileAdder::finish() {
  std::vector<Block> out;
  // An empty file still gets one leaf, of zero bytes, so there is a root.
  if (!chunk_.empty() || !any_leaf_) flush_chunk(out);
  for (std::size_t level = 0; level < levels_.size(); ++level) {
    bool top = true;
    for (std::size_t h = level + 1; h < levels_.size(); ++h)
      if (!levels_[h].empty()) top = false;
    auto& pending = levels_[level];
    if (pending.empty()) continue;
    if (top && pending.size() == 1) break;  // the root is already out
    Entry up{};
    out.push_back(make_node(pending, up));
    // Cleared before add_at, which may resize levels_ and leave pending dangling.
    pending.clear();
    add_at(level + 1, std::move(up), out);
  }
  // With chunk_ already empty, this readies the adder for another file.
  levels_.clear();
  any_leaf_ = false;
  return out;
}

}  // namespace qy::mf
