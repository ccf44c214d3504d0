/*
 * Compiles one composition text into a Report in a single pass. analyse_with makes an Analysis
 * whose run() decodes the text and then calls one method per section, each adding diagnostics,
 * rows or artifacts to the shared report_. The order matters: the name and label are set before
 * the methods that build paths and ids from them, plan() counts rows that earlier methods added,
 * and finish() tallies at the end. A faulty unit becomes a diagnostic and the pass goes on, while
 * a text that cannot be decoded ends it early.
 */
#include "tessoran/compose/analysis.hpp"

#include <unordered_set>
#include <utility>

#include "lib/text/text.hpp"
#include "tessoran/compose/document.hpp"
#include "tessoran/compose/fragment.hpp"
#include "tessoran/compose/names.hpp"
#include "tessoran/compose/position.hpp"
#include "tessoran/nix/parser.hpp"

namespace tessoran::compose {

namespace {

constexpr std::string_view kError = "error";
constexpr std::string_view kWarning = "warning";
constexpr std::string_view kInProcess = "in-process";
constexpr std::string_view kDelegate = "delegate";

bool blank(std::string_view s) { return qy::text::trim(s).empty(); }

// It holds views and a reference, so the caller's text, ids and catalogue must outlive it. run()
// moves report_ out, so one instance serves one run.
class Analysis {
 public:
  Analysis(std::string_view text, std::string_view paste_id, std::string_view base_path, const Catalogue& catalogue)
      : text_(text), paste_id_(paste_id), base_path_(base_path), catalogue_(catalogue) {}

  Report run() {
    auto doc = read_document(text_);
    if (!doc) return unreadable(doc.error());
    const Composition& c = *doc;

    report_.name = c.name ? slug(*c.name) : "composition";
    protocol(c);
    label_ = blank(paste_id_) ? std::string("compose") : std::string(paste_id_);
    tiles(c);
    nix(c);
    rust(c);
    vendor(c);
    const std::string pipeline = build(c);
    plan(c, pipeline);
    finish();
    return std::move(report_);
  }

 private:
  // Without a position the line and column stay empty, which is the case for faults found after
  // decoding, Nix syntax errors aside.
  void diag(std::string_view level, std::string at, std::string message,
            std::optional<LineCol> pos = std::nullopt) {
    Diag d{level, std::move(at), std::move(message), std::nullopt, std::nullopt};
    if (pos) {
      d.line = pos->line;
      d.column = pos->column;
    }
    report_.diagnostics.push_back(std::move(d));
  }

  // Runs after the last diagnostic has been added, since counts and ok are taken from the list as
  // it stands. Warnings are counted but leave ok true. The fragment is rendered last so that the
  // report handed to it already has its totals.
  void finish() {
    Counts& n = report_.counts;
    n.tiles = report_.tiles.size();
    n.nix = report_.nix.size();
    n.rust = report_.rust.size();
    n.vendor = report_.vendor.size();
    n.diagnostics = report_.diagnostics.size();
    n.errors = 0;
    for (const Diag& d : report_.diagnostics) n.errors += d.level == kError ? 1 : 0;
    report_.ok = n.errors == 0;
    report_.fragment = render_fragment(report_.name, report_, fragments_);
  }

  // Goes through finish() as well, so a failed read still yields a report with counts, ok set to
  // false and a fragment.
  Report unreadable(const ReadError& e) {
    report_.name = "composition";
    std::optional<LineCol> pos;
    if (e.offset) pos = line_col(text_, *e.offset);
    diag(kError, "composition", "not a composition: " + e.display, pos);
    finish();
    return std::move(report_);
  }

  // A missing protocol is only a warning, a different one is an error, and in both cases the
  // remaining sections are still checked.
  void protocol(const Composition& c) {
    if (!c.protocol) {
      diag(kWarning, "protocol", "no protocol named; assuming composition/1");
    } else if (*c.protocol != "composition/1") {
      diag(kError, "protocol", "this service compiles composition/1, not " + quoted_form(*c.protocol));
    }
  }

