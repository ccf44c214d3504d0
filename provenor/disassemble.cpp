/*
 * Builds a source, then runs the inspection program on the compiled module and turns its listing
 * into JSON. write_inspect has to put that program in the work folder before disassemble is
 * called, since the second run opens it there by path. disassemble passes that run's standard
 * output through parse_listing, and disassemble_json joins the declarations with the build's own
 * answer.
 */
#include "provenor/disassemble.hpp"

#include "lib/fs/fs.hpp"
#include "lib/text/text.hpp"
#include "provenor/inspect_lean.hpp"
#include "provenor/limits.hpp"
#include "provenor/runner.hpp"
#include "provenor/scan.hpp"

namespace qy::provenor {

// Mode 0644 gives every user read access, which a run under a user id of its own needs. An
// existing file is replaced, so the program on disk matches this binary.
std::expected<void, std::string> write_inspect(const std::filesystem::path& work) {
  const auto file = work / "inspect.lean";
  // A unique temporary and a rename: a listing run never reads half a file.
  if (auto wrote = qy::fs::write_atomic(file, kInspectLean, {.mode = 0644, .durable = false}); !wrote)
    return std::unexpected(qy::text::utf8_lossy(file.string()) + ": " + wrote.error());
  return {};
}

std::vector<Declaration> parse_listing(std::string_view listing) {
  std::vector<Declaration> out;
  for (std::string_view line : source_lines(listing)) {
    // Skips the closing "# declarations N" line the inspection program prints after its rows.
    if (!line.empty() && line.front() == '#') continue;
    if (qy::text::trim(line).empty()) continue;
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    // Cuts at the first tabs until five fields are taken; the last field found takes the rest of
    // the line. "def\tf\tsafe\t-\tNat" gives five, a line with three tabs gives four and is
    // dropped, and an empty field between two tabs is kept as an empty string.
    while (fields.size() < 5) {
      std::size_t tab = line.find('\t', pos);
      if (tab == std::string_view::npos) {
        fields.push_back(line.substr(pos));
        break;
      }
      fields.push_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    if (fields.size() < 5) continue;
    // With more than five fields the fifth ends at the next tab.
    out.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), std::string(fields[3]),
                   std::string(fields[4])});
  }
  return out;
}

nlohmann::json declaration_json(const Declaration& d) {
  return {{"extern_", d.extern_}, {"kind", d.kind}, {"name", d.name}, {"safety", d.safety}, {"type", d.type}};
}

nlohmann::json counts_json(const std::vector<Declaration>& declarations) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& d : declarations) {
    // Indexing adds a null member for a kind not met before, which then becomes 1: def, def,
    // theorem gives {"def": 2, "theorem": 1}.
    auto& n = out[d.kind];
    n = n.is_null() ? 1 : n.get<std::uint64_t>() + 1;
  }
  return out;
}

// An error is returned only when a step could not be carried out. A source that does not compile,
// or a listing that ends badly, comes back as a Build with ok false and no declarations.
std::expected<std::pair<Build, std::vector<Declaration>>, std::string> disassemble(const App& app,
                                                                                     std::string_view source) {
  auto build = compile(app, source);
  if (!build) return std::unexpected(build.error());
  if (!build->ok) return std::pair{std::move(*build), std::vector<Declaration>{}};

  // The listing imports the module, so its initialize blocks run: in a
  // folder of its own, confined as a build is.
  auto olean = read_regular(build->dir / "Post.olean", kFileSize);
  if (!olean) return std::unexpected(qy::text::utf8_lossy((build->dir / "Post.olean").string()) + ": " + olean.error());
  // A second folder, apart from the build's, receives copies of the module and its source. It is a
  // local, so it outlives the run below and goes when this function returns.
  auto folder = BuildFolder::make(app, source);
  if (!folder) return std::unexpected(folder.error());
  if (auto put = folder->put("Post.olean", *olean); !put) return std::unexpected(put.error());
  if (auto put = folder->put("Post.lean", source); !put) return std::unexpected(put.error());
  auto run = execute(confined_command(app, *folder, {"--run", (app.work / "inspect.lean").string(), std::string(kModule)}),
                     app.timeout, folder->path(), confinement(app, *folder));
  if (!run) return std::unexpected(run.error());
  if (!run->ok) {
    // The build itself succeeded, but the answer must not say so without a listing: ok is turned
    // back and the build's diagnostics are replaced by those of the listing run.
    build->ok = false;
    DiagnosticList diagnostics;
    diagnostics.add(run->stderr_text);
    build->diagnostics = std::move(diagnostics.items);
    build->truncated = diagnostics.truncated;
    // Called after the replacement above, so nothing it notes on the build is overwritten.
    note_stop(*build, run->stopped);
    return std::pair{std::move(*build), std::vector<Declaration>{}};
  }
  auto declarations = parse_listing(run->stdout_text);
  return std::pair{std::move(*build), std::move(declarations)};
}

nlohmann::json disassemble_json(const Build& build, const std::vector<Declaration>& declarations) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : declarations) list.push_back(declaration_json(d));
  nlohmann::json out = build_json(build, list);
  // Set after build_json has filled the object, so this value stands whatever that call put under
  // the same key.
  out["action"] = "disassemble";
  out["counts"] = counts_json(declarations);
  return out;
}

}  // namespace qy::provenor
