/*
 * Reads a git pack file and its version 2 index from memory and rebuilds the objects in them.
 * Pack::open loads the bytes, parse checks the fixed header, and from then on offsets count from
 * the start of data_, whose last 20 bytes are the trailer hash. entry decodes one object header,
 * inflate unpacks the zlib stream behind it, and object_at joins the two with apply_delta to turn
 * a delta chain into a whole object, kept in cache_. walk goes in file order without an index;
 * verify goes by the index and compares hashes.
 */
#include "tools/bundlor/pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"

namespace bundlor {

namespace {

// Big-endian, as pack and index files store their numbers: bytes 00 00 01 02 give 258. The caller
// must have checked that four bytes exist at that position.
std::uint32_t be32(std::string_view d, std::size_t at) {
  // Read as unsigned, since a plain char of 0x80 or more could turn negative and spoil the higher
  // bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(d.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint64_t be64(std::string_view d, std::size_t at) {
  return (std::uint64_t{be32(d, at)} << 32) | be32(d, at + 4);
}

Oid oid_from(std::string_view d, std::size_t at) {
  Oid o;
  std::memcpy(o.bytes.data(), d.data() + at, 20);
  return o;
}

// Regular files only, opened without blocking: a FIFO or a device named as a
// pack must neither hold the reader nor feed it without end.
Result<std::string> read_whole(const std::filesystem::path& path) {
  auto data = qy::fs::read_file(path, kPackFileCap);
  if (!data) return std::unexpected(Error{Error::Type::Io, "", data.error()});
  return std::move(*data);
}

std::string cap_text(std::uint64_t cap) {
  // The words "4 GiB" are fixed text, so a change of kObjectCap needs a change here too.
  return cap == kObjectCap ? std::string("4 GiB") : fmt::format("{}-byte", cap);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Oid, Kind, Error ----------------------------------------------------

std::string Oid::hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(40, '0');
  for (std::size_t i = 0; i < 20; ++i) {
    s[2 * i] = digits[bytes[i] >> 4];
    s[2 * i + 1] = digits[bytes[i] & 15];
  }
  return s;
}

std::optional<Oid> Oid::from_hex(std::string_view text) {
  // Only a full id is accepted; a shortened one is not looked up.
  if (text.size() != 40) return std::nullopt;
  Oid o;
  for (std::size_t i = 0; i < 20; ++i) {
    const char a = text[2 * i];
    const char b = text[2 * i + 1];
    const int lo = hex_digit(b);
    if (lo < 0) return std::nullopt;
    int hi = 0;
    if (a != '+') {
      hi = hex_digit(a);
      if (hi < 0) return std::nullopt;
    }
    o.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return o;
}

std::size_t OidHash::operator()(const Oid& o) const noexcept {
  // The id is a digest already: its first bytes are spread well.
  std::size_t h;
  std::memcpy(&h, o.bytes.data(), sizeof h);
  return h;
}

// The first four names are more than display text: oid_of hashes them as part of the object, so
// another spelling would change every id computed.
std::string_view name(Kind k) {
  switch (k) {
    case Kind::Commit: return "commit";
    case Kind::Tree: return "tree";
    case Kind::Blob: return "blob";
    case Kind::Tag: return "tag";
    case Kind::OfsDelta: return "ofs-delta";
    case Kind::RefDelta: return "ref-delta";
  }
  return "?";
}

Error Error::io(int errnum) { return Error{Type::Io, "", qy::text::os_error_text(errnum)}; }
Error Error::zlib(std::string text) { return Error{Type::Zlib, "", std::move(text)}; }
Error Error::corrupt(std::string what, std::string detail) {
  return Error{Type::Corrupt, std::move(what), std::move(detail)};
}

std::string Error::display() const {
  switch (type) {
    case Type::Io: return detail;
    case Type::Zlib: return "zlib: " + detail;
    case Type::Corrupt: return what + ": " + detail;
  }
  return detail;
}

// ---- Index ---------------------------------------------------------------

Result<Index> Index::open(const std::filesystem::path& path) {
  auto data = read_whole(path);
  if (!data) return std::unexpected(data.error());
  return parse(path, *data);
}

// The layout is 4 bytes of magic, 4 of version, 256 running counts of 4 bytes, then for n objects
// 20-byte ids, 4-byte checksums and 4-byte offsets, then a table of 8-byte offsets and two 20-byte
// hashes. For n = 2 the ids start at 1032, the offsets at 1080, the large table at 1088, and the
// file has at least 1128 bytes. The view is only read during the call; the index keeps copies.
Result<Index> Index::parse(std::filesystem::path path, std::string_view d) {
  // 1072 is the size of an index with no objects: 8 + 1024 + 40. Below that, the fixed fields read
  // next could lie past the end.
  if (d.size() < 1072)
    return std::unexpected(Error::corrupt("index", fmt::format("{} is too short", path.string())));
  if (d.substr(0, 4) != std::string_view("\xff\x74\x4f\x63", 4))
    return std::unexpected(Error::corrupt("index", "not a v2 index (bad magic)"));
  const std::uint32_t version = be32(d, 4);
  if (version != 2)
    return std::unexpected(Error::corrupt("index", fmt::format("version {}, only 2 is read", version)));
  // The last of the 256 running counts, at 8 + 255 * 4, is the number of objects. It is held in 64
  // bits so that 28 * n cannot overflow.
  const std::uint64_t n = be32(d, 1028);
  if (d.size() < 28 * n + 1072) return std::unexpected(Error::corrupt("index", "truncated offset table"));

  Index ix;
  ix.path_ = std::move(path);
  ix.version_ = version;
  // n is bounded by the file's length here, so these sizes are real data.
  ix.names_.reserve(n);
  ix.offsets_.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) ix.names_.push_back(oid_from(d, 1032 + 20 * i));
  const std::uint64_t large = 1032 + 28 * n;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t w = be32(d, 1032 + 24 * n + 4 * i);
    if ((w & 0x80000000u) == 0) {
      ix.offsets_.push_back(w);
      continue;
    }
    // With the top bit set, the other 31 bits are a row in the large table: 0x80000001 means row
    // 1, the 8 bytes at large + 8. Offsets of 2 GiB and more need this form.
    const std::uint64_t k = w & 0x7fffffffu;
    // The row must end before the two closing hashes, which take the last 40 bytes.
    if (large + 8 * k + 8 > d.size() - 40)
      return std::unexpected(Error::corrupt("index", "large offset past the table"));
    ix.offsets_.push_back(be64(d, large + 8 * k));
  }
  ix.by_oid_.reserve(n);
  ix.by_offset_.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // If an id or an offset occurs twice, the later row wins in the map, while names_ and offsets_
    // keep both.
    ix.by_oid_.insert_or_assign(ix.names_[i], ix.offsets_[i]);
    ix.by_offset_.insert_or_assign(ix.offsets_[i], ix.names_[i]);
  }
  return ix;
}