  void tiles(const Composition& c) {
    std::vector<std::string> names;
    std::size_t total = 0;
    for (std::size_t i = 0; i < c.tiles.size(); ++i) {
      const TileRef& t = c.tiles[i];
      const std::string at = "tiles[" + std::to_string(i) + "]";
      // Tested before the catalogue is asked, so the refusal holds even if the catalogue lists
      // that name.
      if (t.name == "composition") {
        diag(kError, at, "a composition cannot render itself; name the tiles it composes instead");
        continue;
      }
      // The names are fetched at the first tile that needs them and reused for the later ones.
      if (names.empty()) names = catalogue_.names();
      bool known = false;
      for (const std::string& n : names) known = known || n == t.name;
      if (!known) {
        diag(kError, at, "no tile named " + quoted_form(t.name) + " (known: " + qy::text::join(names, ", ") + ")");
        continue;
      }
      if (blank(t.body)) {
        diag(kError, at,
             "tile " + quoted_form(t.name) + " needs a `body`: it decides whether a paste is its own before it renders");
        continue;
      }
      // The index keeps ids apart when a kind is used twice: label "p1" with kind "a" at positions
      // 0 and 2 gives "p1-a-0" and "p1-a-2".
      auto html = catalogue_.render(t.name, TileCall{label_ + "-" + t.name + "-" + std::to_string(i),
                                                     std::string(base_path_), t.body});
      if (!html) {
        // Unlike the refusals above, this one keeps a row, marked false with size 0.
        report_.tiles.push_back({t.name, false, 0});
        diag(kError, at, "tile " + quoted_form(t.name) + " did not recognise its body, so it rendered nothing");
        continue;
      }
      // Tiny entries can name kinds with large fragments: bound the total.
      if (html->size() > kTileFragmentCap - total) {
        // The subtraction cannot wrap, because total grows only by sizes that passed this test.
        // With 8388000 of 8388608 bytes used, a 700-byte fragment is skipped, but a later one of
        // 600 still fits.
        diag(kError, at,
             "tile " + quoted_form(t.name) + " skipped: the tile fragments passed " + std::to_string(kTileFragmentCap) +
                 " bytes");
        continue;
      }
      // The size is read here and for the row before the fragment is moved away.
      total += html->size();
      report_.tiles.push_back({t.name, true, html->size()});
      fragments_.emplace_back(t.name, std::move(*html));
    }
  }

  void nix(const Composition& c) {
    std::unordered_set<std::string> paths;
    for (std::size_t i = 0; i < c.nix.size(); ++i) {
      const NixUnit& u = c.nix[i];
      const std::string at = "nix[" + std::to_string(i) + "]." + u.name;
      // A bad name does not skip the unit: its expression is still parsed and its file generated,
      // so syntax errors show up in the same report.
      if (!unit_name_ok(u.name)) diag(kError, at, "a nix unit needs a name of [A-Za-z0-9._-]");
      const nix::Parsed parsed = nix::parse(u.expr);
      for (const nix::Error& e : parsed.errors) {
        std::optional<LineCol> pos;
        // The position counts from the start of the expression, not of the composition text.
        if (e.offset) pos = line_col(u.expr, *e.offset);
        diag(kError, at, "nix syntax: " + e.text, pos);
      }
      report_.nix.push_back({u.name, parsed.ok(), nix::node_count(parsed.tree), parsed.errors.size()});
      std::string path = report_.name + "/nix/" + slug(u.name) + ".nix";
      // Different names can share a slug, so the finished path is what gets compared. insert
      // copies it, as the message and the artifact still need it. A clash is a warning and both
      // artifacts stay.
      if (!paths.insert(path).second) {
        diag(kWarning, at, "the generated path " + quoted_form(path) + " is already used by an earlier unit");
      }
      report_.artifacts.push_back({std::move(path), u.expr});
    }
  }

  // "dependencies" holding exactly one entry, and nothing else at the root.
  static bool one_dependency(const std::vector<RootEntry>& root) {
    // crate_manifest pastes the line as it is, so it must not bring in anything more. A line break
    // followed by "[package]" makes two root entries and is refused, and so is a bare comment,
    // which leaves zero entries.
    return root.size() == 1 && root[0].key == "dependencies" && root[0].is_table && root[0].entries.size() == 1;
  }

