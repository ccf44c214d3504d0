// The pad's triple store: terms kept once each, triples in the order they
// came without repeats; N-Triples, RDFa and CBOR in and out; split into
// CBOR chunks with a manifest and joined back; a FRACTRAN program kept as
// triples and run over big integers.
//
// CBOR layout: an array of triples, each an array of three text strings
// holding the terms in N-Triples form ("<iri>", "_:b", "\"text\"@en").
#include <algorithm>

#include "server/reading/pad/bignum.hpp"
#include "server/reading/pad/codec.hpp"
#include "server/reading/pad/json.hpp"
#include "server/reading/pad/pad.hpp"
#include "server/reading/pad/terms.hpp"

namespace vunst {

namespace {

// Turns terms into numbered entries and triples into three such numbers, each found again through
// a hash index, so a repeat costs one lookup. Text and CBOR imports are parsed whole into a
// temporary list and enter the store through Impl::add after the last check, so a failed import
// changes nothing. Exports walk the triples in stored order and look the terms up by number. A
// FRACTRAN program is held twice: as triples for export and as plain fractions with a start state
// for running. It must be loaded before it can be run or stepped.
constexpr size_t kMaxStateDigits = 20000;
// Tested after each step of a run, before the new state is turned into decimal, so the cost of one
// conversion stays bounded.
constexpr size_t kMaxStateBits = 65536;
constexpr i32 kMaxSteps = 1000000;
constexpr Str kProgram("fractran:program");
constexpr Str kStatePredicate("fractran:state");

u64 fnv(Str s, u64 h = 1469598103934665603ull) {
  for (size_t i = 0; i < s.n; ++i) h = (h ^ s[i]) * 1099511628211ull;
  return h;
}

// The kind goes into the starting value and a different constant is mixed in before the language
// and the datatype. The same text held as an IRI, a literal or a language tag therefore starts
// from or passes through different states. Equal hashes prove nothing; Term::same decides.
u64 term_hash(const Term& t) {
  u64 h = fnv(t.value.view(), 1469598103934665603ull ^ static_cast<u64>(t.kind));
  h = fnv(t.lang.view(), h ^ 0x40);
  return fnv(t.datatype.view(), h ^ 0x5e);
}

// Open addressing from a 64-bit hash to an index; the caller checks equality.
class Index {
 public:
  void clear() {
    slots_.clear();
    used_ = 0;
  }
  // Calls same(i) for each candidate of hash h; answers the match or -1.
  template <class F>
  i64 find(u64 h, F same) const {
    // An empty table has no mask to probe with, so this test must come first.
    if (slots_.empty()) return -1;
    size_t mask = slots_.size() - 1;
    // Linear probing. The walk ends because insert keeps at least half the slots empty, and an
    // empty slot proves that the entry is absent. That proof holds because single entries are
    // never taken out; the table is cleared and rebuilt instead.
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      const Slot& s = slots_[at];
      if (s.index < 0) return -1;
      if (s.hash == h && same(static_cast<size_t>(s.index))) return s.index;
    }
  }
  // Makes no check for duplicates; callers run find first. The table doubles before it would pass
  // half full: 64 slots take 32 entries, and the 33rd gives 66 > 64 and grows it to 128.
  void insert(u64 h, size_t index) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place(h, static_cast<i64>(index));
    ++used_;
  }

 private:
  struct Slot {
    u64 hash = 0;
    i64 index = -1;
  };
  // Needs a free slot and a size that is a power of two, because the mask replaces a division. It
  // leaves used_ alone, so grow can reuse it to move entries that are already counted.
  void place(u64 h, i64 index) {
    size_t mask = slots_.size() - 1;
    size_t at = h & mask;
    while (slots_[at].index >= 0) at = (at + 1) & mask;
    slots_[at] = Slot{h, index};
  }
  // Every entry is placed anew because the mask, and with it the home slot, changes with the size.
  // The fill loop counts from zero, so it relies on slots_ being empty after the move.
  void grow() {
    Vec<Slot> old = std::move(slots_);
    size_t cap = old.size() ? old.size() * 2 : 64;
    for (size_t i = 0; i < cap; ++i) slots_.push(Slot());
    for (const Slot& s : old)
      if (s.index >= 0) place(s.hash, s.index);
  }
  Vec<Slot> slots_;
  size_t used_ = 0;
};