std::optional<Oid> Index::oid_at(std::uint64_t offset) const {
  auto it = by_offset_.find(offset);
  if (it == by_offset_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> Index::offset_of(const Oid& oid) const {
  auto it = by_oid_.find(oid);
  if (it == by_oid_.end()) return std::nullopt;
  return it->second;
}

// ---- Pack ----------------------------------------------------------------

Result<Pack> Pack::open(const std::filesystem::path& path) {
  auto data = read_whole(path);
  if (!data) return std::unexpected(data.error());
  std::filesystem::path idx = path;
  // The index is looked for beside the pack under the same name: a.pack goes with a.idx.
  idx.replace_extension("idx");
  struct stat st{};
  // Without an index the pack still opens; ids and ref-delta bases then cannot be looked up. An
  // index that exists but does not parse makes the whole open fail.
  if (::stat(idx.c_str(), &st) != 0) return parse(path, std::move(*data));
  // Checked before the index is read, as the index's faults come second.
  auto bare = parse(path, std::move(*data));
  if (!bare) return bare;
  auto index = Index::open(idx);
  if (!index) return std::unexpected(index.error());
  bare->index_ = std::move(*index);
  return bare;
}

// Takes over the bytes and checks only the header and, if given, the index. The entries are not
// looked at until entry, walk or object_at reaches them.
Result<Pack> Pack::parse(std::filesystem::path path, std::string data,
                         std::optional<std::string_view> index, std::uint64_t object_cap) {
  // 32 bytes are the 12-byte header plus the 20-byte trailer. The other methods subtract 20 from
  // the size without a check of their own, so this minimum is what keeps them from wrapping.
  if (data.size() < 32)
    return std::unexpected(Error::corrupt("pack", fmt::format("{} is too short", path.string())));
  if (std::string_view(data).substr(0, 4) != "PACK")
    return std::unexpected(Error::corrupt("pack", fmt::format("{} does not start with PACK", path.string())));
  const std::uint32_t version = be32(data, 4);
  if (version != 2 && version != 3)
    return std::unexpected(Error::corrupt("pack", fmt::format("version {}", version)));
  Pack p;
  p.version_ = version;
  // Taken as the header states it; walk is what compares it with the entries.
  p.count_ = be32(data, 8);
  p.object_cap_ = object_cap;
  if (index) {
    std::filesystem::path idx = path;
    idx.replace_extension("idx");
    auto ix = Index::parse(std::move(idx), *index);
    if (!ix) return std::unexpected(ix.error());
    p.index_ = std::move(*ix);
  }
  p.path_ = std::move(path);
  p.data_ = std::move(data);
  return p;
}

// Decodes the header at offset without unpacking its data. The first byte holds a continue bit,
// three bits of type and the low four bits of the size; each further byte adds seven higher bits.
// Bytes 0x95 0x0a mean type 1, a commit, of 5 + (10 << 4) = 165 bytes.
Result<Entry> Pack::entry(std::uint64_t offset) const {
  const std::uint64_t body_end = data_.size() - 20;
  // Both comparisons are needed: for the largest 64-bit offset, offset + 1 wraps to 0 and the
  // second alone would let it through.
  if (offset >= body_end || offset + 1 >= body_end)
    return std::unexpected(Error::corrupt("entry", fmt::format("offset {} past the pack body", offset)));
  const auto* d = reinterpret_cast<const unsigned char*>(data_.data());
  std::uint64_t pos = offset;
  // Every header byte must lie inside the body.
  auto cut = [&] {
    return Error::corrupt("entry", fmt::format("header at offset {} runs past the pack body", offset));
  };
  unsigned char b = d[pos++];
  const unsigned type = (b >> 4) & 7;
  Entry e;
  e.offset = offset;
  switch (type) {
    case 1: e.kind = Kind::Commit; break;
    case 2: e.kind = Kind::Tree; break;
    case 3: e.kind = Kind::Blob; break;
    case 4: e.kind = Kind::Tag; break;
    case 6: e.kind = Kind::OfsDelta; break;
    case 7: e.kind = Kind::RefDelta; break;
    default:
      return std::unexpected(Error::corrupt("object type", fmt::format("unknown type {}", type)));
  }
  std::uint64_t size = b & 15;
  unsigned shift = 4;
  bool overflow = false;
  while (b & 0x80) {
    if (pos >= body_end) return std::unexpected(cut());
    b = d[pos++];
    const std::uint64_t bits = b & 0x7f;
    // The first test must come before the second, as a shift outside 0 to 63 is undefined. Bits
    // that no longer fit set overflow, while further zero bytes do no harm.
    if (shift >= 64 || (bits >> (64 - shift)) != 0) {
      if (bits != 0) overflow = true;
    } else {
      size |= bits << shift;
    }
    shift += 7;
  }
  // Stands in for a size that does not fit 64 bits, so that the cap check below turns it down.
  if (overflow) size = std::numeric_limits<std::uint64_t>::max();
  if (size > object_cap_)
    return std::unexpected(
        Error::corrupt("entry", fmt::format("object of {} bytes is over the {} cap", size, cap_text(object_cap_))));
  // For a delta this is the length of its instructions, not of the object they produce.
  e.size = size;
  if (e.kind == Kind::OfsDelta) {
    if (pos >= body_end) return std::unexpected(cut());
    b = d[pos++];
    // The distance is stored highest bits first, and each continuation adds one before shifting,
    // so no distance has two spellings. Bytes 0x81 0x00 give (1 + 1) << 7 = 256.
    std::uint64_t dist = b & 0x7f;
    while (b & 0x80) {
      if (pos >= body_end) return std::unexpected(cut());
      b = d[pos++];
      // A distance past any offset is as wrong as one past 64 bits.
      if (dist > (std::numeric_limits<std::uint64_t>::max() >> 7) - 1)
        dist = std::numeric_limits<std::uint64_t>::max();
      else
        dist = ((dist + 1) << 7) | (b & 0x7f);
    }
    // A distance larger than offset wraps round to a number above it. Nothing is reported here;
    // object_at refuses such a base because it does not lie before the delta.
    e.base_offset = offset - dist;
  } else if (e.kind == Kind::RefDelta) {
    // pos never exceeds body_end at this point, since each header byte was checked before it was
    // read, so the subtraction cannot wrap.
    if (body_end - pos < 20) return std::unexpected(cut());
    e.base_oid = oid_from(data_, pos);
    pos += 20;
  }
  e.data_start = pos;
  return e;
}

// Unpacks one zlib stream that must give exactly size bytes, and tells how many packed bytes it
// used. The pack stores no packed length, so that count is the way to find the next entry.
Result<Inflated> Pack::inflate(std::string_view pack, std::uint64_t start, std::uint64_t size) {
  if (pack.size() < 20 || start > pack.size() - 20)
    return std::unexpected(Error::zlib("ran out of pack before the stream ended"));
  // Stops before the trailer, whose hash bytes must not be taken for stream data.
  const std::string_view input = pack.substr(start, pack.size() - 20 - start);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(Error::zlib("could not start the inflater"));
  // Frees zlib's state on every way out of the loop, the error returns included.
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } ender{&zs};

  // The output grows as data arrives, never past size + 1: a damaged header
  // cannot make us set aside memory the stream does not fill.
  const std::uint64_t area = size + 1;
  std::string out;
  std::uint64_t produced = 0;
  std::uint64_t consumed = 0;
  for (;;) {
    if (produced == out.size() && out.size() < area) {
      // The first step takes up to 1 MiB at once (most objects fit, in one
      // allocation of their size), later ones double.
      const std::uint64_t want = std::min<std::uint64_t>(area, std::max<std::uint64_t>(out.size() * 2, 1u << 20));
      out.resize(want);
    }
    const std::uint64_t in_left = input.size() - consumed;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
    // zlib counts in uInt, which can be narrower than these lengths, so each call gets at most 1
    // GiB and the loop goes on from there.
    zs.avail_in = static_cast<uInt>(std::min<std::uint64_t>(in_left, 1u << 30));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min<std::uint64_t>(out.size() - produced, 1u << 30));
    const uInt in_before = zs.avail_in;
    const uInt out_before = zs.avail_out;
    const int rc = ::inflate(&zs, Z_NO_FLUSH);
    consumed += in_before - zs.avail_in;
    produced += out_before - zs.avail_out;
    if (rc == Z_NEED_DICT)
      return std::unexpected(Error::zlib("deflate decompression error: requires a dictionary"));
    if (rc == Z_DATA_ERROR) return std::unexpected(Error::zlib("deflate decompression error"));
    if (rc == Z_MEM_ERROR) return std::unexpected(Error::zlib("out of memory"));
    if (rc == Z_STREAM_ERROR) return std::unexpected(Error::zlib("stream error"));
    if (rc == Z_STREAM_END) {
      // A stream that ends early is refused as well as one that is a byte too long.
      if (produced != size)
        return std::unexpected(
            Error::zlib(fmt::format("stream inflated to {} bytes, header says {}", produced, size)));
      out.resize(size);
      return Inflated{std::move(out), consumed};
    }
    if (consumed == input.size())
      return std::unexpected(Error::zlib("ran out of pack before the stream ended"));
    // The one spare byte in the buffer makes this visible: for size 100, a 101st byte proves the
    // stream too long without unpacking the rest of it.
    if (produced > size) return std::unexpected(Error::zlib("stream longer than the size in the header"));
  }
}

