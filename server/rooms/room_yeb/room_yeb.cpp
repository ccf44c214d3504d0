/*
 * Creates, reads and checks room invitations, which are colon-separated hex envelopes holding a
 * tag, a relay, a secret and a peer. Creating, joining and linking each take plain text or a JSON
 * object, build an Invite from it, check it, and answer with the link, the code and the room id.
 * The room id is computed from the secret alone, so everyone with the same secret arrives at the
 * same room. Settings come from the input first, then from Config, then from a built-in or drawn
 * value. Failures travel back as message strings, and calls share no mutable state.
 */
#include "server/rooms/room_yeb/room_yeb.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>

#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/core/settings.hpp"

namespace room_yeb {

namespace {

constexpr std::string_view kTag = "qvinvite";
// The hex spelling of kTag in lower case. find_code searches for this form and decode_invite
// compares the decoded bytes with kTag, so the two must change together.
constexpr std::string_view kHexTag = "7176696e76697465";
constexpr std::size_t kMaxSecret = 1024;
// Fresh secrets are 32 random bytes; a shorter one is guessable.
constexpr std::size_t kMinSecret = 32;

// Values of n random bytes take, in expectation: 256 (1 - (255/256)^n).
double expected_distinct(std::size_t n) { return 256.0 * (1.0 - std::pow(255.0 / 256.0, static_cast<double>(n))); }

// With steps set, counts the distinct differences between neighbouring bytes, modulo 256, instead
// of the bytes themselves. That exposes regular sequences: 0, 1, 2 ... 31 has 32 distinct values
// but a single distinct step.
std::size_t distinct(const Bytes& b, bool steps) {
  std::array<bool, 256> seen{};
  std::size_t count = 0;
  for (std::size_t i = steps ? 1 : 0; i < b.size(); ++i) {
    const auto v = static_cast<std::uint8_t>(steps ? b[i] - b[i - 1] : b[i]);
    if (!seen[v]) ++count;
    seen[v] = true;
  }
  return count;
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool code_char(char c) { return hex_val(c) >= 0 || c == ':'; }

// The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be negative
// there and pass for control characters.
bool has_control(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

bool web_relay(std::string_view relay) {
  std::string lower(relay.substr(0, 8));
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.starts_with("https://")) return relay.size() > 8;
  return lower.starts_with("http://") && relay.size() > 7;
}

// 64-bit FNV-1a with the lane number hashed ahead of the secret, so that digest gets four
// different values from one secret. Changing the constants or the order would change every room
// id.
std::uint64_t fnv1a(std::uint8_t lane, const Bytes& secret) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto step = [&h](std::uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ULL;
  };
  step(lane);
  for (auto b : secret) step(b);
  return h;
}

std::string trimmed(std::string_view s) { return std::string(qy::text::trim(s)); }

Result answer_from(const Invite& invite, std::string_view origin) { return invite_json(invite, origin); }

}  // namespace

// explicit_bzero is used because a plain memset just before the memory is freed may be optimised
// away. The size test keeps a possibly null data() out of the call.
Invite::~Invite() {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
}

// The field order is relay, secret, peer, then the extras, and decode_invite reads it by position.
// Extra fields are written back unchanged, so an invitation with more fields than this code knows
// survives decoding and encoding.
std::string Invite::encode() const {
  std::vector<Bytes> fields;
  fields.reserve(3 + extra.size());
  fields.push_back(latin1_bytes(relay));
  fields.push_back(secret);
  fields.push_back(latin1_bytes(peer));
  for (const auto& e : extra) fields.push_back(e);
  std::string code = envelope_encode(kTag, fields);
  // The field list holds its own copy of the secret, which the destructor of Invite does not
  // reach.
  if (!fields[1].empty()) explicit_bzero(fields[1].data(), fields[1].size());
  return code;
}

// Gives 64 hex digits. Relay and peer play no part, so a link with another relay still names the
// same room.
std::string Invite::room() const {
  auto d = digest(secret);
  return hex_encode(Bytes(d.begin(), d.end()));
}

std::array<std::uint8_t, 32> digest(const Bytes& secret) {
  std::array<std::uint8_t, 32> out{};
  for (std::uint8_t lane = 0; lane < 4; ++lane) {
    std::uint64_t h = fnv1a(lane, secret);
    // Each lane is written with its highest byte first: for lane 1, i = 0 shifts by 56 and fills
    // out[8], and i = 7 shifts by 0 and fills out[15].
    for (int i = 0; i < 8; ++i) out[lane * 8 + i] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
  }
  return out;
}

std::string hex_encode(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

// Accepts both letter cases. Odd length or a non-hex character gives nullopt, while empty text is
// valid and gives zero bytes; envelope_decode relies on that for empty fields.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_val(text[2 * i]), lo = hex_val(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Empty fields keep their colon, so positions are preserved: tag "ab" with the fields 01 and
// nothing becomes "6162:01:".
std::string envelope_encode(std::string_view tag, const std::vector<Bytes>& fields) {
  std::string out = hex_encode(Bytes(tag.begin(), tag.end()));
  for (const auto& f : fields) {
    out += ':';
    out += hex_encode(f);
  }
  return out;
}

// The reverse of envelope_encode: "6162:01:" gives the tag "ab", a field 01 and an empty field.
// Only the tag must not be empty.
std::expected<Envelope, std::string> envelope_decode(std::string_view text) {
  Envelope env;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t colon = text.find(':', start);
    std::string_view field = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    auto bytes = hex_decode(field);
    if (first) {
      if (field.empty() || !bytes) return std::unexpected("not an envelope: the first field is not hex");
      env.tag = std::move(*bytes);
      first = false;
    } else {
      if (!bytes) return std::unexpected("not an envelope: a field is not hex");
      env.fields.push_back(std::move(*bytes));
    }
    if (colon == std::string_view::npos) break;
    // After a trailing colon, start equals the text's length; substr allows that and yields the
    // final empty field.
    start = colon + 1;
  }
  return env;
}

// Stores one byte per code point, the low eight bits. Text up to U+00FF comes back intact through
// latin1_text; a higher point is reduced, so U+0141 is stored as 41.
Bytes latin1_bytes(std::string_view utf8) {
  Bytes out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) out.push_back(static_cast<std::uint8_t>(qy::text::next_code_point(utf8, pos) & 0xFF));
  return out;
}

