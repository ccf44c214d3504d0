#include <gtest/gtest.h>

#include "server/tiles/mount_doc.hpp"

using namespace quillory::tile_mount;

TEST(MountDocRead, ProviderOnlyTakesDefaults) {
  auto d = read_mount_doc(R"({"provider":{"route":"/x","kind":"builtin"}})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->protocol, "jolv-tile/1");
  EXPECT_EQ(d->name, "");
  EXPECT_TRUE(d->tags.empty() && d->a11y.empty() && d->hydration.empty());
  EXPECT_FALSE(d->auth);
  EXPECT_FALSE(d->forward_auth);
  EXPECT_EQ(std::get<BuiltinProvider>(d->provider.v).route, "/x");

  auto defaults = read_mount_doc(R"({"provider":{"kind":"exec","command":["a"]},"auth":null,"x":{"y":[1]}})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(std::get<ExecProvider>(defaults->provider.v).timeout_ms, 3000u);
  EXPECT_FALSE(defaults->auth);
  auto st = read_mount_doc(R"({"provider":{"kind":"static","dir":"/d","timeout_ms":"ignored"}})");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(std::get<StaticProvider>(st->provider.v).index, "index.html");
  auto http = read_mount_doc(R"({"provider":{"kind":"http","base":"http://127.0.0.1:1"}})");
  ASSERT_TRUE(http);
  EXPECT_EQ(std::get<HttpProvider>(http->provider.v).timeout_ms, 3000u);
}

TEST(MountDocRead, RefusalsNameTheProblemAndPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name":"a"})", "missing field `provider` at line 1 column 1"},
      {"{\n  \"provider\": {\"route\": \"/x\"}}", "missing field `kind` at line 2 column 29"},
      {R"({"provider":{"kind":"Builtin","route":"/x"}})",
       "unknown variant `Builtin`, expected one of `builtin`, `cdylib`, `exec`, `http`, `static` at line 1 column 29"},
      {R"({"provider":{"kind":"builtin"}})", "missing field `route`"},
      {R"({"provider":{"kind":"builtin","kind":"exec","route":"/x"}})", "duplicate field `kind`"},
      {R"({"name":"a","name":"b","provider":{"kind":"builtin","route":"/x"}})", "duplicate field `name` at line 1 column 66"},
      {R"({"title":null,"provider":{"kind":"builtin","route":"/x"}})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"tags":null,"provider":{"kind":"builtin","route":"/x"}})", "invalid type: null, expected a sequence"},
      {R"({"provider":{"kind":"exec","command":["a"],"timeout_ms":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"provider":{"kind":"exec","command":["a"],"timeout_ms":2.5}})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"provider":{"kind":"exec","command":["a"],"timeout_ms":"5"}})", "invalid type: string \"5\", expected u64"},
      {R"({"a11y":[-1],"provider":{"kind":"builtin","route":"/x"}})", "invalid value: integer `-1`, expected u64"},
      {R"({"forward_auth":1,"provider":{"kind":"builtin","route":"/x"}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"provider":{"kind":"builtin","route":"/x"}} x)", "trailing characters at line 1 column 46"},
      {"{\"provider\":\n{\"kind\":", "EOF while parsing a value at line 2 column 8"},
      {"[]", "invalid type: sequence, expected struct MountDoc at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto d = read_mount_doc(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_NE(d.error().find(c.error), std::string::npos) << c.text << "\n  got: " << d.error();
  }
}

TEST(MountDocWrite, MembersOrderAndOmissions) {
  auto d = read_mount_doc(R"({"provider":{"kind":"cdylib","path":"/l.so","op":null},"name":"m","zz":1})");
  ASSERT_TRUE(d);
  EXPECT_EQ(write_mount_doc_compact(*d),
            R"({"protocol":"jolv-tile/1","name":"m","title":"","version":"","description":"",)"
            R"("provider":{"kind":"cdylib","path":"/l.so"},"a11y":[],"tags":[],"source":"","hydration":[]})");
  d->auth = "session";
  d->forward_auth = true;
  d->tags = {"t"};
  d->provider.v = StaticProvider{"/d", "index.html"};
  std::string pretty = write_mount_doc_pretty(*d);
  EXPECT_NE(pretty.find("{\n  \"protocol\": \"jolv-tile/1\",\n"), std::string::npos);
  EXPECT_NE(pretty.find("\"a11y\": [],\n  \"tags\": [\n    \"t\"\n  ],"), std::string::npos);
  EXPECT_NE(pretty.find("\"auth\": \"session\",\n  \"forward_auth\": true\n}"), std::string::npos);
  auto back = read_mount_doc(pretty);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *d);
}

TEST(TileRequestJson, CompactWithSortedQueryAndNullBody) {
  auto r = TileRequest::make("m", "GET", "a/b", {{"z", "1"}, {"a", "2"}}, std::nullopt);
  r.forward_headers["cookie"] = "secret";
  EXPECT_EQ(r.to_json(),
            R"({"protocol":"jolv-tile/1","mount":"m","method":"GET","path":"a/b","query":{"a":"2","z":"1"},"body":null})");
}
