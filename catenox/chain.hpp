// The hash-chained chunk split and its verification. A text is cut into
// pieces of at most chunk_size bytes on character boundaries; piece i is
// hashed as SHA-256(hash of piece i-1 ‖ piece), the first after 32 zero
// bytes, and written as "LC1|i/n|prev12hex|label|base64". The root is the
// last hash. Also the wire records of a split and a verification.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catenox/qr.hpp"

namespace catenox::chain {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of first immediately followed by second, through one context.
Digest sha256(std::string_view first, std::string_view second);
// Lower-case hex, two digits a byte.
std::string hex(const std::uint8_t* data, std::size_t size);
inline std::string hex(const Digest& d) { return hex(d.data(), d.size()); }

struct Chunk {
  std::string prev;  // 12 hex digits: the first 6 bytes of the previous hash
  std::string hash;  // 64 hex digits
  std::string text;  // the chunk text
  std::size_t index = 0;
  std::size_t total = 0;
  std::size_t bytes = 0;  // byte length of text
};

struct Split {
  std::string label;  // as given, bars included
  std::vector<Chunk> chunks;
  std::string root;
  std::size_t bytes = 0;
  std::size_t chars = 0;
  std::size_t chunk_size = 0;  // as passed
};

// A chunk size of 0 cuts as 1. Never fails.
Split split(std::string_view text, std::size_t chunk_size, std::string_view label);

// One chunk text taken apart.
struct Parsed {
  std::string prev;
  std::string label;
  std::string payload;  // trimmed of white space
  std::uint64_t index = 0;
  std::uint64_t total = 0;
};
// Leading byte-order marks dropped; none when it is not a chunk text.
std::optional<Parsed> parse(std::string_view text);

struct Verify {
  bool ok = false;
  std::uint64_t chunks = 0;  // texts that could be taken apart
  std::string root;          // empty when none could
  std::optional<std::string> expected;
  std::vector<std::string> problems;
};

// How many missing positions the problem text names before it says how
// many more there are.
inline constexpr std::size_t kMissingListed = 1000;

// Every defect of the input is a problem of the result; never fails.
Verify verify(const std::vector<std::string>& chunks, const std::optional<std::string>& root);

// Standard Base64 with padding, strict: the one canonical text of the
// bytes, nothing else.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace catenox::chain

namespace catenox {

// Request of a split: an object, or an array of the five values in order
// (null for an absent one).
struct SplitReq {
  std::string text;
  std::optional<std::uint64_t> chunk_size;
  std::optional<std::string> label;
  std::optional<std::string> ecc;
  std::optional<bool> qr;
};

struct ChunkOut {
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  std::string prev;
  std::string hash;
  std::string text;
  std::optional<qr::Qr> qr;
  std::optional<std::string> error;
};

struct SplitOut {
  bool ok = true;
  std::string label;
  std::uint64_t bytes = 0;
  std::uint64_t chars = 0;
  std::uint64_t chunk_size = 0;
  std::string ecc;
  std::uint64_t capacity = 0;
  std::vector<ChunkOut> chunks;
  std::string root;
  std::vector<std::string> problems;
};

// Request of a verification: an object, or an array of the two values.
struct VerifyReq {
  std::vector<std::string> chunks;
  std::optional<std::string> root;
};

const qy::json::Record<SplitReq>& split_req_record();
const qy::json::Record<ChunkOut>& chunk_out_record();
const qy::json::Record<SplitOut>& split_out_record();
const qy::json::Record<VerifyReq>& verify_req_record();
const qy::json::Record<chain::Verify>& verify_record();

}  // namespace catenox