// Positions in Impl::terms. Since equal terms share one number, two triples are equal exactly when
// their three numbers are.
struct Triple {
  u32 s, p, o;
};

// Each position is scaled differently, so swapping subject and object normally gives another hash.
u64 triple_hash(const Triple& t) { return (u64(t.s) * 0x9E3779B97F4A7C15ull) ^ (u64(t.p) << 21) ^ (u64(t.o) * 0xC2B2AE3D27D4EB4Full); }

struct Fraction {
  u32 num, den;
};

// CBOR heads, shortest form.
void cbor_head(Buf& out, u8 major, u64 v) {
  u8 m = static_cast<u8>(major << 5);
  if (v < 24) return out.push(static_cast<u8>(m | v));
  if (v <= 0xFF) return out.push(m | 24), out.push(static_cast<u8>(v));
  if (v <= 0xFFFF) return out.push(m | 25), out.u16be(static_cast<u32>(v));
  if (v <= 0xFFFFFFFFull) {
    out.push(m | 26);
    for (int s = 24; s >= 0; s -= 8) out.push(static_cast<u8>(v >> s));
    return;
  }
  out.push(m | 27);
  for (int s = 56; s >= 0; s -= 8) out.push(static_cast<u8>(v >> s));
}

// A cursor over the input. After a failure pos stays wherever reading stopped, which is the byte
// number the message reports, and the reader is not used further.
struct CborReader {
  Str in;
  size_t pos = 0;
  Buf* message;

  // Replaces whatever the message held and returns false, so a caller can write "return
  // fail(...)".
  bool fail(Str what) {
    message->clear();
    message->append(Str("CBOR at byte "));
    message->decimal(pos);
    message->append(Str(": "));
    message->append(what);
    return false;
  }
  // Reads a head, skipping tags; false at the end or on an indefinite length.
  bool head(u8& major, u64& v) {
    for (;;) {
      if (pos >= in.n) return fail("unexpected end");
      u8 b = in[pos++];
      major = b >> 5;
      u8 info = b & 31;
      if (info < 24) {
        v = info;
      } else if (info <= 27) {
        // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 following bytes, hence the shift.
        size_t len = size_t(1) << (info - 24);
        if (pos + len > in.n) return fail("unexpected end");
        v = 0;
        for (size_t i = 0; i < len; ++i) v = v << 8 | in[pos + i];
        pos += len;
      } else {
        return fail(info == 31 ? Str("indefinite lengths are not read") : Str("bad head"));
      }
      // Major type 6 is a tag. Its number is dropped and the loop reads the next head, so nested
      // tags are skipped too.
      if (major != 6) return true;  // a tag: read what it tags
    }
  }
  bool text(Buf& out) {
    u8 major;
    u64 len;
    if (!head(major, len)) return false;
    if (major != 3) return fail("expected a text string");
    // Compares with the bytes left instead of adding to pos, since a 64-bit length from the input
    // could wrap the sum.
    if (len > in.n - pos) return fail("string runs past the end");
    Str s = in.sub(pos, static_cast<size_t>(len));
    if (!valid_utf8(s)) return fail("text is not UTF-8");
    out.append(s);
    pos += static_cast<size_t>(len);
    return true;
  }
};

}  // namespace

// Triples hold term positions and both indexes hold vector positions, so these four fields must
// change together. Terms are appended and never removed one by one, which keeps the numbers in
// existing triples valid. program and start are what runs use; the triples that describe them are
// not read back.
struct TripleStore::Impl {
  Vec<Term> terms;
  Index term_index;
  Vec<Triple> triples;
  Index triple_index;
  Vec<Fraction> program;
  BigNum start;
  bool loaded = false;

