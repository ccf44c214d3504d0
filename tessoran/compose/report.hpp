// The composition report: what the analysis answers (counts, unit reports,
// plan, diagnostics, generated files, the HTML fragment) and its JSON form.
// Plain values; report_json is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessoran::compose {

struct Counts {
  std::uint64_t tiles = 0;
  std::uint64_t nix = 0;
  std::uint64_t rust = 0;
  std::uint64_t vendor = 0;
  std::uint64_t diagnostics = 0;
  std::uint64_t errors = 0;
};

struct TileReport {
  std::string name;
  bool rendered = false;
  std::uint64_t bytes = 0;
};

struct NixReport {
  std::string name;
  bool parsed = false;
  std::uint64_t ast_nodes = 0;
  std::uint64_t errors = 0;
};

struct RustReport {
  std::string krate;  // written as "krate"
  std::string edition;
  std::uint64_t deps = 0;
  std::vector<std::string> artifacts;  // the manifest's path, then the source file's
};

struct VendorReport {
  std::string module;
  std::string source;
  std::string delegate;
};

struct Step {
  std::string step;
  std::string backend;
  std::string_view kind;  // "in-process" or "delegate"
  std::string detail;
  std::optional<std::string> endpoint;
};

struct Artifact {
  std::string path;
  std::string content;
};

struct Diag {
  std::string_view level;  // "error" or "warning"
  std::string at;
  std::string message;
  std::optional<std::uint64_t> line;    // with column, or neither
  std::optional<std::uint64_t> column;  // in characters
};

struct Report {
  std::string protocol = "composition/1";
  std::string name;
  bool ok = false;
  Counts counts;
  std::vector<TileReport> tiles;
  std::vector<NixReport> nix;
  std::vector<RustReport> rust;
  std::vector<VendorReport> vendor;
  std::vector<Step> plan;
  std::vector<Diag> diagnostics;
  std::vector<Artifact> artifacts;
  std::string fragment;
};

// The report as a JSON object (keys sorted on output); absent optional
// fields are left out. Should the conversion fail, {"error": its text, "ok": false}.
nlohmann::json report_json(const Report& report);

}  // namespace tessoran::compose
