// Room invitations: a relay URL, a secret and a peer name carried as one
// invite code ("7176696e76697465:{relay}:{secret}:{peer}[:extra...]", each
// field lower-case hex) or as an invite link ("{origin}#{code}"). The room id
// is computed from the secret alone, so every holder of an invitation finds
// the same room.
//
// The room id is four 64-bit FNV-1a lanes over (lane byte, secret): peers
// compute it the same way, so it stays as it is, but it is not a
// cryptographic hash and says nothing about the secret's strength.
//
// The operations take a set of caller defaults and one input (a JSON object
// or plain text) and answer the invite answer
// {"code","link","ok","peer","relay","room"} or an error text.
//
// Pure functions (room_create reads "/dev/urandom"), safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace room_yeb {

using Bytes = std::vector<std::uint8_t>;

struct Invite {
  std::string relay;  // UTF-8 in memory; one byte per character in a code
  Bytes secret;       // 1..1024 bytes
  std::string peer;
  std::vector<Bytes> extra;

  Invite() = default;
  Invite(const Invite&) = default;
  Invite(Invite&&) = default;
  Invite& operator=(const Invite&) = default;
  Invite& operator=(Invite&&) = default;
  ~Invite();  // wipes the secret

  std::string encode() const;
  std::string room() const;
};

struct Config {
  std::optional<std::string> relay;
  std::optional<std::string> origin;
  std::optional<std::string> peer;
};

using Result = std::expected<nlohmann::json, std::string>;

// A secret the caller brings must have the strength of 32 random bytes.
// Strength cannot be read off the bytes, so this refuses what is visibly
// not random: fewer than 32 bytes, or bytes (or steps between neighbouring
// bytes, mod 256) that take fewer than half the distinct values random
// bytes of that length take in expectation (16 of about 30 for 32 bytes;
// random bytes fall below with odds under 1 in 10^10). Zeros, repeats,
// counting runs and short alphabets fall out.
bool random_strength(const Bytes& secret);
// Create draws the secret from the system's random source unless the input
// brings one of random_strength().
Result room_create(const Config& config, std::string_view input);
Result room_join(const Config& config, std::string_view input);
Result room_link(const Config& config, std::string_view input);

// The codec alone: any secret of 1..1024 bytes (stored rooms rely on it).
std::expected<Invite, std::string> decode_invite(std::string_view text);
// What create and join accept: a secret of 32..1024 bytes ("the secret is
// N bytes, expected 32..=1024"), an http(s) relay, no control characters in
// relay or peer. Link, which keeps the stored secret, checks relay and peer.
std::expected<void, std::string> check_invite(const Invite& invite);
std::expected<void, std::string> check_fields(const Invite& invite);
nlohmann::json invite_json(const Invite& invite, std::string_view origin);
std::optional<std::string> find_code(std::string_view text);
std::array<std::uint8_t, 32> digest(const Bytes& secret);

std::string envelope_encode(std::string_view tag, const std::vector<Bytes>& fields);
struct Envelope {
  Bytes tag;
  std::vector<Bytes> fields;
};
std::expected<Envelope, std::string> envelope_decode(std::string_view text);

std::string hex_encode(const Bytes& bytes);
std::optional<Bytes> hex_decode(std::string_view text);

// Plain text (the trimmed input), a JSON object, or an error text.
struct PlainText {
  std::string text;
};
using Input = std::variant<PlainText, nlohmann::json>;
std::expected<Input, std::string> json_input(std::string_view text);

// A set option member: a non-empty string; absent, null and "" are unset;
// another type fails with "{key} must be a string, got {json}".
std::expected<std::optional<std::string>, std::string> option_member(const nlohmann::json& obj,
                                                                     std::string_view key);

// n bytes from the random device, opened afresh ("open {path}: {os}",
// "read {path}: {os}"). The path is a seam for tests.
std::expected<Bytes, std::string> urandom_bytes(std::size_t n, const char* path = "/dev/urandom");

// Text in a code: the low 8 bits of each code point; and back (ISO 8859-1).
Bytes latin1_bytes(std::string_view utf8);
std::string latin1_text(const Bytes& bytes);

}  // namespace room_yeb