  // Gives the number of an equal stored term, or appends this one. The hash is taken before the
  // move because the term is empty of use afterwards.
  u32 intern(Term t) {
    u64 h = term_hash(t);
    i64 at = term_index.find(h, [&](size_t i) { return terms[i].same(t); });
    if (at >= 0) return static_cast<u32>(at);
    terms.push(std::move(t));
    term_index.insert(h, terms.size() - 1);
    return static_cast<u32>(terms.size() - 1);
  }
  // Adds the triple unless it is there; answers whether it was new.
  bool add(Term s, Term p, Term o) {
    // Braces evaluate left to right, so in an empty store the triple a, b, a becomes {0, 1, 0}. A
    // repeated triple adds no terms, as all three must already be there.
    Triple t{intern(std::move(s)), intern(std::move(p)), intern(std::move(o))};
    u64 h = triple_hash(t);
    i64 at = triple_index.find(h, [&](size_t i) {
      const Triple& x = triples[i];
      return x.s == t.s && x.p == t.p && x.o == t.o;
    });
    if (at >= 0) return false;
    triples.push(t);
    triple_index.insert(h, triples.size() - 1);
    return true;
  }
  // Needed after triples are removed, because the later ones move down and the positions in the
  // index no longer fit.
  void reindex() {
    triple_index.clear();
    for (size_t i = 0; i < triples.size(); ++i) triple_index.insert(triple_hash(triples[i]), i);
  }
  // start keeps its old number, but with loaded false neither run nor step will read it.
  void clear() {
    terms.clear();
    term_index.clear();
    triples.clear();
    triple_index.clear();
    program.clear();
    loaded = false;
  }
  void line(Buf& out, const Triple& t) const {
    append_ntriples_term(out, terms[t.s]);
    out.push(' ');
    append_ntriples_term(out, terms[t.p]);
    out.push(' ');
    append_ntriples_term(out, terms[t.o]);
    out.append(Str(" ."));
  }
  // Writes a complete array for a slice of the triples, so each slice can be read alone. The head
  // promises count items, so from + count must not pass the end of triples.
  void cbor(Buf& out, size_t from, size_t count) const {
    cbor_head(out, 4, count);
    Buf term;
    for (size_t i = from; i < from + count; ++i) {
      cbor_head(out, 4, 3);
      for (u32 id : {triples[i].s, triples[i].p, triples[i].o}) {
        term.clear();
        append_ntriples_term(term, terms[id]);
        cbor_head(out, 3, term.size());
        out.append(term);
      }
    }
  }
};

