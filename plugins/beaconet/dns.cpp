/*
 * Converts between Message values and DNS packet bytes. Encoding appends the header, questions and
 * records to one string in wire order; decoding walks the packet with a Reader that carries the
 * current offset. Names are written in full, without compression, but compressed ones are accepted
 * when read. Limits on labels, names and packet size hold in both directions, and a violation
 * comes back as an error text in place of a partial result.
 */
#include "plugins/beaconet/dns.hpp"

namespace beaconet::dns {
namespace {

// High byte first, as DNS requires: 0x1234 is written as 12 34.
void put16(std::string& o, std::uint16_t v) {
  o.push_back(static_cast<char>(v >> 8));
  o.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& o, std::uint32_t v) {
  put16(o, static_cast<std::uint16_t>(v >> 16));
  put16(o, static_cast<std::uint16_t>(v & 0xffff));
}

// The total starts at 1 for the closing zero byte, and each label costs its length plus one:
// _http, _tcp, local takes 1 + 6 + 5 + 6 = 18 bytes. On an error the bytes already appended stay
// in o, so the caller must discard it.
std::expected<void, std::string> put_name(std::string& o, const Name& n) {
  std::size_t total = 1;
  for (const std::string& l : n) {
    // An empty label would read as the end of the name, and a length above 63 would set the bits
    // that mark a compression pointer.
    if (l.empty() || l.size() > kMaxLabel) return std::unexpected("label \"" + l + "\" is empty or over 63 bytes");
    total += l.size() + 1;
    o.push_back(static_cast<char>(l.size()));
    o += l;
  }
  if (total > kMaxName) return std::unexpected("name " + text(n) + " is over 255 bytes");
  o.push_back('\0');
  return {};
}

std::expected<void, std::string> put_record(std::string& o, const Record& r) {
  if (auto p = put_name(o, r.name); !p) return p;
  put16(o, r.type);
  put16(o, r.cls);
  put32(o, r.ttl);
  // Built apart from o because the length has to be written before the data.
  std::string rd;
  switch (r.type) {
    case kA: rd.assign(reinterpret_cast<const char*>(r.a.data()), 4); break;
    case kPtr:
      if (auto p = put_name(rd, r.target); !p) return p;
      break;
    case kSrv:
      put16(rd, r.priority);
      put16(rd, r.weight);
      put16(rd, r.port);
      if (auto p = put_name(rd, r.target); !p) return p;
      break;
    case kTxt:
      for (const std::string& s : r.txt) {
        if (s.size() > 255) return std::unexpected("a TXT string is over 255 bytes");
        rd.push_back(static_cast<char>(s.size()));
        rd += s;
      }
      if (r.txt.empty()) rd.push_back('\0');  // an empty TXT holds one empty string
      break;
    default: rd = r.raw;
  }
  if (rd.size() > 0xffff) return std::unexpected("RDATA is over 65535 bytes");
  put16(o, static_cast<std::uint16_t>(rd.size()));
  o += rd;
  return {};
}

// p must start at the packet's first byte, since compression pointers are offsets from there. The
// default position skips the 12-byte header.
struct Reader {
  std::string_view p;
  std::size_t pos = 12;
  std::expected<std::uint16_t, std::string> u16() {
    // A failed read leaves pos where it was.
    if (pos + 2 > p.size()) return std::unexpected("truncated");
    std::uint16_t v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(p[pos]) << 8) | static_cast<std::uint8_t>(p[pos + 1]));
    pos += 2;
    return v;
  }
  std::expected<std::uint32_t, std::string> u32() {
    auto hi = u16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u16();
    if (!lo) return std::unexpected(lo.error());
    return (std::uint32_t{*hi} << 16) | *lo;
  }
  // A name at `at`; `at` moves past its in-place part.
  std::expected<Name, std::string> name(std::size_t& at) const {
    Name n;
    // floor is the offset that the next pointer must stay below; it begins at the name's own
    // start.
    std::size_t total = 1, cur = at, floor = at;
    int jumps = 0;
    bool jumped = false;
    for (;;) {
      if (cur >= p.size()) return std::unexpected("name runs past the packet");
      std::uint8_t len = static_cast<std::uint8_t>(p[cur]);
      // Both top bits set mark a pointer whose other 14 bits are an offset: C1 05 gives (1 << 8) |
      // 5 = 261.
      if ((len & 0xc0) == 0xc0) {
        if (cur + 1 >= p.size()) return std::unexpected("name runs past the packet");
        std::size_t target = (std::size_t{len & 0x3fu} << 8) | static_cast<std::uint8_t>(p[cur + 1]);
        // Each jump lowers floor to its target, so targets strictly decrease and a name cannot
        // loop through itself.
        if (target >= floor) return std::unexpected("compression pointer does not point backwards");
        if (++jumps > kMaxJumps) return std::unexpected("too many compression pointers");
        // Only the first jump sets the caller's offset, because the in-place part ends with that
        // pointer. With a three-byte label at 40 and a pointer at 44, at becomes 46.
        if (!jumped) at = cur + 2;
        jumped = true;
        cur = floor = target;
        continue;
      }
      if (len & 0xc0) return std::unexpected("unknown label type");
      if (len == 0) {
        if (!jumped) at = cur + 1;
        return n;
      }
      if (len > kMaxLabel) return std::unexpected("label over 63 bytes");
      if (cur + 1 + len > p.size()) return std::unexpected("label runs past the packet");
      total += len + 1u;
      if (total > kMaxName) return std::unexpected("name over 255 bytes");
      n.emplace_back(p.substr(cur + 1, len));
      cur += 1 + len;
    }
  }
  std::expected<Record, std::string> record() {
    Record r;
    auto nm = name(pos);
    if (!nm) return std::unexpected(nm.error());
    r.name = std::move(*nm);
    // Declarators in one statement are evaluated left to right, so the type is read before the
    // class.
    auto t = u16(), c = u16();
    if (!t || !c) return std::unexpected("truncated record");
    auto ttl = u32();
    auto len = u16();
    if (!ttl || !len) return std::unexpected("truncated record");
    r.type = *t;
    r.cls = *c;
    r.ttl = *ttl;
    if (pos + *len > p.size()) return std::unexpected("RDATA runs past the packet");
    // RDATA must be used up exactly to end, though a name in it may point back to earlier parts of
    // the packet.
    const std::size_t start = pos, end = pos + *len;
    switch (r.type) {
      case kA:
        if (*len != 4) return std::unexpected("A RDATA is not 4 bytes");
        for (int i = 0; i < 4; ++i) r.a[i] = static_cast<std::uint8_t>(p[start + i]);
        break;
      case kPtr: {
        std::size_t at = start;
        auto tn = name(at);
        if (!tn) return std::unexpected(tn.error());
        // Catches both leftover bytes and a name that runs into the next record.
        if (at != end) return std::unexpected("PTR RDATA length does not match its name");
        r.target = std::move(*tn);
        break;
      }
      case kSrv: {
        // Six bytes of fixed fields plus at least one for the name, so the three reads below
        // cannot fail and are not checked.
        if (*len < 7) return std::unexpected("SRV RDATA too short");
        // Cut at the end only, so that offsets still count from the start of the packet.
        Reader sub{p.substr(0, end), start};
        r.priority = *sub.u16();
        r.weight = *sub.u16();
        r.port = *sub.u16();
        std::size_t at = sub.pos;
        auto tn = name(at);
        if (!tn) return std::unexpected(tn.error());
        if (at != end) return std::unexpected("SRV RDATA length does not match its name");
        r.target = std::move(*tn);
        break;
      }
      case kTxt: {
        std::size_t at = start;
        // Zero-length RDATA yields no strings, while a single zero byte yields one empty string.
        // An empty list that was encoded therefore comes back as one empty string.
        while (at < end) {
          std::size_t l = static_cast<std::uint8_t>(p[at]);
          if (at + 1 + l > end) return std::unexpected("TXT string runs past its RDATA");
          r.txt.emplace_back(p.substr(at + 1, l));
          at += 1 + l;
        }
        break;
      }
      default: r.raw = std::string(p.substr(start, *len));
    }
    // The cases above read through their own offsets, so pos is moved past the RDATA here.
    pos = end;
    return r;
  }
};

}  // namespace