// Gives the finished object at offset. The first loop follows bases down to a whole or cached
// object and stacks the deltas met on the way; the second applies them in reverse. If A is a delta
// on B and B one on C, the chain is A, B: B is built from C first, then A from B. Each result goes
// into cache_, though the method is const, so objects sharing a base do not rebuild it.
Result<ObjectRef> Pack::object_at(std::uint64_t offset) const {
  if (auto hit = cache_.find(offset); hit != cache_.end()) return hit->second;

  // Resolved with an explicit stack, not recursion: a long or looping
  // chain in a damaged pack ends in an error, not a stack overflow.
  struct Pending {
    std::uint64_t offset;
    std::string delta;
  };
  std::vector<Pending> chain;
  std::unordered_set<std::uint64_t> in_progress;
  std::uint64_t cur = offset;
  ObjectRef base;
  for (;;) {
    // Any link may be cached already, which cuts the rest of the chain short.
    if (auto hit = cache_.find(cur); hit != cache_.end()) {
      base = hit->second;
      break;
    }
    // An offset base always lies earlier in the file, but a base named by id may lie later, and so
    // a chain can come back to where it was.
    if (in_progress.contains(cur))
      return std::unexpected(Error::corrupt("delta", fmt::format("chain loops back to offset {}", cur)));
    auto e = entry(cur);
    if (!e) return std::unexpected(e.error());
    auto body = inflate(e->data_start, e->size);
    if (!body) return std::unexpected(body.error());
    if (!is_delta(e->kind)) {
      auto obj = std::make_shared<const Object>(Object{e->kind, std::move(body->content)});
      cache_.insert_or_assign(cur, obj);
      base = std::move(obj);
      break;
    }
    std::uint64_t next;
    if (e->kind == Kind::OfsDelta) {
      next = *e->base_offset;
      // A base lies inside the body and before its delta.
      if (next < 12 || next >= cur)
        return std::unexpected(Error::corrupt("entry", fmt::format("offset {} past the pack body", next)));
    } else {
      std::optional<std::uint64_t> at;
      // The base is found through the index alone, so without one every ref-delta ends in the
      // error below, as does a base kept outside this pack.
      if (index_) at = index_->offset_of(*e->base_oid);
      if (!at)
        return std::unexpected(
            Error::corrupt("delta", fmt::format("base {} is not in this pack", e->base_oid->hex())));
      next = *at;
    }
    // kChainLimit deltas are still accepted; the next one is refused. This also bounds how many
    // unpacked deltas are held at once.
    if (chain.size() == kChainLimit)
      return std::unexpected(Error::corrupt("delta", fmt::format("chain longer than {}", kChainLimit)));
    in_progress.insert(cur);
    chain.push_back(Pending{cur, std::move(body->content)});
    cur = next;
  }
  while (!chain.empty()) {
    Pending p = std::move(chain.back());
    chain.pop_back();
    auto content = apply_delta(base->content, p.delta, object_cap_);
    if (!content) return std::unexpected(content.error());
    // The kind comes from the base, as a delta entry does not say what it makes: a chain that ends
    // in a tree yields trees all the way up.
    auto obj = std::make_shared<const Object>(Object{base->kind, std::move(*content)});
    cache_.insert_or_assign(p.offset, obj);
    base = std::move(obj);
  }
  return base;
}

