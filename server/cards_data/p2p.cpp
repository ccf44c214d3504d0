// p2p: framed peer-to-peer payloads. Parses text frames
// "tag:witness:index:total:payload" (witness and payload in hex), lists the
// frames of a paste and turns frame fields into the binary frame and back.
// It opens no connection and verifies no witness.
#include <fmt/format.h>

#include "lib/text/number.hpp"
#include "lib/text/text.hpp"
#include "server/cards_data/cards.hpp"
#include "server/cards_data/kit.hpp"

namespace quillory::plugins::p2p {

using namespace quillory::cards;

namespace {

// Converts peer-to-peer frames between a line of text, a P2pFrame and a binary form with a 41-byte
// head. Text goes through parse_p2p_frame, singly or piece by piece from parse_multiple_frames,
// which is_p2p also uses to recognise a paste. Binary goes through encode_p2p_frame and
// decode_p2p_frame, which must agree on offsets and byte order. P2pPlugin::execute picks the path
// by action, and put_frame writes the fields into the output map. Failures travel as std::expected
// strings and end under the error key.
const Declaration kDecl{"p2p", "0.1.0",
                        "P2P plugin — libp2p framing, chunk operations, and transport actions.\n"
                        "         Callable from the pastebin UI or external FFI consumers.",
                        "p2p", {"frame", "frames", "detect", "ping", "encode", "decode"}};

// Tags 2 and 3 pass; other values, 0 and 255 included, become 1.
std::uint8_t normalised_tag(std::uint8_t t) { return t == 2 || t == 3 ? t : 1; }

// Returns -1 for a character that is no hex digit, which callers must test before using the value.
// Both cases count: b and B give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character that starts at byte i, for the message.
std::string char_at(std::string_view s, std::size_t i) {
  // next_code_point moves end past the whole character, so a multi-byte one is not cut in the
  // message.
  std::size_t end = i;
  qy::text::next_code_point(s, end);
  return std::string(s.substr(i, end - i));
}

// The even length is checked first, so the loop can read s[i + 1] without a bound test. Positions
// in messages are byte offsets from 0: in "4g" the g is at position 1. Empty input gives empty
// bytes, so a frame may have an empty payload.
std::expected<std::string, std::string> hex_decode(std::string_view s) {
  if (s.size() % 2) return std::unexpected(std::string("Odd number of digits"));
  std::string out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    if (hi < 0) return std::unexpected(fmt::format("Invalid character '{}' at position {}", char_at(s, i), i));
    if (lo < 0) return std::unexpected(fmt::format("Invalid character '{}' at position {}", char_at(s, i + 1), i + 1));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would shift to a negative index into kDigits. Byte 0xab
  // gives the indexes 10 and 11, written as "ab".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The suffix keeps several frames apart in one map: frame 0 writes tag0, index0 and so on. The
// payload appears as its length in bytes, not its contents.
void put_frame(PluginOutput& out, const P2pFrame& f, const std::string& suffix = "") {
  out["tag" + suffix] = std::to_string(f.tag);
  out["witness_hex" + suffix] = hex_encode(f.witness);
  out["index" + suffix] = std::to_string(f.index);
  out["total" + suffix] = std::to_string(f.total);
  out["payload_len" + suffix] = std::to_string(f.payload.size());
}

// Highest byte first: 258 is written as the bytes 0, 0, 1, 2.
void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// Inverse of put_be32. Fewer than four bytes would give a smaller number and no error, so the
// caller checks the length beforehand.
std::uint32_t get_be32(std::string_view b) {
  std::uint32_t v = 0;
  for (unsigned char c : b.substr(0, 4)) v = (v << 8) | c;
  return v;
}

// Reports no error: a parameter that is missing or does not parse leaves its field at the default,
// which is 1 for total and 32 zero bytes for the witness.
P2pFrame frame_from_params(const PluginInput& in) {
  P2pFrame f;
  if (auto t = param(in, "tag"))
    if (auto v = qy::text::parse_unsigned<std::uint8_t>(*t)) f.tag = normalised_tag(*v);
  f.witness.assign(32, '\0');
  // Cut or padded to exactly 32 bytes, since the binary layout stores no length for the witness: 2
  // decoded bytes get 30 zeros, and 40 are cut to the first 32.
  if (auto w = param(in, "witness_hex"))
    if (auto bytes = hex_decode(*w)) f.witness = bytes->substr(0, 32) + std::string(32 - std::min<std::size_t>(32, bytes->size()), '\0');
  if (auto i = param(in, "index"))
    if (auto v = qy::text::parse_unsigned<std::uint32_t>(*i)) f.index = *v;
  f.total = 1;
  if (auto t = param(in, "total"))
    if (auto v = qy::text::parse_unsigned<std::uint32_t>(*t)) f.total = *v;
  if (auto p = param(in, "payload"))
    if (auto bytes = hex_decode(*p)) f.payload = std::move(*bytes);
  return f;
}

class P2pPlugin : public DeclaredPlugin {
 public:
  P2pPlugin() : DeclaredPlugin(kDecl) {}
  PluginResult execute(const PluginInput& in) override {
    const std::string action = action_of(in, "frame");
    PluginOutput out;
    if (action == "frame") {
      out["action"] = "frame";
      auto f = parse_p2p_frame(card_text_of(in.content));
      if (!f) {
        out["error"] = f.error();
        out["result"] = "error";
        return out;
      }
      put_frame(out, *f);
      out["result"] = "ok";
      return out;
    }
    if (action == "frames") {
      // Pieces that do not parse are dropped, so count is the number of valid frames and can be 0
      // without an error.
      auto frames = parse_multiple_frames(card_text_of(in.content));
      out["action"] = "frames";
      out["count"] = std::to_string(frames.size());
      for (std::size_t i = 0; i < frames.size(); ++i) put_frame(out, frames[i], std::to_string(i));
      return out;
    }
    if (action == "detect") {
      bool hit = is_p2p(card_text_of(in.content));
      out["action"] = "detect";
      out["is_p2p"] = hit ? "true" : "false";
      if (hit) out["tile_html"] = render_p2p_tile_html(in.id, base_path_of(in));
      return out;
    }
    if (action == "ping") return PluginOutput{{"action", "ping"}, {"status", "pong"}, {"node", in.id}};
    if (action == "encode") {
      P2pFrame f = frame_from_params(in);
      out["action"] = "encode";
      out["encoded_hex"] = hex_encode(encode_p2p_frame(f));
      put_frame(out, f);
      return out;
    }
    if (action == "decode") {
      out["action"] = "decode";
      auto bytes = hex_decode(param_or(in, "encoded_hex", ""));
      if (!bytes) {
        out["error"] = bytes.error();
        return out;
      }
      auto f = decode_p2p_frame(*bytes);
      if (!f) {
        out["error"] = f.error();
        out["result"] = "error";
        return out;
      }
      put_frame(out, *f);
      out["result"] = "ok";
      return out;
    }
    return unknown_action(action);
  }
};

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return std::make_unique<P2pPlugin>(); }

std::expected<P2pFrame, std::string> parse_p2p_frame(std::string_view raw) {
  const std::string_view text = qy::text::trim(raw);
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // Splits at the first four colons only. What follows is the payload part as a whole, so a
  // further colon fails as invalid hex instead of making a sixth part.
  while (parts.size() < 4) {
    std::size_t c = text.find(':', at);
    if (c == std::string_view::npos) break;
    parts.push_back(text.substr(at, c - at));
    at = c + 1;
  }
  if (parts.size() < 4) return std::unexpected(fmt::format("not enough parts in frame: {} (need 5)", text));
  parts.push_back(text.substr(at));
  P2pFrame f;
  auto tag = qy::text::parse_unsigned<std::uint8_t>(parts[0]);
  if (!tag) return std::unexpected("invalid tag: " + tag.error());
  f.tag = normalised_tag(*tag);
  // 64 digits are the 32 bytes that the binary layout reserves; hex_decode alone would accept any
  // even length.
  if (parts[1].size() != 64)
    return std::unexpected(fmt::format("witness must be 64 hex chars, got {}: {}", parts[1].size(), parts[1]));
  auto w = hex_decode(parts[1]);
  if (!w) return std::unexpected("invalid witness hex: " + w.error());
  f.witness = std::move(*w);
  auto index = qy::text::parse_unsigned<std::uint32_t>(parts[2]);
  if (!index) return std::unexpected("invalid index: " + index.error());
  f.index = *index;
  auto total = qy::text::parse_unsigned<std::uint32_t>(parts[3]);
  if (!total) return std::unexpected("invalid total: " + total.error());
  f.total = *total;
  auto payload = hex_decode(parts[4]);
  if (!payload) return std::unexpected("invalid payload hex: " + payload.error());
  f.payload = std::move(*payload);
  return f;
}

std::expected<P2pFrame, std::string> decode_p2p_frame(std::string_view b) {
  if (b.size() < 5) return std::unexpected(std::string("frame too short: need at least 5 bytes"));
  // 41 is 1 byte of tag, 32 of witness, 4 of index and 4 of total, so the reads below stay in
  // range. Exactly 41 bytes means an empty payload.
  if (b.size() < 41) return std::unexpected(std::string("frame too short for witness+index+total"));
  P2pFrame f;
  f.tag = normalised_tag(static_cast<std::uint8_t>(b[0]));
  f.witness = std::string(b.substr(1, 32));
  f.index = get_be32(b.substr(33, 4));
  f.total = get_be32(b.substr(37, 4));
  f.payload = std::string(b.substr(41));
  return f;
}

// The tag is at byte 0, the witness at 1, index at 33, total at 37 and the payload from 41. The
// witness is written as it stands, so it must be 32 bytes long or the later fields shift away from
// where decode_p2p_frame reads them.
std::string encode_p2p_frame(const P2pFrame& f) {
  std::string out;
  out.push_back(static_cast<char>(f.tag));
  out += f.witness;
  put_be32(out, f.index);
  put_be32(out, f.total);
  out += f.payload;
  return out;
}

std::vector<P2pFrame> parse_multiple_frames(std::string_view text) {
  std::vector<P2pFrame> frames;
  std::size_t at = 0;
  // The <= lets text that ends in a newline yield one last empty line, which is skipped. A start
  // equal to the size is still valid for find and substr.
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = qy::text::trim(line);
    if (!line.empty())
      if (auto f = parse_p2p_frame(line)) frames.push_back(std::move(*f));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // Two frames joined by a comma on one line fail the first pass, because the comma lands in the
  // payload part and is not hex. The second pass then splits at commas, but a single valid line is
  // enough to skip it.
  if (!frames.empty()) return frames;
  at = 0;
  while (at <= text.size()) {
    std::size_t c = text.find(',', at);
    std::string_view piece =
        qy::text::trim(text.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at));
    if (!piece.empty())
      if (auto f = parse_p2p_frame(piece)) frames.push_back(std::move(*f));
    if (c == std::string_view::npos) break;
    at = c + 1;
  }
  return frames;
}

bool is_p2p(std::string_view text) {
  if (contains_any(text, {"[[p2p]]", "libp2p"})) return true;
  return !parse_multiple_frames(text).empty();
}

std::string html_escape(std::string_view s) { return card_escape(s); }

std::string render_p2p_tile_html(std::string_view id, std::string_view base) {
  // The id is escaped in two ways, attr_js for the string inside onclick and card_escape for the
  // output element's id. Both must reach the browser as the same text, since runP2p finds the
  // element by it.
  const std::string jid = attr_js(id);
  std::string out =
      "<div class=\"p2p-tile\" style=\"background:#1a1a2e;border:1px solid #2ecc71;border-radius:8px;padding:15px;"
      "margin:15px 0;font-family:monospace\">\n<h3 style=\"color:#2ecc71;margin:0 0 10px 0\">\U0001F4E1 P2P Frames</h3>\n"
      "<div style=\"display:flex;gap:10px;flex-wrap:wrap\">\n";
  for (auto [label, action] : {std::pair<std::string_view, std::string_view>{"\U0001F39E Frame", "frame"},
                               {"\U0001F39E Frames", "frames"},
                               {"\U0001F3D3 Ping", "ping"}})
    out += fmt::format(
        "<button class=\"p2p-btn\" onclick=\"runP2p('{}','{}')\" style=\"background:#2ecc71;color:#000;border:none;"
        "padding:8px 16px;border-radius:4px;cursor:pointer\">{}</button>\n",
        jid, action, label);
  out += fmt::format(
      "</div>\n<pre id=\"p2p-output-{}\" style=\"background:#0d0d1a;padding:10px;border-radius:4px;margin-top:10px;"
      "max-height:300px;overflow:auto;font-size:12px;display:none;white-space:pre-wrap\"></pre>\n</div>\n",
      card_escape(id));
  // The script's own braces are doubled because fmt::format reads single ones as placeholders; the
  // one real placeholder takes the base path as a script literal.
  out += fmt::format(
      "<script>function runP2p(id,action){{var out=document.getElementById('p2p-output-'+id);if(!out)return;"
      "out.style.display='block';out.textContent='\u23F3 Running...';"
      "fetch({}+'/plugin/p2p/'+encodeURIComponent(id),{{method:'POST',headers:{{'Content-Type':'application/json'}},"
      "body:JSON.stringify({{action:action}})}}).then(function(r){{return r.json();}}).then(function(d){{"
      "var lines=Object.keys(d).map(function(k){{return k+': '+d[k];}});out.textContent=lines.length?lines.join('\\n'):'done';}})"
      ".catch(function(e){{out.textContent='\u274C '+e.message;}});}}</script>",
      script_js(base));
  return out;
}

}  // namespace quillory::plugins::p2p