std::string latin1_text(const Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (auto b : bytes) qy::text::append_utf8(out, b);
  return out;
}

// Accepts a secret of 1 to 1024 bytes, which is looser than check_invite, and does not look at the
// relay or peer. Callers run check_fields or check_invite on the result.
std::expected<Invite, std::string> decode_invite(std::string_view text) {
  auto env = envelope_decode(qy::text::trim(text));
  if (!env) return std::unexpected(env.error());
  // The tag can be arbitrary bytes, so it is made valid UTF-8 and quoted before it goes into the
  // message.
  if (std::string_view(reinterpret_cast<const char*>(env->tag.data()), env->tag.size()) != kTag) {
    std::string tag(env->tag.begin(), env->tag.end());
    return std::unexpected("not an invitation: tag is " + qy::text::debug_quoted(qy::text::utf8_lossy(tag)) +
                           ", expected qvinvite");
  }
  auto& f = env->fields;
  if (f.size() < 3)
    return std::unexpected("not an invitation: " + std::to_string(f.size()) +
                           " fields, expected at least 3 (relay, secret, peer)");
  // The secret is still a plain byte vector here, not yet owned by an Invite, so this path has to
  // wipe it itself.
  if (f[1].empty() || f[1].size() > kMaxSecret) {
    std::string msg = "not an invitation: the secret is " + std::to_string(f[1].size()) + " bytes, expected 1..=1024";
    if (!f[1].empty()) explicit_bzero(f[1].data(), f[1].size());  // no buffer to clear when empty
    return std::unexpected(msg);
  }
  Invite inv;
  inv.relay = latin1_text(f[0]);
  inv.secret = std::move(f[1]);
  inv.peer = latin1_text(f[2]);
  for (std::size_t i = 3; i < f.size(); ++i) inv.extra.push_back(std::move(f[i]));
  return inv;
}

// The part of the checks that also holds for links, where a secret shorter than 32 bytes is let
// through.
std::expected<void, std::string> check_fields(const Invite& invite) {
  if (!web_relay(invite.relay))
    return std::unexpected("the relay " + qy::text::debug_quoted(invite.relay) + " is not an http(s) URL");
  if (has_control(invite.relay)) return std::unexpected(std::string("the relay holds a control character"));
  if (has_control(invite.peer)) return std::unexpected(std::string("the peer holds a control character"));
  return {};
}