  void rust(const Composition& c) {
    std::vector<std::string_view> seen;
    std::vector<std::string> members;
    for (std::size_t i = 0; i < c.rust.size(); ++i) {
      const RustUnit& u = c.rust[i];
      const std::string at = "rust[" + std::to_string(i) + "]." + u.krate;
      bool clean = true;
      // Marks the unit as faulty without leaving the loop body, so one pass reports all its faults
      // before the unit is dropped.
      auto error = [&](std::string message) {
        diag(kError, at, std::move(message));
        clean = false;
      };
      if (!crate_name_ok(u.krate)) {
        error("a crate name is [a-z][a-z0-9_-]*, at most 64 characters, and not a Rust keyword");
      }
      bool dup = false;
      for (std::string_view s : seen) dup = dup || s == u.krate;
      if (dup) error("the same crate is declared twice");
      // Recorded even when the unit is faulty, so a second declaration of the same name is still
      // reported.
      seen.push_back(u.krate);
      const std::string edition = u.edition.value_or("2021");
      if (edition != "2015" && edition != "2018" && edition != "2021" && edition != "2024") {
        error("edition " + quoted_form(edition) + " is not one of 2015, 2018, 2021, 2024");
      }
      if (blank(u.source)) {
        error("a rust unit has no source");
      } else if (u.source.find("fn ") == std::string::npos) {
        // Uses diag rather than error, so the crate is still generated. The search is plain text
        // and also matches inside a comment.
        diag(kWarning, at, "the source declares no `fn`; a tile augmentation usually exports one");
      }
      for (const std::string& d : u.deps) {
        auto root = read_dependency_line(d);
        if (!root) {
          error("dependency " + quoted_form(d) + " is not valid Cargo TOML: " + root.error().display);
        } else if (!one_dependency(*root)) {
          error("dependency " + quoted_form(d) + " is not one `name = \xe2\x80\xa6` entry");
        }
      }
      // From here on the unit has no errors, so a faulty crate gets no artifact, workspace member
      // or row.
      if (!clean) continue;
      const std::string dir = report_.name + "/" + slug(u.krate);
      report_.artifacts.push_back({dir + "/Cargo.toml", crate_manifest(u.krate, edition, u.deps)});
      report_.artifacts.push_back({dir + "/src/lib.rs", u.source});
      // Member paths are relative to the workspace manifest in the report_.name folder, so this
      // must be the same slug that dir ends in.
      members.push_back(quoted_form(slug(u.krate)));
      report_.rust.push_back({u.krate, edition, u.deps.size(), {dir + "/Cargo.toml", dir + "/src/lib.rs"}});
    }
    if (!members.empty()) {
      // Placed at the front, ahead of the Nix files that nix() has already added. Without an
      // accepted crate there is no workspace manifest.
      report_.artifacts.insert(report_.artifacts.begin(),
                               Artifact{report_.name + "/Cargo.toml", workspace_manifest(members)});
    }
  }

  // A refused module leaves no row, and plan() relies on that. The delegate is only looked up and
  // recorded here; no module is fetched.
  void vendor(const Composition& c) {
    for (std::size_t i = 0; i < c.vendor.size(); ++i) {
      const VendorUnit& u = c.vendor[i];
      const std::string at = "vendor[" + std::to_string(i) + "]";
      if (!unit_name_ok(u.module)) {
        diag(kError, at, "a vendored module needs a name of [A-Za-z0-9._-]");
        continue;
      }
      const std::string source = u.source.value_or("doredorev");
      std::string delegate;
      if (source == "doredorev") {
        delegate = env_or("DOREDOREV_URL", "http://127.0.0.1:8765");
      } else if (source == "pelmor") {
        delegate = env_or("PELMOR_URL", "http://127.0.0.1:4001");
      } else {
        diag(kError, at, "source " + quoted_form(source) + " is not one of doredorev, pelmor");
        continue;
      }
      report_.vendor.push_back({u.module, source, std::move(delegate)});
    }
  }

  // The pipeline the plan names.
  std::string build(const Composition& c) {
    std::string pipeline = "rust-services";
    if (!c.build) return pipeline;
    const Build& b = *c.build;
    // Leaving out the builder is fine; only a different one is an error.
    if (b.via && *b.via != "pipelight") {
      diag(kError, "build.via", quoted_form(*b.via) + " is not a supported builder; pipelight is the one that may start a run");
    }
    if (b.pipeline) {
      pipeline = *b.pipeline;
      if (!unit_name_ok(pipeline)) diag(kError, "build.pipeline", "a pipeline name is [A-Za-z0-9._-]+");
    }
    for (const std::string& a : b.agents) {
      if (!unit_name_ok(a)) diag(kError, "build.agents", "agent name " + quoted_form(a) + " is not [A-Za-z0-9._-]+");
    }
    return pipeline;
  }

