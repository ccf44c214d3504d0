#include "catenox/service.hpp"

#include <gtest/gtest.h>

namespace {

namespace svc = catenox::service;
namespace tm = catenox::telemetry;

TEST(ServiceSettings, PortRules) {
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::expected<std::uint16_t, std::string> want;
  };
  // A value that does not read is refused, naming where it came from.
  const auto bad = [](std::string given) {
    return std::unexpected(given + ": not a port; accepted: a whole number from 0 to 65535");
  };
  const Row rows[] = {
      {{"--port", "abc"}, "9000", bad("--port abc")},
      {{"--port", "70000"}, std::nullopt, bad("--port 70000")},
      {{"--port", "-1"}, std::nullopt, bad("--port -1")},
      {{"--port", ""}, "9000", bad("--port \"\"")},
      {{"--port"}, std::nullopt, bad("--port \"\"")},
      {{"--port", "+9000"}, std::nullopt, 9000},
      {{"--port=0"}, std::nullopt, 0},
      {{}, "9000", 9000},
      {{}, "x", bad("ZEZEZEDAV_PORT=x")},
      {{}, "", bad("ZEZEZEDAV_PORT=\"\"")},
      {{}, std::nullopt, 8874},
  };
  for (const Row& r : rows) {
    auto f = qy::cli::Flags::parse(r.args);
    auto env = [&](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "ZEZEZEDAV_PORT" ? r.env : std::nullopt;
    };
    EXPECT_EQ(svc::settle_port(f, env), r.want) << (r.args.empty() ? "" : r.args.back());
  }
  auto env = [](const char* name) -> std::optional<std::string> {
    return std::string_view(name) == "ZEZEZEDAV_BIND" ? std::optional<std::string>("::1") : std::nullopt;
  };
  EXPECT_EQ(svc::settle_bind(qy::cli::Flags::parse(std::vector<std::string>{}), env), "::1");
  EXPECT_EQ(svc::settle_bind(qy::cli::Flags::parse(std::vector<std::string>{"--bind", "0.0.0.0"}), env), "0.0.0.0");
  EXPECT_EQ(svc::settle_bind(qy::cli::Flags::parse(std::vector<std::string>{}),
                             [](const char*) { return std::optional<std::string>(); }),
            "127.0.0.1");
}

TEST(ServiceAnswers, HealthAndEsc) {
  EXPECT_EQ(svc::health_json({.telemetry = "logs/t.jsonl"}),
            "{\"capacity\":{\"H\":1273,\"L\":2953,\"M\":2331,\"Q\":1663},\"plugin\":\"catenox\",\"status\":\"up\","
            "\"telemetry\":\"logs/t.jsonl\",\"version\":\"0.1.0\"}");
  EXPECT_EQ(svc::esc("<a href=\"x\">&amp;'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;amp;'&lt;/a&gt;");
}

const std::string kHead =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"220\" viewBox=\"0 0 640 220\"><rect "
    "width=\"100%\" height=\"100%\" fill=\"#12121f\"/><text x=\"34\" y=\"18\" font-size=\"11\" fill=\"#9ad\">chunks "
    "per day (bars) \u00b7 source bytes (line)</text><line x1=\"34\" y1=\"186\" x2=\"606\" y2=\"186\" "
    "stroke=\"#333\"/>";

tm::Aggregates with_days(std::vector<tm::DayRow> days, std::uint64_t splits, std::uint64_t chunks,
                         std::uint64_t bytes) {
  tm::Aggregates a;
  a.by_day = std::move(days);
  a.splits = splits;
  a.chunks = chunks;
  a.bytes = bytes;
  return a;
}

TEST(Chart, FixedGeometryWrittenOut) {
  EXPECT_EQ(svc::chart({}),
            kHead +
                "<text x=\"320\" y=\"110\" font-size=\"12\" fill=\"#667\" text-anchor=\"middle\">no splits recorded "
                "yet</text><text x=\"606\" y=\"18\" font-size=\"10\" fill=\"#667\" text-anchor=\"end\">0 splits "
                "\u00b7 0 chunks \u00b7 0 B</text></svg>");
  EXPECT_EQ(svc::chart(with_days({{"2026-12-26", 3, 2, 10, 2000}}, 2, 10, 2000)),
            kHead +
                "<rect x=\"119.8\" y=\"34.0\" width=\"400.4\" height=\"152.0\" fill=\"#4af\" opacity=\"0.85\"/>"
                "<text x=\"320.0\" y=\"210.0\" font-size=\"9\" fill=\"#889\" text-anchor=\"middle\">12-26</text>"
                "<text x=\"606\" y=\"18\" font-size=\"10\" fill=\"#667\" text-anchor=\"end\">2 splits \u00b7 10 chunks "
                "\u00b7 2000 B</text></svg>");
  EXPECT_EQ(svc::chart(with_days({{"2026-12-25", 1, 1, 10, 2000}, {"2026-12-26", 1, 1, 5, 4000}}, 2, 15, 6000)),
            kHead +
                "<rect x=\"76.9\" y=\"34.0\" width=\"200.2\" height=\"152.0\" fill=\"#4af\" opacity=\"0.85\"/>"
                "<rect x=\"362.9\" y=\"110.0\" width=\"200.2\" height=\"76.0\" fill=\"#4af\" opacity=\"0.85\"/>"
                "<polyline points=\"177.0,110.0 463.0,34.0\" fill=\"none\" stroke=\"#f7a\" stroke-width=\"2\"/>"
                "<text x=\"177.0\" y=\"210.0\" font-size=\"9\" fill=\"#889\" text-anchor=\"middle\">12-25</text>"
                "<text x=\"463.0\" y=\"210.0\" font-size=\"9\" fill=\"#889\" text-anchor=\"middle\">12-26</text>"
                "<text x=\"606\" y=\"18\" font-size=\"10\" fill=\"#667\" text-anchor=\"end\">2 splits \u00b7 15 chunks "
                "\u00b7 6000 B</text></svg>");
  // Day labels: escaped; the cut only on a character boundary; short days whole.
  auto labels = svc::chart(with_days({{"", 1, 0, 0, 0}, {"12345", 1, 0, 0, 0}, {"a<&\"b>c", 1, 0, 0, 0},
                                      {"abcd\u00e9f", 1, 0, 0, 0}, {"<&\"", 1, 0, 0, 0}},
                                     0, 0, 0));
  EXPECT_NE(labels.find("text-anchor=\"middle\"></text><text"), std::string::npos);
  EXPECT_NE(labels.find(">&gt;c</text>"), std::string::npos);
  EXPECT_NE(labels.find(">&lt;&amp;&quot;</text>"), std::string::npos);
  EXPECT_NE(labels.find(">abcd\u00e9f</text>"), std::string::npos);
  EXPECT_NE(labels.find("<rect x=\"51.2\" y=\"186.0\" width=\"80.1\" height=\"0.0\""), std::string::npos);
}

}  // namespace