namespace {

struct Parsed {
  Term s, p, o;
};

// A term read from CBOR text: N-Triples form, else the page's plain rule.
bool cbor_term(Str text, bool iri_ok, Term& out, Buf& message) {
  if (!text.empty() && (text[0] == '<' || text[0] == '"' || text.starts_with(Str("_:")))) {
    size_t pos = 0;
    if (!read_ntriples_term(text, pos, out, message)) return false;
    if (pos != text.n) return message.clear(), message.append(Str("text after a term")), false;
    return true;
  }
  out = term_from_text(text, iri_ok);
  return true;
}

bool read_cbor_triples(Str bytes, Vec<Parsed>& out, Buf& message) {
  CborReader r{bytes, 0, &message};
  u8 major;
  u64 n;
  if (!r.head(major, n)) return false;
  if (major != 4) return r.fail("expected an array of triples");
  // Every triple takes at least one byte, so a count above the input size cannot be honest and is
  // refused before the loop.
  if (n > bytes.n) return r.fail("array runs past the end");
  for (u64 i = 0; i < n; ++i) {
    u64 three;
    if (!r.head(major, three)) return false;
    if (major != 4 || three != 3) return r.fail("a triple is an array of three text strings");
    Buf texts[3];
    for (auto& t : texts)
      if (!r.text(t)) return false;
    Parsed& p = out.emplace();
    // Term errors are collected apart from message so that the triple's number, counted from 1,
    // can be put in front.
    Buf m;
    if (!cbor_term(texts[0].view(), true, p.s, m) || !cbor_term(texts[1].view(), true, p.p, m) ||
        !cbor_term(texts[2].view(), false, p.o, m)) {
      message.clear();
      message.append(Str("triple "));
      message.decimal(i + 1);
      message.append(Str(": "));
      message.append(m);
      return false;
    }
    // Subjects may be IRIs or blank nodes; predicates must be IRIs.
    if (p.s.kind == TermKind::literal || p.p.kind != TermKind::iri)
      return message.clear(), message.append(Str("a subject or predicate is a literal")), false;
  }
  // The array must use up the input, so two arrays written one after the other are refused.
  if (r.pos != bytes.n) return r.fail("bytes after the triples");
  return true;
}

Result count_result(size_t n) {
  Buf out;
  out.decimal(n);
  return Result::value(std::move(out));
}

// An empty pattern matches everything. Otherwise the value text alone is compared, so an IRI and a
// literal with the same text both match, whatever the language or datatype.
bool matches(const Term& t, Str want) { return want.empty() || t.value.view() == want; }

// "<a> <p> <o> ." lines, comments and blank lines.
bool parse_ntriples(Str text, Vec<Parsed>& out, Buf& message) {
  size_t line_no = 0;
  for (size_t start = 0; start < text.n;) {
    // find gives the text length when there is no newline, so a last line without one is still
    // read, and the next start lies past the end and stops the loop.
    size_t end = text.find('\n', start);
    Str line = text.sub(start, end - start);
    start = end + 1;
    // Counts blank and comment lines too, so the number in an error fits the line in the user's
    // text.
    ++line_no;
    if (!line.empty() && line[line.n - 1] == '\r') line = line.sub(0, line.n - 1);
    Str body = line.trimmed();
    if (body.empty() || body[0] == '#') continue;
    Parsed p;
    size_t pos = 0;
    Buf m;
    // The chain stops at the first term that fails, leaving that term's error in m.
    bool ok = read_ntriples_term(body, pos, p.s, m) && read_ntriples_term(body, pos, p.p, m) &&
              read_ntriples_term(body, pos, p.o, m);
    if (ok && (p.s.kind == TermKind::literal || p.p.kind != TermKind::iri))
      ok = false, m.append(Str("a subject or predicate is a literal"));
    // After the object come optional blanks, one dot, and then nothing but blanks or a comment:
    // "<a> <p> <o> . # note" passes, while "<a> <p> <o> . <b>" does not.
    if (ok) {
      while (pos < body.n && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
      if (pos >= body.n || body[pos] != '.') ok = false, m.append(Str("expected '.'"));
      else ++pos;
      while (ok && pos < body.n && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
      if (ok && pos < body.n && body[pos] != '#') ok = false, m.append(Str("text after '.'"));
    }
    if (!ok) {
      message.clear();
      message.append(Str("N-Triples line "));
      message.decimal(line_no);
      message.append(Str(": "));
      message.append(m);
      return false;
    }
    out.push(std::move(p));
  }
  return true;
}

// Escapes both kinds of quote as well, so the same function serves attribute values and element
// text.
void html(Buf& out, Str s) {
  for (size_t i = 0; i < s.n; ++i) {
    switch (s[i]) {
      case '&': out.append(Str("&amp;")); break;
      case '<': out.append(Str("&lt;")); break;
      case '>': out.append(Str("&gt;")); break;
      case '"': out.append(Str("&quot;")); break;
      case '\'': out.append(Str("&#39;")); break;
      default: out.push(s[i]);
    }
  }
}

// A subject or object reference in RDFa: a blank node as a safe CURIE.
void rdfa_ref(Buf& out, const Term& t) {
  if (t.kind == TermKind::blank) {
    out.push('[');
    html(out, t.value.view());
    out.push(']');
  } else {
    html(out, t.value.view());
  }
}

}  // namespace

TripleStore::TripleStore() : impl_(new Impl) {}
TripleStore::~TripleStore() { delete impl_; }

size_t TripleStore::count() const { return impl_->triples.size(); }

void TripleStore::clear() { impl_->clear(); }

// Answers the content id of the triple's N-Triples line without a newline. The line is built
// before the terms are moved away. A triple that is already stored gives its id again, as the
// result of Impl::add is not looked at. The object is neither trimmed nor required.
Result TripleStore::add(Str s, Str p, Str o) {
  if (s.trimmed().empty() || p.trimmed().empty()) return Result::fail("subject and predicate are needed");
  s = s.trimmed(), p = p.trimmed();
  Term ts = term_from_text(s, true), tp = term_from_text(p, true), to = term_from_text(o, false);
  if (tp.kind != TermKind::iri) return Result::fail("a predicate is an IRI");
  Buf line;
  append_ntriples_term(line, ts);
  line.push(' ');
  append_ntriples_term(line, tp);
  line.push(' ');
  append_ntriples_term(line, to);
  line.append(Str(" ."));
  impl_->add(std::move(ts), std::move(tp), std::move(to));
  return Result::value(cid_of(line.view()));
}

Result TripleStore::query(Str s, Str p, Str o) const {
  Buf out(Str("["));
  bool first = true;
  for (const Triple& t : impl_->triples) {
    const Term &ts = impl_->terms[t.s], &tp = impl_->terms[t.p], &to = impl_->terms[t.o];
    if (!matches(ts, s) || !matches(tp, p) || !matches(to, o)) continue;
    if (!first) out.push(',');
    first = false;
    out.append(Str("{\"s\":"));
    append_json_string(out, ts.value.view());
    out.append(Str(",\"p\":"));
    append_json_string(out, tp.value.view());
    out.append(Str(",\"o\":"));
    append_json_string(out, to.value.view());
    out.push('}');
    if (out.size() > kMaxOutput) return Result::fail("answer larger than 16 MiB");
  }
  out.push(']');
  return Result::value(std::move(out));
}

Result TripleStore::to_ntriples() const {
  Buf out;
  for (const Triple& t : impl_->triples) {
    impl_->line(out, t);
    out.push('\n');
    if (out.size() > kMaxOutput) return Result::fail("N-Triples larger than 16 MiB");
  }
  return Result::value(std::move(out));
}

Result TripleStore::from_ntriples(Str text) {
  if (text.n > kMaxInput) return Result::fail("N-Triples larger than 256 MiB");
  Vec<Parsed> parsed;
  Buf message;
  if (!parse_ntriples(text, parsed, message)) return Result::fail(std::move(message));
  for (Parsed& p : parsed) impl_->add(std::move(p.s), std::move(p.p), std::move(p.o));
  // Counts the triples read, repeats included, so it can exceed the growth of count().
  return count_result(parsed.size());
}

// Groups triples under their subject at the place where it first occurs: subjects A, B, A give one
// block for A with triples 0 and 2, then one for B. done marks what is already written. Each new
// subject scans the rest of the list, so many distinct subjects cost quadratic time.
Result TripleStore::to_rdfa() const {
  const Impl& m = *impl_;
  Buf out(Str("<div vocab=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"));
  Vec<u8> done;
  for (size_t i = 0; i < m.triples.size(); ++i) done.push(0);
  for (size_t i = 0; i < m.triples.size(); ++i) {
    if (done[i]) continue;
    u32 subject = m.triples[i].s;
    out.append(Str("  <div about=\""));
    rdfa_ref(out, m.terms[subject]);
    out.append(Str("\">\n"));
    for (size_t k = i; k < m.triples.size(); ++k) {
      if (done[k] || m.triples[k].s != subject) continue;
      done[k] = 1;
      const Term &p = m.terms[m.triples[k].p], &o = m.terms[m.triples[k].o];
      if (o.kind == TermKind::literal) {
        out.append(Str("    <span property=\""));
        html(out, p.value.view());
        out.push('"');
        if (!o.lang.empty()) out.append(Str(" lang=\"")), html(out, o.lang.view()), out.push('"');
        if (!o.datatype.empty()) out.append(Str(" datatype=\"")), html(out, o.datatype.view()), out.push('"');
        out.push('>');
        html(out, o.value.view());
        out.append(Str("</span>\n"));
      } else {
        out.append(Str("    <span property=\""));
        html(out, p.value.view());
        out.append(Str("\" resource=\""));
        rdfa_ref(out, o);
        out.append(Str("\"></span>\n"));
      }
    }
    out.append(Str("  </div>\n"));
    if (out.size() > kMaxOutput) return Result::fail("RDFa larger than 16 MiB");
  }
  out.append(Str("</div>\n"));
  return Result::value(std::move(out));
}

Result TripleStore::to_cbor() const {
  Buf out;
  impl_->cbor(out, 0, impl_->triples.size());
  if (out.size() > kMaxOutput) return Result::fail("CBOR larger than 16 MiB");
  return Result::value(std::move(out));
}

Result TripleStore::from_cbor(Str bytes) {
  if (bytes.n > kMaxInput) return Result::fail("CBOR larger than 256 MiB");
  Vec<Parsed> parsed;
  Buf message;
  if (!read_cbor_triples(bytes, parsed, message)) return Result::fail(std::move(message));
  for (Parsed& p : parsed) impl_->add(std::move(p.s), std::move(p.p), std::move(p.o));
  return count_result(parsed.size());
}

// [{"manifest":true,"chunks":N,"triples":T,"size":S,"cids":[...]},
//  {"index":0,"count":n,"cid":"…","b64":"…"}, …]
Result TripleStore::split(i32 chunk_size) const {
  if (chunk_size < 1) return Result::fail("chunk size must be at least 1");
  const Impl& m = *impl_;
  size_t total = m.triples.size(), size = static_cast<size_t>(chunk_size);
  // Rounds up: 10 triples at size 4 give (10 + 3) / 4 = 3 chunks of 4, 4 and 2. An empty store
  // gives no chunks and a manifest with an empty list.
  size_t chunks = (total + size - 1) / size;
  Vec<Buf> cids, bodies;
  size_t bytes = 0;
  for (size_t c = 0; c < chunks; ++c) {
    size_t from = c * size, n = from + size > total ? total - from : size;
    Buf cbor;
    m.cbor(cbor, from, n);
    // The id covers the CBOR bytes, not their Base64 text; join computes it the same way after
    // decoding.
    cids.push(cid_of(cbor.view()));
    Buf b64;
    append_base64(b64, cbor.view());
    // The 100 is an allowance for the JSON around each chunk, so the size test can stop the work
    // before the answer is put together.
    bytes += b64.size() + 100;
    if (bytes > kMaxOutput) return Result::fail("chunks larger than 16 MiB");
    bodies.push(std::move(b64));
  }
  Buf out(Str("[{\"manifest\":true,\"chunks\":"));
  out.decimal(chunks);
  out.append(Str(",\"triples\":"));
  out.decimal(total);
  out.append(Str(",\"size\":"));
  out.decimal(size);
  out.append(Str(",\"cids\":["));
  for (size_t c = 0; c < chunks; ++c) {
    if (c) out.push(',');
    append_json_string(out, cids[c].view());
  }
  out.append(Str("]}"));
  for (size_t c = 0; c < chunks; ++c) {
    size_t from = c * size, n = from + size > total ? total - from : size;
    out.append(Str(",{\"index\":"));
    out.decimal(c);
    out.append(Str(",\"count\":"));
    out.decimal(n);
    out.append(Str(",\"cid\":"));
    append_json_string(out, cids[c].view());
    out.append(Str(",\"b64\":"));
    append_json_string(out, bodies[c].view());
    out.push('}');
  }
  out.push(']');
  return Result::value(std::move(out));
}

// Reads every chunk first and checks them against the manifest when there
// is one; only then are the triples added, so a bad set adds nothing.
Result TripleStore::join(Str chunks_json) {
  if (chunks_json.n > kMaxInput) return Result::fail("chunks larger than 256 MiB");
  JsonValue doc;
  Buf message;
  if (!parse_json(chunks_json, doc, message)) return Result::fail(std::move(message));
  if (doc.type != JsonType::array) return Result::fail("chunks are a JSON array");
  const JsonValue* manifest = nullptr;
  struct Chunk {
    u64 index;
    Buf cid;
    Vec<Parsed> triples;
  };
  Vec<Chunk> chunks;
  for (size_t i = 0; i < doc.items.size(); ++i) {
    const JsonValue& item = doc.items[i];
    if (item.type != JsonType::object) return Result::fail("every chunk is a JSON object");
    const JsonValue* is_manifest = item.get(Str("manifest"));
    if (is_manifest && is_manifest->type == JsonType::boolean && is_manifest->boolean) {
      if (manifest) return Result::fail("more than one manifest");
      // Points into doc, which stays unchanged until the function ends.
      manifest = &item;
      continue;
    }
    const JsonValue* b64 = item.get(Str("b64"));
    if (!b64 || b64->type != JsonType::string) return Result::fail("a chunk has no \"b64\" text");
    Buf bytes;
    if (!decode_base64(b64->text.view(), bytes)) return Result::fail("a chunk's \"b64\" is not Base64");
    Chunk& c = chunks.emplace();
    // The place in the array is the default order; an "index" in the chunk replaces it. A manifest
    // in front takes place 0, so chunks without an index then start at 1.
    c.index = i;
    item.get_u64(Str("index"), c.index);
    c.cid = cid_of(bytes.view());
    Buf m;
    if (!read_cbor_triples(bytes.view(), c.triples, m)) {
      Buf e(Str("chunk "));
      e.decimal(c.index);
      e.append(Str(": "));
      e.append(m);
      return Result::fail(std::move(e));
    }
  }
  if (manifest) {
    u64 want = 0;
    if (!manifest->get_u64(Str("chunks"), want)) return Result::fail("the manifest has no chunk count");
    if (want != chunks.size()) {
      Buf e(Str("the manifest names "));
      e.decimal(want);
      e.append(Str(" chunks; "));
      e.decimal(chunks.size());
      e.append(Str(" were given"));
      return Result::fail(std::move(e));
    }
    const JsonValue* cids = manifest->get(Str("cids"));
    // The id list is optional, unlike the count. Each listed id must belong to some given chunk,
    // in any position, which is why a shuffled set still passes.
    if (cids && cids->type == JsonType::array) {
      for (size_t k = 0; k < cids->items.size(); ++k) {
        Str want_cid = cids->items[k].text.view();
        bool found = false;
        for (const Chunk& c : chunks) found = found || c.cid.view() == want_cid;
        if (!found) {
          Buf e(Str("chunk "));
          e.decimal(k);
          e.append(Str(" of the manifest is missing or changed"));
          return Result::fail(std::move(e));
        }
      }
    }
  }
  // Puts the triples back in split order, so joining into an empty store restores the original
  // sequence even when the chunks arrive shuffled.
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.index < b.index; });
  size_t n = 0;
  for (Chunk& c : chunks)
    for (Parsed& p : c.triples) impl_->add(std::move(p.s), std::move(p.p), std::move(p.o)), ++n;
  return count_result(n);
}

