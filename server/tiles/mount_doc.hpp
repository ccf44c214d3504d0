// Records of the tile protocol "jolv-tile/1": the mount document with its
// provider, the tile request a provider receives and the tile response it
// answers with, plus their strict readers and writers.
//
// Readers refuse duplicate members (in documents), nulls outside the "or
// null" members, wrong types and out-of-range numbers; unknown members are
// skipped. Errors from reading a text carry its line and column.
// Everything here is a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillory::tile_mount {

template <typename T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kProtocol = "jolv-tile/1";

struct BuiltinProvider {
  std::string route;
  bool operator==(const BuiltinProvider&) const = default;
};
struct CdylibProvider {
  std::string path;
  std::optional<std::string> op;  // present: plug-in ABI; absent: tile ABI
  bool operator==(const CdylibProvider&) const = default;
};
struct ExecProvider {
  std::vector<std::string> command;
  std::uint64_t timeout_ms = 3000;
  bool operator==(const ExecProvider&) const = default;
};
struct HttpProvider {
  std::string base;
  std::uint64_t timeout_ms = 3000;
  bool operator==(const HttpProvider&) const = default;
};
struct StaticProvider {
  std::string dir;
  std::string index = "index.html";
  bool operator==(const StaticProvider&) const = default;
};

// One of the five kinds, in their declared order.
struct Provider {
  std::variant<BuiltinProvider, CdylibProvider, ExecProvider, HttpProvider, StaticProvider> v;
  bool operator==(const Provider&) const = default;

  // "builtin", "cdylib", "exec", "http" or "static".
  std::string_view kind() const;
  // One line describing the provider (route, path [· op], command, base, dir).
  std::string detail() const;
};

// A deployment component a tile declares. Checked by the deployment
// hydration validator the mount table is given.
struct HydrationSlot {
  std::string id;
  std::string status;  // "deployed", "declared", "missing", "not_applicable"
  std::vector<std::string> evidence;
  std::string note;
  bool operator==(const HydrationSlot&) const = default;
};

struct MountDoc {
  std::string protocol = std::string(kProtocol);
  std::string name;
  std::string title;
  std::string version;
  std::string description;
  Provider provider;
  std::vector<std::uint64_t> a11y;
  std::vector<std::string> tags;
  std::string source;
  std::vector<HydrationSlot> hydration;
  std::optional<std::string> auth;
  bool forward_auth = false;
  bool operator==(const MountDoc&) const = default;
};

struct TileRequest {
  std::string protocol = std::string(kProtocol);
  std::string mount;
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::optional<std::string> body;
  std::map<std::string, std::string> forward_headers;  // never serialised

  static TileRequest make(std::string mount, std::string method, std::string path,
                          std::map<std::string, std::string> query,
                          std::optional<std::string> body);
  // Compact JSON, members in declared order, query keys ascending.
  std::string to_json() const;
};

struct TileResponse {
  std::uint16_t status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::map<std::string, std::string> headers;
  std::string body;
  std::optional<std::string> body_base64;
  bool operator==(const TileResponse&) const = default;

  // 200, HTML, the given body.
  static TileResponse html(std::string body);
  // The given status, plain text, the message and one line feed.
  static TileResponse error(std::uint16_t status, std::string_view message);
};

// Reads one JSON object holding a mount document; only white space may
// follow it. Errors name the problem and, where one applies, "at line L,
// column C".
Result<MountDoc> read_mount_doc(std::string_view text);

// Reads a document from the start of text and reports how many bytes the
// JSON value took (for scanning successive values in a paste).
Result<MountDoc> read_mount_doc_prefix(std::string_view text, std::size_t& consumed);

// Writers: same members, order and omissions; pretty uses two-space indent.
std::string write_mount_doc_pretty(const MountDoc& doc);
std::string write_mount_doc_compact(const MountDoc& doc);

// The provider as a JSON value (kind first, then the kind's members).
nlohmann::ordered_json provider_json(const Provider& p);
nlohmann::ordered_json mount_doc_json(const MountDoc& doc);

// Reads a response from an already parsed JSON object (later duplicate
// members have replaced earlier ones).
Result<TileResponse> read_tile_response(const nlohmann::json& value);

}  // namespace quillory::tile_mount
