/*
 * Splits a text into numbered QR frames and joins scanned frames back. On the way out the whole
 * text is hashed and Base64-encoded once, then cut into pieces that each travel behind a header
 * and are drawn as a packed symbol. On the way back the pieces are ordered by their number, glued
 * together, decoded once and compared with the checksum the frames carry. Nothing is kept between
 * calls: each frame repeats the set's id, total and checksum, so frames can arrive in any order or
 * twice. The two JSON writers turn either result into an answer.
 */
#include "server/modes/qr_codec.hpp"

#include <map>
#include <span>

#include <fmt/format.h>
#include <zlib.h>

#include "lib/crypto/crypto.hpp"
#include "lib/json/writer.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/qr/qr.hpp"
#include "lib/text/text.hpp"

namespace quillory::qr_forge {

namespace {

// Counts code points, not bytes, so the payload limit and its message speak of characters: "é" is
// one character though it takes two bytes.
std::size_t count_chars(std::string_view s) {
  std::size_t pos = 0, n = 0;
  while (pos < s.size()) {
    qy::text::next_code_point(s, pos);
    ++n;
  }
  return n;
}

// The first n characters of s.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0, k = 0;
  while (pos < s.size() && k < n) {
    qy::text::next_code_point(s, pos);
    ++k;
  }
  return s.substr(0, pos);
}

// "+" then digits only, no overflow.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying: v * 10 + d fits exactly when v is at most (UINT64_MAX - d) / 10,
    // so a long digit string is refused instead of wrapping round to a small number.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Used where the frames give no usable set. The id, total and missing list stay at their defaults
// even if earlier frames had already named a set.
Joined failed(std::string message) {
  Joined j;
  j.error = std::move(message);
  return j;
}

// Padding only at the very end, at most two "=", whole groups of four: the
// decoder alone would take "QUJD====" as three bytes.
std::optional<std::string> padding_problem(std::string_view b64) {
  // "QUI=" passes: its first "=" is at 3, and 3 + 2 is not below 4. "QUJD====" has its first at 4,
  // and 4 + 2 is below 8, so more than two characters follow from there and it is refused. The
  // loop then catches a letter after the padding, as in "QU=D".
  if (b64.size() % 4 != 0) return fmt::format("invalid length {}", b64.size());
  std::size_t first = b64.find('=');
  if (first == std::string_view::npos) return std::nullopt;
  if (first + 2 < b64.size()) return fmt::format("invalid padding at {}", first);
  for (std::size_t i = first; i < b64.size(); ++i)
    if (b64[i] != '=') return fmt::format("invalid padding at {}", first);
  return std::nullopt;
}

}  // namespace

std::string crc32_hex(std::string_view bytes) {
  // The running value is carried from piece to piece, so the result does not depend on where the
  // input is cut. Empty input skips the loop and gives "00000000".
  uLong c = ::crc32(0L, Z_NULL, 0);
  // zlib takes the length as uInt; the payload is at most 64 KiB, but feed
  // it in pieces anyway.
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    c = ::crc32(c, p, n);
    p += n;
    left -= n;
  }
  return fmt::format("{:08x}", static_cast<std::uint32_t>(c));
}

std::string pack_modules(const qy::qr::Symbol& s) {
  std::size_t n = s.modules.size();
  // A symbol 21 modules wide has 441 modules: 441 / 8 + 1 = 56 bytes. Module 10 lands in byte 1
  // under the mask 0x20, and the unused low bits of the last byte stay zero.
  std::string out(n / 8 + 1, '\0');
  for (std::size_t k = 0; k < n; ++k)
    if (s.modules[k]) out[k / 8] = static_cast<char>(static_cast<unsigned char>(out[k / 8]) | (0x80u >> (k % 8)));
  // w is odd, so w² is never a multiple of 8: this is ⌈w²/8⌉ bytes.
  return out;
}