// Folds ASCII letters only; other bytes, UTF-8 included, pass unchanged whatever the locale.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

// Each label gets a trailing dot, and dots inside a label are not escaped, so split() may not
// restore the same labels.
std::string text(const Name& n) {
  std::string o;
  for (const std::string& l : n) o += l + ".";
  return o.empty() ? "." : o;
}

// One trailing dot is dropped, so "a.local." and "a.local" give the same two labels, and "" or "."
// gives none. "a..b" keeps an empty middle label, which put_name refuses.
Name split(std::string_view d) {
  Name n;
  if (d.ends_with('.')) d.remove_suffix(1);
  while (!d.empty()) {
    std::size_t dot = d.find('.');
    n.emplace_back(d.substr(0, dot));
    if (dot == std::string_view::npos) break;
    d.remove_prefix(dot + 1);
  }
  return n;
}

bool same(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::expected<std::string, std::string> encode(const Message& m) {
  std::string o;
  put16(o, m.id);
  put16(o, m.flags);
  // The narrowing cannot yield a wrong packet: a question takes at least 5 bytes and a record 11,
  // so a count above 65535 breaks the size limit below.
  put16(o, static_cast<std::uint16_t>(m.questions.size()));
  put16(o, static_cast<std::uint16_t>(m.answers.size()));
  put16(o, static_cast<std::uint16_t>(m.authority.size()));
  put16(o, static_cast<std::uint16_t>(m.additional.size()));
  for (const Question& q : m.questions) {
    if (auto p = put_name(o, q.name); !p) return std::unexpected(p.error());
    put16(o, q.type);
    put16(o, q.cls);
  }
  for (const auto* section : {&m.answers, &m.authority, &m.additional})
    for (const Record& r : *section)
      if (auto p = put_record(o, r); !p) return std::unexpected(p.error());
  if (o.size() > kMaxPacket) return std::unexpected("packet is over 9000 bytes");
  return o;
}

std::expected<Message, std::string> decode(std::string_view packet) {
  if (packet.size() > kMaxPacket) return std::unexpected("packet is over 9000 bytes");
  // Lets the six header reads go unchecked and keeps the subtraction of 12 below from wrapping.
  if (packet.size() < 12) return std::unexpected("packet is shorter than a DNS header");
  Reader r{packet, 0};
  Message m;
  m.id = *r.u16();
  m.flags = *r.u16();
  // The products give the smallest size the counts could need, before anything is stored: two
  // answers need 22 bytes, so 20 after the header are refused.
  std::size_t qd = *r.u16(), an = *r.u16(), ns = *r.u16(), ar = *r.u16();
  // The least a question (root name, type, class) and a record (root name,
  // type, class, TTL, RDATA length) can take.
  if (qd * 5 + (an + ns + ar) * 11 > packet.size() - 12)
    return std::unexpected("record counts do not fit in the packet");
  for (std::size_t i = 0; i < qd; ++i) {
    Question q;
    auto n = r.name(r.pos);
    if (!n) return std::unexpected(n.error());
    q.name = std::move(*n);
    auto t = r.u16(), c = r.u16();
    if (!t || !c) return std::unexpected("truncated question");
    q.type = *t;
    q.cls = *c;
    m.questions.push_back(std::move(q));
  }
  // Sections follow one another without markers, so this order and the counts alone decide where a
  // record belongs.
  for (auto [count, section] : {std::pair{an, &m.answers}, std::pair{ns, &m.authority}, std::pair{ar, &m.additional}})
    for (std::size_t i = 0; i < count; ++i) {
      auto rec = r.record();
      if (!rec) return std::unexpected(rec.error());
      section->push_back(std::move(*rec));
    }
  // Bytes after the last counted record are ignored.
  return m;
}

}  // namespace beaconet::dns
