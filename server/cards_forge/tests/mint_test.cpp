// The gallery mint over HTTP: the folder and its answer, one folder per mint
// within a second, metadata lines that values cannot forge, the framing
// rules it shares with the upload, and its refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/router.hpp"
#include "server/cards_forge/mint.hpp"
#include "server/cards_forge/routes.hpp"
#include "server/core/routes.hpp"
#include "server/intake/sessions.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

// Only the leading signature is real; the rest is plain text. A mint that succeeds with these
// bytes therefore judges the format by its first bytes and does not decode the picture.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "png body";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body";

struct FormPart {
  std::string head, body;
};

// Each part is its delimiter, head, blank line and body, followed by CRLF, and the closing
// delimiter ends the form. Nothing checks that a body is free of the boundary, so test values must
// not contain it.
std::string form(const std::vector<FormPart>& parts, const std::string& boundary = "XyZ") {
  std::string out;
  for (const auto& p : parts) out += "--" + boundary + "\r\n" + p.head + "\r\n\r\n" + p.body + "\r\n";
  return out + "--" + boundary + "--\r\n";
}

FormPart field(const std::string& name, const std::string& value) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"", value};
}
// The declared type stays image/png even when JPEG bytes are passed, so the stored extension
// cannot have come from it.
FormPart file(const std::string& bytes, const std::string& filename = "stego.png") {
  return {"Content-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\nContent-Type: image/png",
          bytes};
}

class GalleryMint : public ::testing::Test {
 protected:
  // The order matters: the environment is set before any route exists, the sessions object must be
  // in the state before a token is issued, and all routes are mounted before the router is moved
  // into the server. BASE_PATH is cleared so that a value from the surrounding shell cannot prefix
  // the expected links.
  void SetUp() override {
    home.apply_env();
    env.set("NFT_DIR", (home.root() / "nft").string());
    env.unset("BASE_PATH");
    auto state = std::make_shared<quillory::core::State>();
    state->sessions = std::make_shared<quillory::accounts::Sessions>();
    token = state->sessions->issue("ivy");
    quillory::core::RouteSink sink(state);
    quillory::cards_forge::register_routes(sink);
    qy::http::Router router;
    ASSERT_TRUE(sink.mount(router));
    server = std::make_unique<qy::testing::LoopbackServer>(qy::http::App(std::move(router)));
    ASSERT_TRUE(server->started());
  }

  qy::http::ClientResponse mint(const std::string& body, const std::string& type = "multipart/form-data; boundary=XyZ",
                                bool signed_in = true) {
    qy::http::HeaderPairs h{{"Content-Type", type}};
    if (signed_in) h.push_back({"Cookie", "jolv_session=" + token});
    return server->send("POST", "/gallery/mint", body, h);
  }
  // A missing file gives a marker text, so a comparison fails with a readable message instead of
  // an exception.
  std::string read(const std::string& id, const std::string& name) {
    return qy::fs::read_file(home.root() / "nft" / id / name).value_or("<missing>");
  }

  // Members are destroyed in reverse order, so the server goes first, while the environment and
  // the home folder its handlers use are still in place.
  qy::testing::TestHome home;
  qy::testing::ScopedEnv env;
  std::string token;
  std::unique_ptr<qy::testing::LoopbackServer> server;
};