std::expected<void, std::string> check_invite(const Invite& invite) {
  if (invite.secret.size() < kMinSecret || invite.secret.size() > kMaxSecret)
    return std::unexpected("the secret is " + std::to_string(invite.secret.size()) + " bytes, expected 32..=1024");
  return check_fields(invite);
}

nlohmann::json invite_json(const Invite& invite, std::string_view origin) {
  std::string code = invite.encode();
  nlohmann::json out = nlohmann::json::object();
  // The link must be built before code is moved from on the next line. The code follows "#"
  // because browsers do not send a URL's fragment to the server.
  out["link"] = trimmed(origin) + "#" + code;
  out["code"] = std::move(code);
  out["ok"] = true;
  out["peer"] = invite.peer;
  out["relay"] = invite.relay;
  out["room"] = invite.room();
  return out;
}

// Finds the first invitation anywhere in the text, so a bare code, a full link or a sentence
// around one will do. It runs from the tag to the first character that is neither hex nor a colon:
// in "#7176696e76697465:ab, thanks" it ends before the comma.
std::optional<std::string> find_code(std::string_view text) {
  // Only A-Z are lowered, so byte offsets match the input's.
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto at = lower.find(kHexTag);
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at;
  while (end < text.size() && code_char(text[end])) ++end;
  return std::string(text.substr(at, end - at));
}

// Only text that starts with "{" after trimming is parsed. Anything else, a JSON array or quoted
// string included, is passed on as plain text, and the caller decides what it means.
std::expected<Input, std::string> json_input(std::string_view text) {
  std::string_view t = qy::text::trim(text);
  if (t.empty() || t.front() != '{') return Input{PlainText{std::string(t)}};
  auto v = qy::json::parse(t);
  if (!v) return std::unexpected("input is not JSON: " + v.error());
  if (!v->is_object()) return std::unexpected("input must be a JSON object");
  return Input{std::move(*v)};
}

// A missing, null or empty member counts as not given, so the caller's default applies; a value of
// another type is an error rather than being ignored.
std::expected<std::optional<std::string>, std::string> option_member(const nlohmann::json& obj,
                                                                     std::string_view key) {
  if (!obj.is_object()) return std::optional<std::string>{};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string(key) + " must be a string, got " + qy::json::dump(*it));
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{s};
}

std::expected<Bytes, std::string> urandom_bytes(std::size_t n, const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("open ") + path + ": " + qy::text::last_os_error());
  Bytes out(n);
  std::size_t got = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal, so it repeats
  // until the buffer is full. End of file is a failure: a partly filled buffer would leave zero
  // bytes in a secret.
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // The reason is fetched before close, which may overwrite errno.
      std::string why = r < 0 ? qy::text::last_os_error() : "failed to fill whole buffer";
      ::close(fd);
      return std::unexpected(std::string("read ") + path + ": " + why);
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return out;
}

namespace {

// Reads the named members in order; the first failure wins.
struct Options {
  // Borrowed from the parsed input, which must outlive this object. It stays null for plain text,
  // and then each get finds nothing.
  const nlohmann::json* obj = nullptr;
  std::optional<std::string> error;
  // Once a member has failed, later calls return nothing and keep the first message. A caller can
  // therefore read several members and test error once, but must do so before using them.
  std::optional<std::string> get(std::string_view key) {
    if (error || !obj) return std::nullopt;
    auto v = option_member(*obj, key);
    if (!v) {
      error = v.error();
      return std::nullopt;
    }
    return *v;
  }
};

std::string origin_of(const std::optional<std::string>& given, const Config& config) {
  if (given) return *given;
  if (config.origin) return *config.origin;
  return std::string(quillory::core::kDefaultInviteLinkOrigin);
}

// Steps shared by join and link: the invitation and the parsed input.
struct Source {
  Invite invite;
  const nlohmann::json* obj = nullptr;
};

// Joining needs a full-length secret and keeps the relay and peer of the invitation. Linking
// accepts shorter secrets and lets the input replace both.
Result join_or_link(const Config& config, std::string_view input, bool link) {
  auto in = json_input(input);
  if (!in) return std::unexpected(in.error());
  const std::string_view missing =
      link ? "room_link needs an invitation link or code" : "room_join needs an invitation link or code";
  std::string source;
  Options opt;
  if (auto* obj = std::get_if<nlohmann::json>(&*in)) {
    opt.obj = obj;
    auto invite = opt.get("invite");
    if (opt.error) return std::unexpected(*opt.error);
    if (!invite) return std::unexpected(std::string(missing));
    source = *invite;
  } else {
    source = std::get<PlainText>(*in).text;
    if (source.empty() && !link) return std::unexpected(std::string(missing));
  }
  auto code = find_code(source);
  if (!code) return std::unexpected("no qvinvite invitation found in the input");
  auto invite = decode_invite(*code);
  if (!invite) return std::unexpected(invite.error());
  // Replacements go in before the check below, so a relay or peer from the input meets the same
  // rules as one from the invitation.
  if (link) {
    auto relay = opt.get("relay");
    auto peer = opt.get("peer");
    if (opt.error) return std::unexpected(*opt.error);
    if (relay) invite->relay = *relay;
    if (peer) invite->peer = *peer;
  }
  // What is stored and handed on must be sound: a joined invite in full, a
  // link's relay and peer.
  if (auto ok = link ? check_fields(*invite) : check_invite(*invite); !ok) return std::unexpected(ok.error());
  auto origin = opt.get("origin");
  if (opt.error) return std::unexpected(*opt.error);
  return answer_from(*invite, origin_of(origin, config));
}

}  // namespace