// Takes fractions parted by commas, semicolons or newlines and skips empty items. The fractions
// and the state are checked before the store is touched, so a bad program leaves the one before in
// place.
Result TripleStore::fractran_load(Str program, Str state) {
  Vec<Fraction> fractions;
  Str rest = program;
  size_t index = 0;
  while (!rest.trimmed().empty()) {
    size_t cut = rest.n;
    for (size_t i = 0; i < rest.n; ++i)
      if (rest[i] == ',' || rest[i] == '\n' || rest[i] == ';') {
        cut = i;
        break;
      }
    Str item = rest.sub(0, cut).trimmed();
    // Steps over the separator, or to the very end when there was none, which makes rest empty and
    // ends the loop.
    rest = rest.sub(cut < rest.n ? cut + 1 : cut);
    if (item.empty()) continue;
    ++index;
    size_t slash = item.find('/');
    // Zero is refused on both sides: a zero denominator cannot divide, and a zero numerator would
    // turn the state into 0, which every fraction then keeps whole forever.
    u64 num = 0, den = 0;
    if (slash == item.n || !parse_u64(item.sub(0, slash).trimmed(), num) ||
        !parse_u64(item.sub(slash + 1).trimmed(), den) || num == 0 || den == 0 || num > 0xFFFFFFFFu ||
        den > 0xFFFFFFFFu) {
      Buf e(Str("fraction "));
      e.decimal(index);
      e.append(Str(" is not n/d with n and d from 1 to 4294967295"));
      return Result::fail(std::move(e));
    }
    fractions.push(Fraction{static_cast<u32>(num), static_cast<u32>(den)});
  }
  if (fractions.empty()) return Result::fail("no fractions");
  BigNum start;
  if (!start.parse(state, kMaxStateDigits) || start.is_zero())
    return Result::fail("the state is a whole number from 1 up");
  Impl& m = *impl_;
  // The program replaces the one before, triples included.
  Term program_term = term_from_text(kProgram, true);
  // Removes every triple with this subject, however it was added. The terms stay behind, so the
  // numbers in other triples remain right, but positions shift and the index must be rebuilt
  // before the next add.
  m.triples.remove_if([&](const Triple& t) { return m.terms[t.s].same(program_term); });
  m.reindex();
  Buf state_text;
  start.append_decimal(state_text);
  m.add(program_term.copy(), term_from_text(kStatePredicate, true), term_from_text(state_text.view(), false));
  for (size_t i = 0; i < fractions.size(); ++i) {
    // The number in the predicate keeps the order of the fractions and stops two equal fractions
    // from merging into one triple.
    Buf predicate(Str("fractran:f"));
    predicate.decimal(i + 1);
    Buf value;
    value.decimal(fractions[i].num);
    value.push('/');
    value.decimal(fractions[i].den);
    m.add(program_term.copy(), term_from_text(predicate.view(), true), term_from_text(value.view(), false));
  }
  m.program = std::move(fractions);
  m.start = std::move(start);
  m.loaded = true;
  // One triple for each fraction and one for the start state.
  return count_result(m.program.size() + 1);
}