TEST_F(GalleryMint, MintGivesFolderPageMetadataAndAnswer) {
  // This is set after the server has started, so the /bp links below appear only if the variable
  // is read while answering.
  env.set("BASE_PATH", "/bp");
  auto r = mint(form({field("title", "  Sunset  "), field("description", "red <sky>"), field("creator", "ivy"),
                      field("source_cid", "bafysource"), field("ignored", "x"), file(kJpeg, "pic.png")}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = nlohmann::json::parse(r.body);
  const std::string id = a["id"];
  const std::string image_sha = qy::crypto::sha256_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kJpeg.data()), kJpeg.size()));
  // The name is "mint_" (5), a 15-character middle, an underscore and the first 12 digits of the
  // image hash, 33 characters in all.
  EXPECT_EQ(id.size(), 5 + 15 + 1 + 12u);
  EXPECT_TRUE(id.starts_with("mint_")) << id;
  EXPECT_TRUE(id.ends_with("_" + image_sha.substr(0, 12))) << id;
  EXPECT_EQ(read(id, "source.jpg"), kJpeg);  // the bytes decide, not the file name
  EXPECT_FALSE(fs::exists(home.root() / "nft" / id / "source.png"));
  // The owner's bits are masked out and the rest must be exactly read and enter for group and
  // others: 0755 passes, while 0775 or 0700 fails.
  EXPECT_EQ((fs::status(home.root() / "nft" / id).permissions() & fs::perms::all) & ~fs::perms::owner_all,
            fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

  const std::string meta = read(id, "metadata.rdfa");
  // The title is trimmed, and the description keeps its angle brackets, since this is plain text;
  // only the page escapes them.
  const std::string six_start = "name=Sunset\ndescription=red <sky>\ncreator=ivy\ncreated=";
  ASSERT_TRUE(meta.starts_with(six_start)) << meta;
  const auto six_end = meta.find("witness=");
  const std::string six = meta.substr(0, six_end);
  EXPECT_TRUE(six.ends_with("\nsource_cid=bafysource\nimage_sha256=" + image_sha + "\n")) << six;
  const std::string witness = a["witness"];
  // The witness is the hash of the first six lines, including the newline that ends the sixth.
  // Changing their order, wording or line ends changes every witness. The CIDs come after it and
  // are not covered by it.
  EXPECT_EQ(witness, qy::crypto::sha256_hex(std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(six.data()), six.size())));
  const std::string html_cid = a["ipfs_html_cid"], nft_cid = a["ipfs_nft_cid"];
  const std::string lines_after = "witness=" + witness + "\nipfs_html_cid=" + html_cid + "\nipfs_nft_cid=" + nft_cid +
                                  "\nipfs_image_cid=";
  EXPECT_EQ(meta.substr(six_end, lines_after.size()), lines_after);
  EXPECT_TRUE(html_cid.starts_with("bafk")) << html_cid;

  // The count is taken before gallery_url, title and url are read, because subscripting a JSON
  // object that is not const adds a missing member as null and would hide its absence.
  EXPECT_EQ(a.size(), 7u);
  EXPECT_EQ(a["gallery_url"], "/bp/gallery");
  EXPECT_EQ(a["title"], "Sunset");
  EXPECT_EQ(a["url"], "/bp/ipfs/" + html_cid);

  const std::string page = read(id, "index.html");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\" prefix=\"schema: http://schema.org/ vunst: "));
  EXPECT_NE(page.find("<title>Sunset \u2014 vUNSt NFT</title>"), std::string::npos);
  // The picture is embedded as base64, so the page needs no second request. The type is
  // image/jpeg, again following the bytes and not the declared image/png.
  EXPECT_NE(page.find("<img src=\"data:image/jpeg;base64,/9j/4GpwZWcgYm9keQ==\" alt=\"Sunset\" property=\"schema:image\">\n"),
            std::string::npos);
  EXPECT_NE(page.find("<p property=\"schema:description\">red &lt;sky&gt;</p>\n"), std::string::npos);
  EXPECT_NE(page.find("<div>Source CID: <code>bafysource</code></div><div>Witness: <code>" + witness + "</code></div>"),
            std::string::npos);
  EXPECT_TRUE(page.ends_with("<div><span class=\"badge\">vUNSt Stego NFT</span></div>\n</div></div></body></html>\n"));
}

// Equal pictures give equal hash parts, so within one second both mints want the same folder name.
// The second must take another name and leave the first folder untouched.
TEST_F(GalleryMint, TwoMintsInOneSecondKeepBothFolders) {
  const std::string body = form({file(kPng)});
  auto first = mint(body);
  auto second = mint(body);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string a = nlohmann::json::parse(first.body)["id"], b = nlohmann::json::parse(second.body)["id"];
  // The clock may tick between the two requests; the names then differ in their middle part and
  // have equal length. The suffix is therefore checked only when the second name is two characters
  // longer.
  EXPECT_NE(a, b);
  // Same second: the second name is the first with "_2".
  if (b.size() == a.size() + 2) {
    EXPECT_EQ(b, a + "_2");
  }
  EXPECT_EQ(read(a, "source.png"), kPng);
  EXPECT_EQ(read(b, "source.png"), kPng);
  EXPECT_EQ(nlohmann::json::parse(first.body)["title"], "vUNSt Stego NFT");
}