std::expected<Split, std::string> split(std::string_view text, const Config& given) {
  // The limit is in characters while the bytes field of the result is in bytes, so a text of 16384
  // four-byte characters is accepted and reports 65536.
  std::size_t chars = count_chars(text);
  if (chars == 0) return std::unexpected("nothing to split: the payload is empty");
  if (chars > kMaxText)
    return std::unexpected(
        fmt::format("payload is {} characters; this carries up to {} \u2014 use a paste or a link instead", chars, kMaxText));
  Config config = Config::sanitized(given);
  // Checked after sanitising, so only the label that will really travel counts: a "|" beyond its
  // 48th character has already been cut off.
  if (auto problem = label_problem(config.label); !problem.empty()) return std::unexpected(problem);
  const std::uint64_t C = config.chunk_size;

  auto digest = qy::crypto::sha256(text);
  // Three digest bytes give a six-digit id. It depends on the text alone, so splitting the same
  // text with other settings gives the same id.
  std::string id = qy::crypto::hex_encode(std::span<const std::uint8_t>(digest.data(), 3));
  std::string crc = crc32_hex(text);
  std::string b64 = qy::mf::base_encode(qy::mf::Base::base64pad, qy::mf::as_bytes(text));
  const std::uint64_t K = b64.size();

  // The header's length depends on how many digits the total has, and the total on the room the
  // header leaves, so both are found by repetition. With 4000 Base64 characters, chunk size 300
  // and no label: n = 1 gives h = 25, c = 275 and 15 frames; n = 15 gives h = 27, c = 273 and
  // again 15, which ends the loop.
  std::uint64_t n = 1, c = 0;
  for (int pass = 0; pass < 8; ++pass) {
    // The 8 is "QR1" plus the five bars. "n/n" stands for the widest position in the set, and the
    // label counts in bytes.
    std::uint64_t h = crc.size() + id.size() + config.label.size() + fmt::format("{}/{}", n, n).size() + 8;
    // Must come before the subtraction: c stays at least 1, so C - h cannot wrap and the divisions
    // by c are never by zero.
    if (h >= C)
      return std::unexpected(fmt::format(
          "a chunk of {} characters cannot hold the frame header ({} characters); raise the chunk size", C, h));
    c = C - h;
    std::uint64_t next = std::max<std::uint64_t>(1, (K + c - 1) / c);
    if (next == n) break;
    n = next;
  }

  Split out;
  out.id = id;
  out.crc32 = crc;
  out.chunk_size = C;
  out.ec = config.ec;
  out.label = config.label;
  out.bytes = text.size();
  // Taken from the final c, the same width the loop cuts with, so the pieces cover all of the
  // Base64 text even if the passes ran out before n settled.
  std::uint64_t pieces = std::max<std::uint64_t>(1, (K + c - 1) / c);
  out.total = pieces;
  out.chunks.reserve(pieces);
  for (std::uint64_t i = 0; i < pieces; ++i) {
    std::string_view piece = std::string_view(b64).substr(i * c, c);
    Chunk ch;
    ch.index = i + 1;
    ch.frame = fmt::format("QR1|{}|{}/{}|{}|{}|{}", id, i + 1, pieces, crc, config.label, piece);
    ch.chars = piece.size();
    auto sym = qy::qr::encode_symbol(ch.frame, config.ec);
    if (!sym) return std::unexpected("this frame does not fit a QR code: " + sym.error());
    ch.width = static_cast<std::uint64_t>(sym->width);
    std::string packed = pack_modules(*sym);
    ch.bits_b64 = qy::mf::base_encode(qy::mf::Base::base64pad, qy::mf::as_bytes(packed));
    out.chunks.push_back(std::move(ch));
  }
  return out;
}