namespace {

// One step: the first fraction that keeps the state whole.
bool step(const Vec<Fraction>& program, BigNum& state) {
  for (const Fraction& f : program) {
    BigNum next = state.copy();
    next.mul(f.num);
    if (next.div_exact(f.den)) {
      state = std::move(next);
      return true;
    }
  }
  return false;
}

}  // namespace

// Lists the start state and the state after each step, ending early when no fraction fits: 3/2
// from 4 gives ["4","6","9"]. States are JSON strings because they outgrow what JSON readers
// usually hold exactly as numbers. It works on a copy, so every run begins at the loaded start.
Result TripleStore::fractran_run(i32 max_steps) {
  const Impl& m = *impl_;
  if (!m.loaded) return Result::fail("no FRACTRAN program is loaded");
  if (max_steps < 0 || max_steps > kMaxSteps) return Result::fail("steps must be from 0 to 1000000");
  BigNum state = m.start.copy();
  Buf out(Str("[\""));
  state.append_decimal(out);
  out.push('"');
  for (i32 i = 0; i < max_steps && step(m.program, state); ++i) {
    if (state.bits() > kMaxStateBits) return Result::fail("the state grew past 65536 bits");
    out.append(Str(",\""));
    state.append_decimal(out);
    out.push('"');
    if (out.size() > kMaxOutput) return Result::fail("the run is larger than 16 MiB");
  }
  out.push(']');
  return Result::value(std::move(out));
}

// Steps a state given by the caller and leaves the loaded start alone. The answer "0" means that
// the program halts, which cannot be mistaken for a result because a state from 1 up never becomes
// 0.
Result TripleStore::fractran_step(Str state_text) const {
  const Impl& m = *impl_;
  if (!m.loaded) return Result::fail("no FRACTRAN program is loaded");
  BigNum state;
  if (!state.parse(state_text, kMaxStateDigits)) return Result::fail("the state is a whole number");
  Buf out;
  if (!step(m.program, state)) return out.push('0'), Result::value(std::move(out));
  state.append_decimal(out);
  return Result::value(std::move(out));
}

}  // namespace vunst