// Computes git's object id, the SHA-1 of kind, length and content. For a blob "hello" the hashed
// bytes are "blob 5", a zero byte and "hello".
Oid Pack::oid_of(Kind kind, std::string_view content) {
  const std::string head = fmt::format("{} {}", name(kind), content.size());
  qy::crypto::Sha1 h;
  h.update(std::string_view(head.data(), head.size() + 1));  // with the terminating zero byte
  h.update(content);
  const auto digest = h.finish();
  Oid o;
  std::copy_n(digest.begin(), 20, o.bytes.begin());
  return o;
}

// Compares the last 20 bytes with the SHA-1 of everything before them. This covers the packed
// bytes only and says nothing about single object ids.
bool Pack::trailer_ok() const {
  const std::string_view d(data_);
  const auto digest = qy::crypto::sha1(d.substr(0, d.size() - 20));
  return std::equal(digest.begin(), digest.end(),
                    reinterpret_cast<const std::uint8_t*>(d.data() + d.size() - 20));
}

Result<std::vector<Entry>> Pack::walk() const {
  // Grown entry by entry: the header's count is not trusted for a size.
  std::vector<Entry> out;
  // The first entry follows the 12-byte header of magic, version and count.
  std::uint64_t pos = 12;
  for (std::uint32_t i = 0; i < count_; ++i) {
    auto e = entry(pos);
    if (!e) return std::unexpected(e.error());
    // The content is thrown away; unpacking is needed to learn where this stream ends and the next
    // entry starts. Deltas are not applied, so a missing base goes unnoticed here.
    auto body = inflate(e->data_start, e->size);
    if (!body) return std::unexpected(body.error());
    pos = e->data_start + body->used;
    out.push_back(std::move(*e));
  }
  const std::uint64_t trailer = data_.size() - 20;
  // Bytes left over mean that the header's count is too small or that something else sits before
  // the trailer.
  if (pos != trailer)
    return std::unexpected(Error::corrupt(
        "walk", fmt::format("{} objects end at {}, trailer begins at {}", count_, pos, trailer)));
  return out;
}