// The first non-blank frame fixes the id, checksum and total, and every later one must agree. An
// incomplete set is reported with its missing numbers, so the caller can scan on and call again
// with all the frames.
Joined join(const std::vector<std::string>& frames) {
  bool have_set = false;
  std::string set_id, set_crc;
  std::uint64_t set_n = 0;
  std::map<std::uint64_t, std::string> bodies;

  for (const std::string& input : frames) {
    std::string_view t = qy::text::trim(input);
    if (t.empty()) continue;
    std::string_view fields[6];
    std::size_t count = 0, pos = 0;
    // Cuts at the first five bars only, and whatever follows is the body. A bar inside the label
    // would shift the fields, which is why split refuses such labels.
    while (count < 5) {
      std::size_t bar = t.find('|', pos);
      if (bar == std::string_view::npos) break;
      fields[count++] = t.substr(pos, bar - pos);
      pos = bar + 1;
    }
    bool six = count == 5;
    if (six) fields[5] = t.substr(pos);
    if (!six || fields[0] != "QR1") {
      std::string_view line = t.substr(0, t.find('\n'));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return failed(fmt::format("not a QR1 frame: {}", first_chars(line, 60)));
    }
    std::string_view position = fields[2];
    std::size_t slash = position.find('/');
    std::optional<std::uint64_t> i, n;
    if (slash != std::string_view::npos) {
      i = parse_count(position.substr(0, slash));
      n = parse_count(position.substr(slash + 1));
    }
    // Keeps each accepted number within 1..n. Together with the fixed total this means that n
    // distinct bodies are exactly the full set, which the size comparison below relies on.
    if (!i || !n || *i == 0 || *n < *i) return failed(fmt::format("frame position {} is not i/n", position));
    // A larger total than any split writes would only make the missing
    // list huge; refuse it before anything is allocated for it.
    if (*n > kMaxFrames)
      return failed(fmt::format("frame position {} is not i/n: a set holds at most {} frames", position, kMaxFrames));
    if (!have_set) {
      have_set = true;
      set_id = fields[1];
      set_crc = fields[3];
      set_n = *n;
    } else if (fields[1] != set_id || fields[3] != set_crc || *n != set_n) {
      return failed(fmt::format("frame {} belongs to a different set ({}/{})", *i, fields[1], *n));
    }
    // The first copy of a frame wins; a repeated scan neither replaces it nor raises the received
    // count.
    bodies.try_emplace(*i, fields[5]);
  }
  if (!have_set) return failed("no frames in the input");

  Joined j;
  j.id = set_id;
  j.total = set_n;
  j.received = bodies.size();
  if (bodies.size() < set_n) {
    for (std::uint64_t k = 1; k <= set_n; ++k)
      if (!bodies.contains(k)) j.missing.push_back(k);
    std::vector<std::string> shown;
    // Only the message is shortened: with 15 missing it names 12 "and 3 more", while the missing
    // list keeps them all.
    for (std::size_t k = 0; k < j.missing.size() && k < 12; ++k) shown.push_back(std::to_string(j.missing[k]));
    std::string list = qy::text::join(shown, ", ");
    if (j.missing.size() > 12) list = fmt::format("{} and {} more", list, j.missing.size() - 12);
    j.error = fmt::format("{} of {} frames; missing {}", j.received, set_n, list);
    return j;
  }
  std::string b64;
  // The map iterates by ascending frame number, which restores the order. Decoding has to wait for
  // the whole string, since a piece of, say, 273 characters does not end on a group of four.
  for (const auto& [k, body] : bodies) b64 += body;
  std::optional<std::string> problem = padding_problem(b64);
  std::string decoded;
  if (!problem) {
    auto bytes = qy::mf::base_decode(qy::mf::Base::base64pad, b64);
    if (!bytes) problem = bytes.error();
    else decoded.assign(bytes->begin(), bytes->end());
  }
  if (problem) {
    j.error = fmt::format("a frame body is not intact base64 ({}), so one code was damaged on the way; re-scan it", *problem);
    return j;
  }
  j.crc32 = crc32_hex(decoded);
  bool utf8 = qy::text::is_valid_utf8(decoded);
  // The checksum is compared as text, so it must be written as crc32_hex writes it, with
  // lower-case digits.
  if (utf8 && j.crc32 == set_crc) {
    j.ok = true;
    j.bytes = decoded.size();
    j.text = std::move(decoded);
    return j;
  }
  std::string message = fmt::format("checksum mismatch: the frames say {}, the reassembled payload hashes to {}", set_crc, j.crc32);
  if (!utf8) message += " \u2014 and the reassembled bytes are not valid UTF-8, so a code was misread";
  j.error = std::move(message);
  // A readable text is handed over even though its checksum failed, so callers must look at ok and
  // not at whether text is filled.
  if (utf8) {
    j.bytes = decoded.size();
    j.text = std::move(decoded);
  }
  return j;
}

std::string split_json(const Split& s) {
  std::string out;
  qy::json::Writer w(out);
  w.begin_object();
  w.key("id"); w.string(s.id);
  w.key("crc32"); w.string(s.crc32);
  w.key("total"); w.u64(s.total);
  w.key("chunk_size"); w.u64(s.chunk_size);
  w.key("ec"); w.string(s.ec);
  w.key("label"); w.string(s.label);
  w.key("bytes"); w.u64(s.bytes);
  w.key("chunks");
  w.begin_array();
  for (const Chunk& c : s.chunks) {
    w.begin_object();
    w.key("index"); w.u64(c.index);
    w.key("frame"); w.string(c.frame);
    w.key("chars"); w.u64(c.chars);
    // The reader needs the width to unpack bits_b64, because the packed bytes do not record where
    // a row ends.
    w.key("width"); w.u64(c.width);
    w.key("bits_b64"); w.string(c.bits_b64);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Serves failures as well: fields never reached appear as empty strings, zeros or an empty list,
// and error is null only when ok is true.
std::string joined_json(const Joined& j) {
  std::string out;
  qy::json::Writer w(out);
  w.begin_object();
  w.key("ok"); w.boolean(j.ok);
  w.key("id"); w.string(j.id);
  w.key("total"); w.u64(j.total);
  w.key("received"); w.u64(j.received);
  w.key("missing");
  w.begin_array();
  for (auto m : j.missing) w.u64(m);
  w.end_array();
  w.key("bytes"); w.u64(j.bytes);
  w.key("crc32"); w.string(j.crc32);
  w.key("text"); w.string(j.text);
  w.key("error");
  if (j.error) w.string(*j.error);
  else w.null();
  w.end_object();
  return out;
}

}  // namespace quillory::qr_forge
