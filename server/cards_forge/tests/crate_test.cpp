// Crate recognition, assembly and the archive; the git2pelmor plug-in's
// inspect and publish against a registry stand-in.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "server/cards_forge/crate.hpp"
#include "tests/support/registry_standin.hpp"
#include "tests/support/support.hpp"

namespace {

namespace g = quillory::plugins::git2pelmor;
using quillory::plugin::PluginInput;
using quillory::plugin::PluginOutput;

// Two complete lines, 46 bytes with the final newline. The tests lean on this shape: the line
// counts of 2 and the exact source comparisons change with it.
const std::string kRust = "pub fn add(a: i32) -> i32 { a }\npub struct S;\n";
// Five lines and 70 bytes: one of prose, the opening fence, the two lines of kRust and the closing
// fence. InspectReports expects "Size: 5 lines" as a literal, so an added line here has to be
// matched there.
const std::string kFenced = "Some words.\n```rust\n" + kRust + "```\n";

TEST(Crate, Recognisers) {
  // A lone "fn main" is not enough, and neither is "use crate::" written twice; the text is
  // accepted once "pub fn" joins "fn main".
  EXPECT_FALSE(g::is_rust_source("fn main() {}"));
  EXPECT_TRUE(g::is_rust_source("fn main() {}\npub fn x() {}"));
  EXPECT_FALSE(g::is_rust_source("use crate::a; use crate::b;"));
  // The version line may be indented, but both values need double quotes, so the single-quoted
  // manifest is turned down. The key is matched loosely: "namespace" satisfies the check for a
  // name.
  EXPECT_TRUE(g::is_crate_cargo_toml("[package]\nname = \"a\"\n  version = \"1\"\n"));
  EXPECT_FALSE(g::is_crate_cargo_toml("[package]\nname = 'a'\nversion = '1'\n"));
  EXPECT_TRUE(g::is_crate_cargo_toml("[package]\nnamespace = \"a\"\nversion = \"1\""));
  EXPECT_TRUE(g::is_publishable_crate(kFenced));
}

TEST(Crate, ManifestFieldsAndSlugs) {
  // Double quotes and a trailing comma are stripped from the value, while single quotes stay part
  // of it, so version reads as '1' with its quotes.
  EXPECT_EQ(g::manifest_field("[package]\nname = \"demo\",\nversion='1'\n", "name"), "demo");
  EXPECT_EQ(g::manifest_field("[package]\nname = \"demo\",\nversion='1'\n", "version"), "'1'");
  // The lookup pays no heed to sections: the first matching key in the text wins, even one under
  // [dependencies]. The key itself must match in full, so "names" does not answer for "name".
  EXPECT_EQ(g::manifest_field("[dependencies]\nname=\"dep\"\n[package]\nname=\"late\"", "name"), "dep");
  EXPECT_EQ(g::manifest_field("names = \"x\"", "name"), std::nullopt);
  // A run of other characters becomes one hyphen, and hyphens at the ends are dropped. Non-ASCII
  // letters count as separators, which turns the second title into "n-code". Names stop at 64
  // characters: 60 b's, a space and 20 c's would be cut to end in "-ccc", so the name falls back
  // to the 60 b's. With nothing usable left, the name is "paste-crate".
  const std::vector<std::pair<std::string, std::string>> slugs = {
      {"Hello, World! 2", "hello-world-2"},
      {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},
      {"2024 report", "crate-2024-report"},
      {"", "paste-crate"},
      {"?!", "paste-crate"},
      {std::string(70, 'A'), std::string(64, 'a')},
      {std::string(60, 'b') + " " + std::string(20, 'c'), std::string(60, 'b')},
      {"9" + std::string(70, 'x'), "9" + std::string(63, 'x')},
  };
  for (const auto& [title, name] : slugs) EXPECT_EQ(g::slug(title), name) << title;
}

TEST(Crate, HeaderAndBody) {
  // A blank line with Windows breaks ends the header too. The carriage return is trimmed from the
  // header value but kept in the body, which is passed on byte for byte.
  auto p = g::split_paste("Title: hello world\r\nDescription: x\r\n\r\nbody\r\n");
  EXPECT_EQ(p.header["Title"], "hello world");
  EXPECT_EQ(p.body, "body\r\n");
  // Without a blank line there is no header block to cut off, so the body is the whole text. The
  // Title line is still picked up, although it is not the first line.
  auto whole = g::split_paste("line one\nTitle: x\nmore");
  EXPECT_EQ(whole.header["Title"], "x");
  EXPECT_EQ(whole.body, "line one\nTitle: x\nmore");
  // Nothing follows the blank line here, so the body falls back to the whole text instead of
  // coming out empty.
  EXPECT_EQ(g::split_paste("Title: y\n\n").body, "Title: y\n\n");
  EXPECT_EQ(g::split_paste("\n\nbody").body, "body");  // the first line belongs to the header
  EXPECT_EQ(g::count_lines(""), 0u);
  // An unfinished last line counts as a line, and a final newline does not start another one, so
  // both texts give 2.
  EXPECT_EQ(g::count_lines("a\nb"), 2u);
  EXPECT_EQ(g::count_lines("a\nb\n"), 2u);
}

TEST(Crate, Assembly) {
  // The toml block supplies name and version, and the rs block supplies the source. With a usable
  // manifest the paste id "abc" plays no part in the name.
  auto fenced = g::crate_from("abc", {}, "```toml\n[package]\nname = \"demo\"\nversion = \"0.2.0\"\n```\n```rs\n" + kRust + "```");
  ASSERT_TRUE(fenced) << fenced.error();
  EXPECT_EQ(fenced->name, "demo");
  EXPECT_EQ(fenced->version, "0.2.0");
  EXPECT_TRUE(fenced->manifest_from_paste);
  EXPECT_EQ(fenced->fence_language, "rs");
  EXPECT_EQ(fenced->source_lines, 2u);
  // The newline just before the closing fence is not part of the source, so kRust comes back
  // without its last byte.
  EXPECT_EQ(fenced->source, "pub fn add(a: i32) -> i32 { a }\npub struct S;");

  // This TOML block has an upper-case tag and no [package] line. It is not taken as the manifest:
  // its name "n" and version "1" are ignored in favour of the title "x" and the default 0.1.0.
  auto generated = g::crate_from("abc", {{"Title", "x"}}, "```TOML\nname = \"n\"\nversion = \"1\"\n```\n" + kFenced);
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->name, "x");
  EXPECT_FALSE(generated->manifest_from_paste);
  // The generated text is compared whole, since it goes into the archive as Cargo.toml. The paste
  // id appears in the description even though the name comes from the title.
  EXPECT_EQ(generated->manifest,
            "[package]\nname = \"x\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"
            "description = \"Pasted to the Jolv pastebin as abc\"\nlicense = \"MIT\"\n\n[dependencies]\n");

