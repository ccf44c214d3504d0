/*
 * Cuts a text into chunks linked by SHA-256 and checks such a set again. Splitting writes each
 * chunk as "LC1|i/n|prev|label|base64", where prev is the start of the digest before it; verifying
 * parses the chunks, sorts them by position and recomputes the same digests up to the root. Both
 * sides must start from a zero digest and hash the full previous digest followed by the raw piece,
 * so a change to one needs the same change to the other. The record functions at the end tie the
 * request and reply structs to their JSON fields.
 */
#include "catenox/chain.hpp"

#include <algorithm>

#include "lib/crypto/crypto.hpp"
#include "lib/json/record.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"

namespace catenox::chain {

namespace {

// Written by split and required by parse, so changing it makes chunks already handed out
// unreadable.
constexpr std::string_view kMagic = "LC1";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string base64(std::string_view bytes) {
  return qy::mf::base_encode(qy::mf::Base::base64pad,
                             qy::mf::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Views the raw bytes without copying, so the digest must outlive the view. Hashing uses these
// bytes, not their hex form.
std::string_view as_view(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Bytes of the UTF-8 sequence that starts at pos (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t pos) {
  // The decoder moves next past the sequence. If it does not move, the fallback of 1 keeps the
  // loop in split from standing still.
  std::size_t next = pos;
  (void)qy::text::next_code_point(s, next);
  return next > pos ? next - pos : 1;
}

}  // namespace

// Hashes first and second back to back with no separator. The callers pass a digest of fixed
// length as first, so the border between the two is never in doubt.
Digest sha256(std::string_view first, std::string_view second) {
  qy::crypto::Sha256 h;
  h.update(first).update(second);
  auto out = h.finish();
  Digest d{};
  std::copy_n(out.begin(), std::min(out.size(), d.size()), d.begin());
  return d;
}

// Writes two lowercase digits for each byte, high half first: 0xA5 becomes "a5". Six bytes of a
// digest thus give the 12 digits of a prev field.
std::string hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

// The limit chunk_size counts raw bytes of a piece; the finished chunk text is longer, through its
// header and base64. An empty text gives no chunks, and its root is then the hex of the zero
// digest.
Split split(std::string_view text, std::size_t chunk_size, std::string_view label) {
  // A size of 0 works like 1, while the result still reports the 0 that was asked for.
  const std::size_t size = chunk_size == 0 ? 1 : chunk_size;
  Split out;
  out.label = std::string(label);
  out.bytes = text.size();
  out.chunk_size = chunk_size;

  std::vector<std::string_view> pieces;
  std::size_t start = 0, s = 0, pos = 0;
  while (pos < text.size()) {
    const std::size_t m = char_len(text, pos);
    ++out.chars;
    // Cuts before a character that would not fit. With size 2, "aé" has lengths 1 and 2; 1 + 2
    // exceeds 2, so the pieces are "a" and "é". The test on s avoids an empty piece when one
    // character alone is over the limit: with size 1, "é" stays whole as a piece of two bytes.
    if (s + m > size && s > 0) {
      pieces.push_back(text.substr(start, s));
      start = pos;
      s = 0;
    }
    s += m;
    pos += m;
  }
  if (s > 0) pieces.push_back(text.substr(start, s));

  // A bar in the label would shift the fields when parse cuts at bars, so "a|b" travels as "a/b".
  // The label in the result keeps its bar.
  std::string safe_label(label);
  std::replace(safe_label.begin(), safe_label.end(), '|', '/');
  const std::string n = std::to_string(pieces.size());
  Digest prev{};
  out.chunks.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Covers the full previous digest and the raw piece, not the label or the position. The chunk
    // text carries only six bytes of prev, so the whole value has to be kept from one round to the
    // next.
    const Digest h = sha256(as_view(prev), pieces[i]);
    Chunk c;
    c.prev = hex(prev.data(), 6);
    c.hash = hex(h);
    // Base64 grows the piece by a third, with 4 bytes for rounding, and 32 cover the other fields
    // in usual cases. It is only a reservation; a longer text still fits.
    c.text.reserve(32 + safe_label.size() + pieces[i].size() * 4 / 3 + 4);
    c.text += kMagic;
    c.text += '|';
    c.text += std::to_string(i + 1);
    c.text += '/';
    c.text += n;
    c.text += '|';
    c.text += c.prev;
    c.text += '|';
    c.text += safe_label;
    c.text += '|';
    c.text += base64(pieces[i]);
    c.index = i + 1;
    c.total = pieces.size();
    c.bytes = c.text.size();
    out.chunks.push_back(std::move(c));
    prev = h;
  }
  out.root = hex(prev);
  return out;
}

// Encoding the result again catches spellings that a lenient decoder would let through. For
// example, "QR==" and "QQ==" both hold the byte for "A", but only "QQ==" comes back from the
// encoder.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  auto bytes = qy::mf::base_decode(qy::mf::Base::base64pad, text);
  if (!bytes) return std::nullopt;
  // Only the canonical text passes: no padding beyond what the standard
  // puts, no spare bits, nothing outside the alphabet.
  if (qy::mf::base_encode(qy::mf::Base::base64pad, *bytes) != text) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Gives nullopt when a bar or the slash is missing, the first field is not the magic, or a counter
// is not a number. The predecessor and the payload are taken as they stand; verify checks them.
std::optional<Parsed> parse(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::string_view field[4];
  // Each round removes one field with its bar, so what is left of text afterwards is the payload.
  for (auto& f : field) {
    const std::size_t bar = text.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    f = text.substr(0, bar);
    text.remove_prefix(bar + 1);
  }
  if (field[0] != kMagic) return std::nullopt;
  const std::size_t slash = field[1].find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto i = qy::text::parse_unsigned<std::uint64_t>(field[1].substr(0, slash));
  auto n = qy::text::parse_unsigned<std::uint64_t>(field[1].substr(slash + 1));
  if (!i || !n) return std::nullopt;
  Parsed p;
  p.prev = std::string(field[2]);
  p.label = std::string(field[3]);
  // White space around a pasted chunk, such as a final newline, would otherwise fail the strict
  // decoding.
  p.payload = std::string(qy::text::trim(text));
  p.index = *i;
  p.total = *n;
  return p;
}

// Gathers problems instead of stopping at the first, and the result is ok only if none were found.
// The chunks may come in any order.
Verify verify(const std::vector<std::string>& chunks, const std::optional<std::string>& root) {
  Verify v;
  v.expected = root;
  std::vector<Parsed> parsed;
  parsed.reserve(chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // An unreadable chunk has no position of its own, so the message gives its place in the input.
    if (auto p = parse(chunks[k])) parsed.push_back(std::move(*p));
    else v.problems.push_back("chunk " + std::to_string(k + 1) + ": not an LC1 chunk");
  }
  // The front() calls below need at least one parsed chunk.
  if (parsed.empty()) return v;

  const std::uint64_t total = parsed.front().total;
  if (std::any_of(parsed.begin(), parsed.end(), [&](const Parsed& p) { return p.total != total; }))
    v.problems.push_back("chunks disagree about the total");

  // This refers to the first slot of parsed, whose content the sort may replace, so the label
  // check has to come before sorting.
  const std::string& reference = parsed.front().label;
  for (const Parsed& p : parsed) {
    if (p.label != reference) {
      v.problems.push_back("chunks carry different labels (" + reference + " and " + p.label + ")");
      break;
    }
  }

  // Stable, so of two chunks with the same position the one given first is also checked first in
  // the chain.
  std::stable_sort(parsed.begin(), parsed.end(),
                   [](const Parsed& a, const Parsed& b) { return a.index < b.index; });

  // Missing positions come from the gaps between the distinct positions
  // present, so the cost follows the chunks given, not the stated total.
  {
    std::uint64_t missing = 0;
    std::string list;
    std::size_t listed = 0;
    // Counts the whole range but lists only up to kMissingListed positions, so a huge stated total
    // stays cheap. Leaving at x == to, before the increment, keeps x from wrapping at the largest
    // value.
    auto gap = [&](std::uint64_t from, std::uint64_t to) {  // [from, to], from <= to
      missing += to - from + 1;
      for (std::uint64_t x = from; listed < kMissingListed; ++x) {
        if (listed > 0) list += ", ";
        list += std::to_string(x);
        ++listed;
        if (x == to) break;
      }
    };
    std::uint64_t next = 1;  // the smallest position not yet accounted for
    bool reached_total = false;
    // With total 5 and positions 1 and 3, position 3 reports the gap 2 to 2 and sets next to 4;
    // the step after the loop adds 4 to 5, so three are missing: 2, 4, 5. Repeated positions fall
    // below next and are skipped.
    for (const Parsed& p : parsed) {
      if (p.index > total) break;
      if (p.index < next) continue;
      if (p.index > next) gap(next, p.index - 1);
      // Stopping here also avoids p.index + 1, which would wrap to 0 if the total were the largest
      // 64-bit value.
      if (p.index == total) {
        reached_total = true;
        break;
      }
      next = p.index + 1;
    }
    if (!reached_total && total >= next) gap(next, total);
    if (missing > 0) {
      if (missing > listed) list += ", … (" + std::to_string(missing - listed) + " more)";
      v.problems.push_back(std::to_string(parsed.size()) + " of " + std::to_string(total) +
                           " chunks present; missing position(s): " + list);
    }
  }

  for (std::size_t j = 0; j < parsed.size(); ++j) {
    const std::uint64_t i = parsed[j].index;
    if (i > total)
      v.problems.push_back("position " + std::to_string(i) + " is past the total " + std::to_string(total));
    // Sorting has put equal positions side by side, so comparing neighbours is enough. Three
    // copies give two messages.
    if (j > 0 && parsed[j - 1].index == i) v.problems.push_back("position " + std::to_string(i) + " appears twice");
  }

  Digest prev{};
  // Follows the chain in sorted order and stops at the first break, because later links depend on
  // a digest that is no longer known. A missing chunk shows up here too: with 1 and 3 present,
  // chunk 3 names the digest of 2 and does not match.
  for (const Parsed& p : parsed) {
    const std::string expected = hex(prev.data(), 6);
    if (p.prev != expected) {
      v.problems.push_back("chain breaks at chunk " + std::to_string(p.index) + ": it names predecessor " + p.prev +
                           " but the data before it hashes to " + expected);
      break;
    }
    auto bytes = decode_base64_strict(p.payload);
    if (!bytes) {
      v.problems.push_back("chunk " + std::to_string(p.index) + ": payload is not base64");
      break;
    }
    prev = sha256(as_view(prev), *bytes);
  }
  // After a break this is the digest of the part that still held together, not of the whole text.
  v.root = hex(prev);
  // An absent or empty root skips the comparison. Otherwise the full lowercase hex must match
  // exactly.
  if (root && !root->empty() && *root != v.root) v.problems.push_back("root is " + v.root + ", expected " + *root);
  v.ok = v.problems.empty();
  // Counts the chunks that could be parsed, repeated ones included.
  v.chunks = parsed.size();
  return v;
}

}  // namespace catenox::chain

namespace catenox {

// The record is built on the first call and lives until the program ends, so callers may keep the
// reference. Only the text is required of a request.
const qy::json::Record<SplitReq>& split_req_record() {
  static const qy::json::Record<SplitReq> r{"SplitReq",
                                            {
                                                qy::json::required("text", &SplitReq::text),
                                                qy::json::optional("chunk_size", &SplitReq::chunk_size),
                                                qy::json::optional("label", &SplitReq::label),
                                                qy::json::optional("ecc", &SplitReq::ecc),
                                                qy::json::optional("qr", &SplitReq::qr),
                                            },
                                            qy::json::ArrayForm::exact};
  return r;
}

const qy::json::Record<ChunkOut>& chunk_out_record() {
  static const qy::json::Record<ChunkOut> r{"ChunkOut",
                                            {
                                                qy::json::required("index", &ChunkOut::index),
                                                qy::json::required("total", &ChunkOut::total),
                                                qy::json::required("bytes", &ChunkOut::bytes),
                                                qy::json::required("prev", &ChunkOut::prev),
                                                qy::json::required("hash", &ChunkOut::hash),
                                                qy::json::required("text", &ChunkOut::text),
                                                qy::json::optional("qr", &ChunkOut::qr, qr::qr_record()),
                                                qy::json::optional("error", &ChunkOut::error),
                                            }};
  return r;
}

// Calling chunk_out_record() in the initializer finishes that record before this one, whatever the
// order of first use, and so it is also destroyed later.
const qy::json::Record<SplitOut>& split_out_record() {
  static const qy::json::Record<SplitOut> r{"SplitOut",
                                            {
                                                qy::json::required("ok", &SplitOut::ok),
                                                qy::json::required("label", &SplitOut::label),
                                                qy::json::required("bytes", &SplitOut::bytes),
                                                qy::json::required("chars", &SplitOut::chars),
                                                qy::json::required("chunk_size", &SplitOut::chunk_size),
                                                qy::json::required("ecc", &SplitOut::ecc),
                                                qy::json::required("capacity", &SplitOut::capacity),
                                                qy::json::required("chunks", &SplitOut::chunks, chunk_out_record()),
                                                qy::json::required("root", &SplitOut::root),
                                                qy::json::required("problems", &SplitOut::problems),
                                            }};
  return r;
}

// The root may be left out; verify then checks the chain without comparing its end.
const qy::json::Record<VerifyReq>& verify_req_record() {
  static const qy::json::Record<VerifyReq> r{"VerifyReq",
                                             {
                                                 qy::json::required("chunks", &VerifyReq::chunks),
                                                 qy::json::optional("root", &VerifyReq::root),
                                             },
                                             qy::json::ArrayForm::exact};
  return r;
}

// Describes the result of verify directly, with no reply struct between. The expected root is
// optional because it repeats what the caller gave, which may be nothing.
const qy::json::Record<chain::Verify>& verify_record() {
  static const qy::json::Record<chain::Verify> r{"Verify",
                                                 {
                                                     qy::json::required("ok", &chain::Verify::ok),
                                                     qy::json::required("chunks", &chain::Verify::chunks),
                                                     qy::json::required("root", &chain::Verify::root),
                                                     qy::json::optional("expected", &chain::Verify::expected),
                                                     qy::json::required("problems", &chain::Verify::problems),
                                                 }};
  return r;
}

}  // namespace catenox
