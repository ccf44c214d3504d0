// DAG-CBOR: the writer primitives the block records are built from, the
// encoding of a JSON value, and a decoder into the JSON value model.
//
// Writing: every head in its shortest form, definite lengths only, floats
// as 64 bits, links as tag 42 over 0x00 and the binary CID.
// Reading: one data item and nothing after it; nesting at most kMaxDepth;
// every declared length is checked against the bytes that are left before
// anything is reserved; text must be UTF-8; map keys must be distinct text
// strings. A link becomes {"/": "<CID text>"}, a byte string a binary value.
// Indefinite lengths, tags other than 42, undefined and the other simple
// values, NaN and infinities, and integers below -2^63 are refused.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/multiformats/multiformats.hpp"

namespace qy::mf::cbor {

enum class Major : unsigned {
  unsigned_int = 0,
  negative_int = 1,
  bytes = 2,
  text = 3,
  array = 4,
  map = 5,
  tag = 6,
  simple = 7,
};

inline constexpr int kMaxDepth = 256;
inline constexpr std::uint64_t kLinkTag = 42;

// ---- writer primitives (append to out) ----
void write_head(std::string& out, Major major, std::uint64_t n);
void write_uint(std::string& out, std::uint64_t v);
void write_int(std::string& out, std::int64_t v);
void write_text(std::string& out, std::string_view s);
void write_bytes(std::string& out, ByteSpan b);
void write_bool(std::string& out, bool v);
void write_null(std::string& out);
void write_float(std::string& out, double v);
void write_link(std::string& out, const Cid& cid);

// How encode orders the members of an object.
enum class KeyOrder {
  member,     // as the value holds them (json: by name; ordered_json: as inserted)
  canonical,  // shorter keys first, then bytewise (the DAG-CBOR map order)
};

// A JSON value as DAG-CBOR. Fails on NaN or infinities, text that is not
// UTF-8 and nesting deeper than kMaxDepth.
Result<std::string> encode(const nlohmann::json& v, KeyOrder order = KeyOrder::member);
Result<std::string> encode(const nlohmann::ordered_json& v, KeyOrder order = KeyOrder::member);

// One data item as a JSON value; the error names what is wrong and the
// byte offset where it was found.
Result<nlohmann::json> decode(ByteSpan in);

}  // namespace qy::mf::cbor
