// One analysis of a generated 100-unit composition (25 each of tiles, Nix,
// Rust and vendor units) over the real catalogue, on one thread. Target:
// under 20 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "tessoran/tiles/analyse.hpp"

namespace {

// Builds one composition text in memory and times how long analyse takes on it. document writes
// the same number of tiles, Nix, Rust and vendor units plus one build table, so 25 per kind gives
// the 100 units. The text is made once before the loop, and the result sizes are reported as
// counters, so that a change in what the analysis yields shows beside its time.
std::string document(int per_kind) {
  std::string s = "protocol = \"composition/1\"\nname = \"Bench Stack\"\n";
  for (int i = 0; i < per_kind; ++i) {
    const std::string n = std::to_string(i);
    // Odd units are git tiles holding a commit and a diff header, even ones wiki pages with a
    // fenced block. With 25 units that is 12 git and 13 wiki.
    s += "[[tiles]]\nname = \"" + std::string(i % 2 ? "git" : "wiki") + "\"\nbody = \"\"\"\n";
    s += i % 2 ? "commit " + n + "abc\ndiff --git a/f" + n + " b/f" + n + "\n" : "# Page " + n + "\n```\nx = " + n + "\n```\n";
    s += "\"\"\"\n";
  }
  for (int i = 0; i < per_kind; ++i) {
    const std::string n = std::to_string(i);
    // The expression sits in a ''' literal, where the two-quote Nix string and the double quotes
    // need no escaping.
    s += "[[nix]]\nname = \"unit-" + n + "\"\nexpr = '''\n{ pkgs ? import <nixpkgs> { } }:\nlet v = \"" + n +
         "\"; in pkgs.stdenv.mkDerivation {\n  pname = \"p" + n + "\"; version = v;\n  src = ./src/${v};\n"
         "  buildInputs = [ pkgs.zlib pkgs.openssl ] ++ (if v == \"0\" then [ ] else [ pkgs.hello ]);\n"
         "  meta = { description = ''unit ${v}''; platforms = pkgs.lib.platforms.linux; };\n}\n'''\n";
  }
  for (int i = 0; i < per_kind; ++i) {
    const std::string n = std::to_string(i);
    // The single quotes around each dependency let its own double quotes stand unescaped.
    s += "[[rust]]\ncrate = \"crate-" + n + "\"\nedition = \"2021\"\ndeps = ['serde = \"1\"', 'log = { version = \"0.4\" }']\n"
         "source = \"\"\"\npub fn f" + n + "(x: u32) -> u32 { x + " + n + " }\n\"\"\"\n";
  }
  for (int i = 0; i < per_kind; ++i) {
    s += "[[vendor]]\nmodule = \"mod-" + std::to_string(i) + "\"\nsource = \"" + (i % 2 ? "pelmor" : "doredorev") + "\"\n";
  }
  s += "[build]\nvia = \"pipelight\"\npipeline = \"deploy\"\nagents = [\"a\", \"b\"]\n";
  return s;
}

void analyse_100_units(benchmark::State& state) {
  const std::string text = document(25);
  std::size_t diagnostics = 0, artifacts = 0, fragment = 0;
  for (auto _ : state) {
    auto r = tessoran::compose::analyse(text, "bench", "/pastebin");
    // Every pass analyses the same text, so the sizes left by the last pass stand for the whole
    // run.
    diagnostics = r.diagnostics.size();
    artifacts = r.artifacts.size();
    fragment = r.fragment.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["diagnostics"] = static_cast<double>(diagnostics);
  state.counters["artifacts"] = static_cast<double>(artifacts);
  state.counters["fragment_bytes"] = static_cast<double>(fragment);
}
BENCHMARK(analyse_100_units)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