// Rebuilds each indexed object and compares its hash with the id listed for it. One bad object
// does not stop the run: it is noted in failures or mismatches, and hashed counts only those that
// agree.
Report Pack::verify() const {
  Report r;
  r.trailer = trailer_ok();
  // With a bad trailer or no index no object is tried, so hashed stays 0 and both lists stay
  // empty. A caller must look at trailer and hashed too, not just at the lists.
  if (!r.trailer || !index_) return r;
  const auto& names = index_->names();
  const auto& offsets = index_->offsets();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto obj = object_at(offsets[i]);
    if (!obj) {
      r.failures.emplace_back(names[i], obj.error().display());
      continue;
    }
    const Oid got = oid_of((*obj)->kind, (*obj)->content);
    if (got == names[i]) {
      ++r.hashed;
      r.bytes += (*obj)->content.size();
    } else {
      r.mismatches.emplace_back(names[i], got);
    }
  }
  return r;
}

// ---- delta ---------------------------------------------------------------

Result<std::string> apply_delta(std::string_view base, std::string_view delta, std::uint64_t result_cap) {
  // The delta begins with the base's size and the result's size, followed by copy and insert
  // instructions; pos is shared by the size reader and both passes.
  std::size_t pos = 0;
  // Lowest seven bits first, with the top bit meaning that more follows: 0x90 0x02 is 16 + (2 <<
  // 7) = 272.
  auto varint = [&]() -> Result<std::uint64_t> {
    std::uint64_t v = 0;
    unsigned shift = 0;
    for (;;) {
      if (pos >= delta.size()) return std::unexpected(Error::corrupt("varint", "ran off the end"));
      const unsigned char b = static_cast<unsigned char>(delta[pos++]);
      if (shift < 64) v |= std::uint64_t{b & 0x7fu} << shift;
      shift += 7;
      if (!(b & 0x80)) return v;
    }
  };
  auto base_size = varint();
  if (!base_size) return std::unexpected(base_size.error());
  // A difference here means the delta was made for some other base, so its copy positions would
  // pick the wrong bytes.
  if (*base_size != base.size())
    return std::unexpected(
        Error::corrupt("delta", fmt::format("base is {} bytes, delta expects {}", base.size(), *base_size)));
  auto result_size = varint();
  if (!result_size) return std::unexpected(result_size.error());
  if (*result_size > result_cap)
    return std::unexpected(Error::corrupt(
        "delta", fmt::format("result of {} bytes is over the {} cap", *result_size, cap_text(result_cap))));

  // Two passes over the instructions: the first checks them and counts the
  // bytes they make, the second copies. Memory is taken only for a result
  // whose length the instructions themselves reach, and exactly once.
  const std::size_t ops_start = pos;
  std::string out;
  for (int pass = 0; pass < 2; ++pass) {
    std::uint64_t produced = 0;
    pos = ops_start;
    while (pos < delta.size()) {
      const unsigned char op = static_cast<unsigned char>(delta[pos++]);
      // The low four bits tell which offset bytes follow, the next three which length bytes; those
      // left out are zero. The op 0x91 with bytes 0x10 0x20 copies 32 bytes from position 16 of
      // the base.
      if (op & 0x80) {
        std::uint64_t off = 0, len = 0;
        for (unsigned bit = 0; bit < 4; ++bit) {
          if (!(op & (1u << bit))) continue;
          if (pos >= delta.size())
            return std::unexpected(Error::corrupt("delta", "copy instruction past the end of the delta"));
          off |= std::uint64_t{static_cast<unsigned char>(delta[pos++])} << (8 * bit);
        }
        for (unsigned bit = 0; bit < 3; ++bit) {
          if (!(op & (0x10u << bit))) continue;
          if (pos >= delta.size())
            return std::unexpected(Error::corrupt("delta", "copy instruction past the end of the delta"));
          len |= std::uint64_t{static_cast<unsigned char>(delta[pos++])} << (8 * bit);
        }
        // The format writes a copy of 65536 bytes as length 0, so a copy is never empty.
        if (len == 0) len = 0x10000;
        // off has at most 32 bits and len at most 24, so the 64-bit sum cannot overflow.
        if (off + len > base.size()) return std::unexpected(Error::corrupt("delta", "copy past the end of the base"));
        if (pass == 1) out.append(base.substr(off, len));
        produced += len;
      } else if (op == 0) {
        return std::unexpected(Error::corrupt("delta", "opcode 0 is reserved"));
      } else {
        // The op itself, 1 to 127, is the number of literal bytes that follow it in the delta.
        if (delta.size() - pos < op)
          return std::unexpected(Error::corrupt("delta", "insert past the end of the delta"));
        if (pass == 1) out.append(delta.substr(pos, op));
        produced += op;
        pos += op;
      }
    }
    // Checked at the end of the first pass, before memory is reserved. As the header's size is
    // within result_cap, this holds the real result to the cap too.
    if (produced != *result_size)
      return std::unexpected(
          Error::corrupt("delta", fmt::format("produced {} bytes, header says {}", produced, *result_size)));
    if (pass == 0) out.reserve(produced);  // counted from the instructions, equal to the header's size
  }
  return out;
}

}  // namespace bundlor
