// md_to_html over a 256 KiB README made of every block and inline form the
// dialect knows. Target: < 10 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "harrowell/src/meta/render.hpp"

namespace {

// Repeats one Markdown section until it fills 256 KiB and times md_to_html over the result. The
// text is built once before the loop, so only the conversion is measured.
std::string readme_256k() {
  const std::string section =
      "# Project title\n\n"
      "Some *emphasis*, **strong words**, `inline code`, a [link](https://example.invalid/x) and an "
      "![image](logo.png) in a paragraph that runs on\nover two lines with snake_case_names and 2*3*4.\n\n"
      "- first item with [a link](/docs)\n  continued here\n- second item\n1. ordered\n2) another\n\n"
      "| name | value |\n|------|:-----:|\n| a | `b` |\n| c | **d** |\n\n"
      "> a quote\n> over lines\n\n"
      "```sh\nmake build <target> && ./run --flag\n```\n\n---\n\n"
      "<div align=\"center\">raw html</div>\n\n";
  std::string out;
  while (out.size() < 262144) out += section;
  // The last section is cut to reach the exact size, so the input may end inside an open form such
  // as a table or a code fence.
  out.resize(262144);
  return out;
}

void md_to_html_256k(benchmark::State& state) {
  const std::string text = readme_256k();
  for (auto _ : state) benchmark::DoNotOptimize(harrowell::meta::md_to_html(text));
  // Adds a bytes-per-second figure to the report, from the input size times the passes made.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(md_to_html_256k)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