TEST_F(GalleryMint, ValuesCannotAddMetadataLines) {
  auto r = mint(form({field("title", "T"), field("description", "one\r\nipfs_html_cid=bafyforged\nthree"),
                      field("creator", "a\x01z"), file(kPng)}));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string meta = read(nlohmann::json::parse(r.body)["id"], "metadata.rdfa");
  // Each control character becomes one space: CRLF leaves two, the lone newline one and the byte
  // 01 one. The forged text survives, but only inside the description line, where it cannot pass
  // for a line of its own.
  EXPECT_NE(meta.find("\ndescription=one  ipfs_html_cid=bafyforged three\ncreator=a z\n"), std::string::npos) << meta;
  EXPECT_EQ(meta.find("\nipfs_html_cid=bafyforged"), std::string::npos);
}

TEST_F(GalleryMint, WithoutBlockStoreTheAnswerPointsAtThePicture) {
  // The path names a folder that does not exist, so no block can be stored. Minting must still
  // succeed, with null CIDs and a link to the gallery's own picture route.
  env.set("IPFS_PATH", (home.root() / "no-such-repo").string());
  auto r = mint(form({field("title", "   "), file(kPng)}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = nlohmann::json::parse(r.body);
  EXPECT_TRUE(a["ipfs_html_cid"].is_null());
  EXPECT_TRUE(a["ipfs_nft_cid"].is_null());
  EXPECT_EQ(a["url"], "/gallery/img/" + a["id"].get<std::string>());
  EXPECT_EQ(a["title"], "vUNSt Stego NFT");
  const std::string meta = read(a["id"], "metadata.rdfa");
  // The witness line is the last one: the CID lines are left out altogether, not written with
  // empty values.
  EXPECT_TRUE(meta.ends_with("witness=" + a["witness"].get<std::string>() + "\n")) << meta;
}

TEST_F(GalleryMint, FramingRules) {
  // A quoted boundary, a preamble, "filename" beside "name", a part after the
  // closing delimiter, and the last of a repeated field.
  std::string body = "preamble\r\n" + form({field("title", "first"), field("title", "last"), file(kPng, "x.jpg")}) +
                     "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nafter close\r\n";
  // Text before the first delimiter is skipped, and reading stops at the closing one; otherwise
  // the title would come out as "after close". The name x.jpg again has no say in the stored
  // extension.
  auto r = mint(body, "multipart/form-data; boundary=\"XyZ\"");
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = nlohmann::json::parse(r.body);
  EXPECT_EQ(a["title"], "last");
  EXPECT_EQ(read(a["id"], "source.png"), kPng);
}

TEST_F(GalleryMint, Refusals) {
  struct Case {
    std::string type, body;
    int status;
    std::string answer;
  };
  // The media type is matched in lower case only. An empty file counts as no image, while a single
  // byte is already judged by its format. The large picture is 16 bytes over 16 MiB. The last body
  // is 18 MiB without any delimiter, so its 413 shows that the total size is judged before the
  // framing.
  const Case cases[] = {
      {"application/json", "{}", 400, R"({"error":"expected multipart/form-data"})"},
      {"Multipart/Form-Data; boundary=XyZ", form({file(kPng)}), 400, R"({"error":"expected multipart/form-data"})"},
      {"multipart/form-data", form({file(kPng)}), 400, R"({"error":"missing multipart boundary"})"},
      {"multipart/form-data; boundary=XyZ", form({field("title", "t")}), 400, R"({"error":"no image file"})"},
      {"multipart/form-data; boundary=XyZ", form({file("")}), 400, R"({"error":"no image file"})"},
      {"multipart/form-data; boundary=XyZ", form({file("\xFF")}), 400,
       R"({"error":"mint expects a PNG or JPEG image"})"},
      {"multipart/form-data; boundary=XyZ", form({file("GIF89a")}), 400,
       R"({"error":"mint expects a PNG or JPEG image"})"},
      {"multipart/form-data; boundary=XyZ", form({file(kPng + std::string(16u << 20, 'x'))}), 413,
       R"({"error":"image too large"})"},
      {"multipart/form-data; boundary=XyZ", std::string((18u << 20), 'x'), 413, R"({"error":"image too large"})"},
  };
  for (const auto& c : cases) {
    auto r = mint(c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.type;
    EXPECT_EQ(r.body, c.answer) << c.type;
  }
  auto anonymous = mint(form({file(kPng)}), "multipart/form-data; boundary=XyZ", false);
  EXPECT_EQ(anonymous.status, 401);
  // The folder must not exist after any of the refusals, so nothing may be created before all
  // checks pass. A successful mint added to this test would break the check.
  EXPECT_FALSE(fs::exists(home.root() / "nft")) << "nothing minted";
}

}  // namespace