  void step(std::string name, std::string backend, std::string_view kind, std::string detail,
            std::optional<std::string> endpoint = std::nullopt) {
    report_.plan.push_back({std::move(name), std::move(backend), kind, std::move(detail), std::move(endpoint)});
  }

  // Steps for tiles, Nix and Rust appear when the section was declared, but their counts come from
  // the report: three crates with one faulty give "2 crate manifest(s)". The build and declare
  // steps are added in every case.
  void plan(const Composition& c, const std::string& pipeline) {
    if (!c.tiles.empty()) {
      step("render-tiles", "tessoran", kInProcess, std::to_string(report_.tiles.size()) + " tile fragment(s)");
    }
    if (!c.nix.empty()) {
      step("parse-nix", std::string(nix::kName) + " " + std::string(nix::kVersion), kInProcess,
           std::to_string(report_.nix.size()) + " expression(s) parsed to an AST");
      step("eval-nix", "snix-eval", kDelegate, "evaluation is not linked; POST the expression to the evaluator seam",
           env_or("SNIX_EVAL_URL", "http://127.0.0.1:8474/eval"));
    }
    if (!c.rust.empty()) {
      step("augment-rust", "tessoran", kInProcess,
           std::to_string(report_.rust.size()) + " crate manifest(s) and source file(s) generated");
    }
    // Looks at the accepted rows, not the declared ones, so a section with only refused modules
    // adds no step.
    if (!report_.vendor.empty()) {
      std::vector<std::string> parts;
      for (const VendorReport& v : report_.vendor) parts.push_back(v.module + " from " + v.source);
      step("vendor", "doredorev", kDelegate, qy::text::join(parts, ", "),
           env_or("DOREDOREV_URL", "http://127.0.0.1:8765"));
    }
    std::string base = env_or("LUMBREL_URL", "http://127.0.0.1:8091/api");
    while (!base.empty() && base.back() == '/') base.pop_back();
    step("build", "pipelight", kDelegate,
         "pipeline " + quoted_form(pipeline) + "; the API re-checks the name against its allowlist",
         base + "/ui?run=" + pipeline);
    step("declare", "declaration", kDelegate,
         "kestro emits the infrastructure-declaration stack; the declaration pipeline then applies it");
    if (c.build && !c.build->agents.empty()) {
      step("agents", "kagenti", kDelegate, std::to_string(c.build->agents.size()) + " agent runtime(s)",
           env_or("KAGENTI_URL", "http://127.0.0.1:8480"));
    }
  }

  std::string_view text_;
  std::string_view paste_id_;
  std::string_view base_path_;
  const Catalogue& catalogue_;
  Report report_;
  std::string label_;
  TileFragments fragments_;
};

}  // namespace

Report analyse_with(std::string_view text, std::string_view paste_id, std::string_view base_path,
                    const Catalogue& catalogue) {
  return Analysis(text, paste_id, base_path, catalogue).run();
}

// The dependencies table has to stay last, because the lines are appended to it verbatim. Each one
// must already be a single valid TOML entry, which rust() checks before calling.
std::string crate_manifest(std::string_view krate, std::string_view edition, const std::vector<std::string>& deps) {
  std::string m = "# generated by tessoran composition composition/1\n[package]\nname = " + quoted_form(krate) +
                  "\nversion = " + quoted_form("0.1.0") + "\nedition = " + quoted_form(edition) +
                  "\n\n[lib]\n# a tile augmentation is linked, not run: cdylib for the YEB mount,\n"
                  "# rlib for the crate that composes it\ncrate-type = [" +
                  quoted_form("cdylib") + ", " + quoted_form("rlib") + "]\n\n[dependencies]\n";
  for (const std::string& d : deps) m += d + "\n";
  return m;
}

// The resolver is written out because a workspace without a root package does not take it from its
// members' editions.
std::string workspace_manifest(const std::vector<std::string>& members) {
  return "[workspace]\nresolver = " + quoted_form("2") + "\nmembers = [" + qy::text::join(members, ", ") + "]\n";
}

}  // namespace tessoran::compose
