// Parse throughput of the Nix parser on one thread over a generated
// expression of about 10 MB: a list of package-like sets nested a few deep,
// with lists, strings, interpolations, paths, lambdas and operators.
// Reported as bytes per second; the target is at least 50 MB/s.
#include <benchmark/benchmark.h>

#include <string>

#include "tessoran/nix/parser.hpp"

namespace {

std::string package(int i) {
  const std::string n = std::to_string(i);
  return "  { pname = \"pkg-" + n + "\"; version = \"1." + n + "\";\n"
         "    src = ./src/pkg-" + n + "/${version}.tar.gz;\n"
         "    meta = { description = ''\n      Package ${pname} number " + n + ", ''${literal}\n    '';\n"
         "      license = lib.licenses.mit or null; platforms = [ \"x86_64-linux\" \"aarch64-linux\" ]; };\n"
         "    deps = [ pkgs.zlib pkgs.openssl (callPackage ./dep-" + n + ".nix { inherit lib; }) ];\n"
         "    flags = { a = { b = { c = [ " + n + " (" + n + " * 2 + 1) ]; }; }; } // { d = !false && x ? y; };\n"
         "    build = { stdenv, ... }@args: stdenv.mkDerivation (args // { name = \"${pname}-${version}\"; });\n"
         "  }\n";
}

std::string generated(std::size_t bytes) {
  std::string s = "{ pkgs ? import <nixpkgs> { }, lib ? pkgs.lib }:\n# generated\nlet version = \"0\"; in [\n";
  for (int i = 0; s.size() < bytes; ++i) s += package(i);
  s += "]\n";
  return s;
}

void parse_throughput(benchmark::State& state) {
  const std::string text = generated(static_cast<std::size_t>(state.range(0)));
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto p = tessoran::nix::parse(text);
    if (!p.ok()) state.SkipWithError(p.errors.front().text.c_str());
    nodes = tessoran::nix::node_count(p.tree);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["input_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(parse_throughput)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
