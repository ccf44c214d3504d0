#include <gtest/gtest.h>

#include <fstream>

#include "server/web_tiles/nginx_conf.hpp"
#include "tests/support/support.hpp"

namespace wt = quillory::web_tiles;

namespace {

std::string show(const std::vector<wt::Token>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += "[" + t.text + "]" + std::to_string(t.line);
  return out;
}

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(NginxTokens, WordsQuotesCommentsAndLines) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"listen 80;", "[listen]1[80]1[;]1"},
      {"a'b c'd", "[ab cd]1"},
      {"x \"a;b#c\" ;", "[x]1[a;b#c]1[;]1"},
      {R"(x "a\"b\\c\d";)", R"([x]1[a"b\c\d]1[;]1)"},
      {"x 'never closed", "[x]1[never closed]1"},
      {"a \"one\ntwo\" b\nc", "[a]1[one\ntwo]2[b]2[c]3"},
      {"# comment; {\nx#y;", "[x#y]2[;]2"},
      {"a\u3000b\u00a0c\td\ve\rf", "[a]1[b]1[c]1[d]1[e]1[f]1"},
      {"server{location /{}}", "[server]1[{]1[location]1[/]1[{]1[}]1[}]1"},
      {"word\n", "[word]1"},
      {"\"\" ;", "[;]1"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(wt::tokenize(c.text)), c.want) << c.text;
}

TEST(NginxParse, BlocksAndTheFourErrors) {
  auto ok = wt::parse("http {\n server { listen 80; location / { proxy_pass http://a; } }\n}\n");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 1u);
  const auto& server = (*ok)[0].block.at(0);
  EXPECT_EQ(server.name, "server");
  EXPECT_EQ(server.line, 2u);
  ASSERT_EQ(server.block.size(), 2u);
  EXPECT_EQ(server.block[1].args, std::vector<std::string>{"/"});
  EXPECT_EQ(server.block[1].block.at(0).args, std::vector<std::string>{"http://a"});

  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"server {\n listen 80;\n", "a block is not closed at end of file"},
      {"a;\nb;\n}\n", "line 3: unexpected '}'"},
      {"server {\n listen 80 }\n", "line 2: 'listen' has neither ';' nor '{'"},
      {"events {}\n\n\n\n\n\n\n\nlisten 80", "line 9: 'listen' is not terminated"},
  };
  for (const auto& c : bad) {
    auto r = wt::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // Nesting is bounded: a deep pile of braces is an error, not a crash.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "a {";
  auto d = wt::parse(deep);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("blocks nest deeper than 64"), std::string::npos);
}

TEST(NginxIncludes, SplicedInPlaceWithTheirFile) {
  qy::testing::TempDir dir;
  auto prefix = dir.path();
  write(prefix / "snippets/proxy.conf", "proxy_set_header Host $host;\nlocation /inc/ { proxy_pass http://127.0.0.1:1; }\n");
  write(prefix / "snippets/auth.conf", "auth_basic \"closed\";\n");
  write(prefix / "extra/b.conf", "location /b/ { root /srv; }\n");
  write(prefix / "extra/a.conf", "location /a/ { root /srv; }\n");
  auto top = prefix / "services.d/app.conf";
  write(top, "include snippets/proxy.conf;\nlocation /x { include snippets/auth.conf; }\ninclude extra/*.conf;\n"
             "include nothing/*.conf;\n");
  auto r = wt::read_conf(top, prefix);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0].name, "proxy_set_header");
  EXPECT_EQ((*r)[0].file, prefix / "snippets/proxy.conf");
  EXPECT_EQ((*r)[1].args.at(0), "/inc/");
  EXPECT_EQ((*r)[1].line, 2u);
  EXPECT_EQ((*r)[2].file, top);
  EXPECT_EQ((*r)[2].block.at(0).name, "auth_basic");
  EXPECT_EQ((*r)[3].args.at(0), "/a/");  // wildcards expand in sorted order
  EXPECT_EQ((*r)[4].args.at(0), "/b/");

  write(prefix / "loop.conf", "include loop.conf;\n");
  write(top, "\ninclude missing.conf;\n");
  auto missing = wt::read_conf(top, prefix);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "line 2: include missing.conf: " + (prefix / "missing.conf").string() +
                                 ": No such file or directory (os error 2)");
  write(top, "include loop.conf;\n");
  auto loop = wt::read_conf(top, prefix);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().find("includes nest deeper than 8"), std::string::npos) << loop.error();
  write(prefix / "broken.conf", "location / {\n");
  write(top, "include broken.conf;\n");
  auto broken = wt::read_conf(top, prefix);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "line 1: include broken.conf: " + (prefix / "broken.conf").string() +
                                ": a block is not closed at end of file");
}

}  // namespace