  // Rust without a fence is taken as it stands, final newline included. With neither manifest nor
  // title, the paste id becomes the crate name.
  auto bare = g::crate_from("id1", {}, kRust);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->name, "id1");
  EXPECT_FALSE(bare->fence_language);
  EXPECT_EQ(bare->source, kRust);

  const std::string no_rust =
      "no ```rust block in this paste — the card publishes a fenced Rust source file, not prose";
  // Once the paste has a fence in another language, the Rust inside it is not picked up as bare
  // source either.
  EXPECT_EQ(g::crate_from("i", {}, "```python\n" + kRust + "```\n").error(), no_rust);
  EXPECT_EQ(g::crate_from("i", {}, "```rust\n" + kRust).error(), no_rust);  // left open
  EXPECT_EQ(g::crate_from("i", {}, "just prose").error(), no_rust);
}

TEST(Crate, ArchiveListsWithTar) {
  // The manifest is 10 bytes and the source 14, which are the sizes that the tar listing below
  // must show.
  g::CrateSource c{"demo", "0.2.0", "[package]\n", "pub fn f() {}\n", std::nullopt, 0, false};
  c.name = "demo";
  // 1700000000 is 2023-11-14 22:13:20 UTC. The time is passed in and stamped on both entries, and
  // --utc keeps the listing independent of the machine's time zone.
  auto archive = g::build_crate_archive(c, 1700000000);
  ASSERT_TRUE(archive) << archive.error();
  // gzip header: no name, mtime 0, extra flags 0, OS 255.
  EXPECT_EQ(archive->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  qy::testing::TempDir dir;
  auto file = dir.path() / "demo.crate";
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before tar opens it.
  std::ofstream(file, std::ios::binary) << *archive;
  auto out = qy::proc::run(qy::proc::Command("/usr/bin/tar", {"--utc", "-tvzf", file.string()}), {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0) << out->err.bytes;
  EXPECT_EQ(out->out.bytes,
            "-rw-r--r-- 0/0              10 2023-11-14 22:13 demo-0.2.0/Cargo.toml\n"
            "-rw-r--r-- 0/0              14 2023-11-14 22:13 demo-0.2.0/src/lib.rs\n");

  // A long name goes through the GNU long-name entry; tar reads it back.
  c.name = std::string(120, 'n');
  // The 100-byte name field of a tar header cannot hold 120 characters plus the rest of the path.
  auto longer = g::build_crate_archive(c, 0);
  ASSERT_TRUE(longer);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << *longer;
  out = qy::proc::run(qy::proc::Command("/usr/bin/tar", {"-tzf", file.string()}), {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.bytes, c.name + "-0.2.0/Cargo.toml\n" + c.name + "-0.2.0/src/lib.rs\n");

  // The crate name becomes the start of each entry path, so the check sees
  // "../evil-0.2.0/Cargo.toml". The first entry already fails, and the error names that path.
  c.name = "../evil";
  EXPECT_EQ(g::build_crate_archive(c, 0).error(),
            "tar ../evil-0.2.0/Cargo.toml: paths in archives must not have a '..' part");
  c.name = "/abs";
  EXPECT_EQ(g::build_crate_archive(c, 0).error(),
            "tar /abs-0.2.0/Cargo.toml: paths in archives must not be absolute");
}

// Runs one action on a fresh plug-in. The base path ends in a slash so that the card's trimming to
// "/pb" is exercised. A refusal is still a successful result with status "error"; if execute
// itself fails, the check is recorded and an empty map is returned, so the caller's comparisons
// fail without a crash.
PluginOutput run(const std::string& action, const std::string& content, const std::string& id = "p1") {
  auto plugin = g::make_plugin();
  PluginInput in;
  in.id = id;
  in.content = content;
  in.params = {{"action", action}, {"base_path", "/pb/"}};
  auto r = plugin->execute(in);
  EXPECT_TRUE(r);
  return r ? *r : PluginOutput{};
}

// Keep an instance alive for as long as the test calls run, because the plug-in finds the registry
// through PELMOR_URL. Members are destroyed in reverse order, so env goes before the server it
// points at.
struct Registry {
  qy::testing::RegistryStandIn reg;
  qy::testing::ScopedEnv env;
  // The added slash shows up in the expected texts: "Registry: .../" in the inspect report and
  // "//cargo/index" in the publish answer.
  Registry() { env.set("PELMOR_URL", reg.base_url() + "/"); }
};

TEST(Git2Pelmor, DetectAndUnknownActions) {
  auto hit = run("detect", "Title: pub fn impl \n\nplain");
  EXPECT_EQ(hit["is_publishable"], "true");  // the whole text is tested, header too
  EXPECT_EQ(hit["detected_type"], "rust_source");
  EXPECT_NE(hit["tile_html"].find("const prefix=\"/pb\";"), std::string::npos);
  // A miss has exactly these two keys and no tile_html.
  auto miss = run("detect", "prose");
  EXPECT_EQ(miss, (PluginOutput{{"detected_type", "unknown"}, {"is_publishable", "false"}}));
  EXPECT_EQ(run("Inspect", kFenced), (PluginOutput{{"error", "unknown action: Inspect"}, {"status", "error"}}));
  // A body of nothing but white space counts as missing, so publish stops before it looks for
  // Rust.
  EXPECT_EQ(run("publish", "Title: t\n\n   \n"),
            (PluginOutput{{"output", "this card's id is p1, and no paste body was found for it — open the paste itself "
                                     "and press publish there"},
                          {"status", "error"}}));
}

TEST(Git2Pelmor, InspectReports) {
  Registry r;
  const std::string paste = "Title: hello world\nDescription: x\n\n" + kFenced;
  // Size covers the body only, without the two header lines, and the crate name is the slug of the
  // title.
  const std::string head = "Paste: p1\nTitle: hello world\nSize: 5 lines, " + std::to_string(kFenced.size()) +
                           " bytes\nRegistry: " + r.reg.base_url() + "/\nCrate: hello-world 0.1.0  (from a ```rust "
                           "fence, 2 lines)\nManifest: generated (name, version, edition 2021)\n";
  const std::string tail = "Reads as: a publishable crate (" + std::to_string(kFenced.size()) + " bytes of body)\n";
  EXPECT_EQ(run("inspect", paste)["output"], head + "In the registry: no — the name is free\n" + tail);
  // The index path is built from the first two pairs of letters in the name. The index holds one
  // JSON object per line, and inspect lists each "vers" in file order.
  r.reg.set_index("he/ll/hello-world", "{\"vers\":\"0.0.1\"}\n{\"vers\":\"0.1.0\"}\n");
  EXPECT_EQ(run("inspect", paste)["output"],
            head + "In the registry: yes — published versions: 0.0.1, 0.1.0\n  hello-world 0.1.0 is already there: "
                   "publishing again will be refused by the\n  registry unless the version is bumped.\n" + tail);
  // Windows line breaks read the same header.
  std::string crlf = "Title: hello world\r\nDescription: x\r\n\r\n" + kFenced;
  EXPECT_NE(run("inspect", crlf)["output"].find("Crate: hello-world 0.1.0"), std::string::npos);
  // The white space around the answer's text is trimmed before it is quoted in the report.
  r.reg.fail_all(503, " busy ");
  EXPECT_NE(run("inspect", paste)["output"].find("In the registry: could not tell (HTTP 503: busy)\n"), std::string::npos);
  r.env.set("PELMOR_URL", "https://x");
  auto down = run("inspect", paste);
  EXPECT_EQ(down["status"], "ok");
  EXPECT_NE(down["output"].find("In the registry: could not tell — PELMOR_URL https://x is not http://"), std::string::npos);
}

TEST(Git2Pelmor, AnEmptyInputReadsTheStoredPaste) {
  Registry r;
  qy::testing::TempDir spool;
  r.env.set("UUCP_SPOOL", spool.path().string());
  std::ofstream(spool.path() / "abc.txt") << "Title: stored\n\n" << kFenced;
  // White space alone counts as empty input. The id "build/abc/log" then leads to abc.txt in the
  // spool, while the report keeps showing the full id.
  auto out = run("inspect", "  \n", "build/abc/log")["output"];
  EXPECT_EQ(out.rfind("Paste: build/abc/log\nTitle: stored\n", 0), 0u) << out;
  EXPECT_NE(out.find("Crate: stored 0.1.0"), std::string::npos) << out;
  // A key with a ".." part reads nothing.
  EXPECT_EQ(run("inspect", "", "build/..%2Fx/log")["status"], "error");
  // With nothing to read, detect answers with a plain miss, where inspect answers with an error.
  EXPECT_EQ(run("detect", "", "../abc")["is_publishable"], "false");
}

TEST(Git2Pelmor, PublishSendsTheCrateWithoutTheSheafSection) {
  Registry r;
  // The section contains "fn main(" and "pub fn", so it resembles Rust itself and has to be cut
  // off before the source is assembled.
  const std::string sheaf = "\n\n&lt;div typeof=\"vunst:SheafSection\"&gt;fn main( pub fn&lt;/div&gt;\n";
  // A bare-source paste as the spool stores it: the section follows the body.
  auto out = run("publish", "Title: Demo\n\n" + kRust + sheaf, "p9");
  ASSERT_EQ(out["status"], "ok") << out["output"];
  auto sent = r.reg.published();
  // Stops the test unless exactly one crate arrived, since sent[0] is used from here on.
  ASSERT_EQ(sent.size(), 1u);
  auto meta = nlohmann::json::parse(sent[0].metadata);
  EXPECT_EQ(meta["name"], "demo");
  EXPECT_EQ(meta["vers"], "0.1.0");
  EXPECT_EQ(meta["description"], "Pasted to the Jolv pastebin as p9");
  EXPECT_EQ(out["output"], "published demo 0.1.0\n  .crate: " + std::to_string(sent[0].archive.size()) + " B, sha256 " +
                               qy::crypto::sha256_hex(sent[0].archive) + "\n  indexed: GET " + r.reg.base_url() +
                               "//cargo/index/de/mo/demo\n  answer: 200 OK");
  qy::testing::TempDir dir;
  std::ofstream(dir.path() / "d.crate", std::ios::binary) << sent[0].archive;
  // The O flag makes tar write the entry to standard output, so the source can be compared without
  // unpacking it to disk. The blank lines ahead of the section must be gone as well.
  auto lib = qy::proc::run(qy::proc::Command("/usr/bin/tar", {"-xzOf", (dir.path() / "d.crate").string(),
                                                              "demo-0.1.0/src/lib.rs"}),
                           {});
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->out.bytes, kRust);  // no sheaf text in the source

  // The registry's answer must reach the user word for word, along with the HTTP status.
  r.reg.set_publish_answer(409, R"({"errors":[{"detail":"crate version `0.1.0` is already uploaded"}]})");
  EXPECT_EQ(run("publish", "Title: Demo\n\n" + kFenced),
            (PluginOutput{{"output", "the registry refused demo 0.1.0 with HTTP 409: {\"errors\":[{\"detail\":\"crate "
                                     "version `0.1.0` is already uploaded\"}]}"},
                          {"status", "error"}}));
  EXPECT_EQ(run("publish", "Title: Demo\n\nprose only")["output"],
            "no ```rust block in this paste — the card publishes a fenced Rust source file, not prose");
}

TEST(Git2Pelmor, CardEscapesByContext) {
  // The id holds a double quote, a single quote and a "<". None of them may appear raw in the
  // HTML, and the id attribute must carry them as entities.
  std::string html = g::render_git2pelmor_tile_html("a\"b'<c", "/pb//");
  EXPECT_EQ(html.find("a\"b"), std::string::npos);
  EXPECT_EQ(html.find("<c"), std::string::npos);
  EXPECT_NE(html.find("id=\"git2pelmor-output-a&quot;b&#39;&lt;c\""), std::string::npos);
  EXPECT_NE(html.find("const prefix=\"/pb\";"), std::string::npos);
  // Assigning to innerHTML would parse an action's output as markup, so the card must not contain
  // the word at all.
  EXPECT_EQ(html.find("innerHTML"), std::string::npos);
  std::string plain = g::render_git2pelmor_tile_html("p1", "");
  EXPECT_NE(plain.find("onclick=\"git2pelmorAction('p1','inspect')\""), std::string::npos);
}

}  // namespace