// Asks for at least half the distinct values, and half the distinct steps, that random bytes would
// show on average. For 32 bytes the averages are about 30.1 and 29.3, so 16 values and 15 steps
// are needed. A repeated byte fails the first test, a counter the second.
bool random_strength(const Bytes& secret) {
  if (secret.size() < kMinSecret) return false;
  const double half = expected_distinct(secret.size()) / 2;
  return static_cast<double>(distinct(secret, false)) >= half &&
         static_cast<double>(distinct(secret, true)) >= expected_distinct(secret.size() - 1) / 2;
}

Result room_create(const Config& config, std::string_view input) {
  auto in = json_input(input);
  if (!in) return std::unexpected(in.error());
  Options opt;
  std::optional<std::string> peer;
  if (auto* obj = std::get_if<nlohmann::json>(&*in)) {
    opt.obj = obj;
    peer = opt.get("peer");
  } else if (auto& t = std::get<PlainText>(*in).text; !t.empty()) {
    peer = t;
  }
  auto relay = opt.get("relay");
  auto origin = opt.get("origin");
  auto secret_hex = opt.get("secret");
  if (opt.error) return std::unexpected(*opt.error);

  Invite inv;
  if (secret_hex) {
    auto secret = hex_decode(*secret_hex);
    if (!secret) return std::unexpected("secret must be even-length hex");
    if (secret->size() > kMaxSecret) {
      // Wiping clears the bytes but not the size, so the message below still reports the right
      // length.
      explicit_bzero(secret->data(), secret->size());
      return std::unexpected("secret is " + std::to_string(secret->size()) + " bytes, expected 1..=1024");
    }
    inv.secret = std::move(*secret);
    // A secret of 1 to 31 bytes skips this test and is refused by check_invite below, whose
    // message names the length.
    if (inv.secret.size() >= kMinSecret && !random_strength(inv.secret))
      return std::unexpected("the secret must be " + std::to_string(kMinSecret) +
                             " random bytes or more: leave it out and the server draws one");
  }
  if (!peer) peer = config.peer;
  if (!peer) {
    auto r = urandom_bytes(4);
    if (!r) return std::unexpected(r.error());
    // Four random bytes give eight hex digits after the prefix.
    peer = "agent-" + hex_encode(*r);
  }
  if (inv.secret.empty()) {
    // An empty given secret counts as none: a fresh one is drawn.
    auto r = urandom_bytes(32);
    if (!r) return std::unexpected(r.error());
    inv.secret = std::move(*r);
  }
  inv.peer = std::move(*peer);
  inv.relay = relay ? *relay : config.relay ? *config.relay : std::string(quillory::core::kDefaultRoomRelay);
  // Runs on the finished invitation, so a relay or peer taken from config is checked like one from
  // the input.
  if (auto ok = check_invite(inv); !ok) return std::unexpected(ok.error());
  return answer_from(inv, origin_of(origin, config));
}

Result room_join(const Config& config, std::string_view input) { return join_or_link(config, input, false); }
Result room_link(const Config& config, std::string_view input) { return join_or_link(config, input, true); }

}  // namespace room_yeb
