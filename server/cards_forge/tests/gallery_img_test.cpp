// The collectible picture route over HTTP: the type follows the bytes, names
// that could leave the root are refused, and the answer cannot be sniffed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server/cards_forge/gallery.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/support.hpp"

namespace {

// Builds a small collectible root in a temporary folder, serves the image route over loopback and
// compares each answer with a table row. This helper makes the parent folders first, as an output
// stream does not create them, and writes in binary so the signatures stay exact. NFT_DIR is set
// before any request, and the files are in place before the server starts.
void put(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST(GalleryImage, ServesThePictureOrRefuses) {
  qy::testing::TempDir root;
  qy::testing::ScopedEnv env;
  env.set("NFT_DIR", (root.path() / "nft").string());
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "png";
  const std::string jpeg = std::string("\xFF\xD8\xFF", 3) + "jpeg";
  put(root.path() / "nft" / "Q42" / "source.jpg", png);  // enrichment keeps PNGs under this name
  put(root.path() / "nft" / "mint_20260101_000000_abcdef012345" / "source.png", jpeg);
  // Neither a PNG nor a JPEG start: the table expects image/jpeg for these bytes.
  put(root.path() / "nft" / "Q5" / "source.jpg", "GIF89a");
  // Lies beside the nft folder, where a name with a parent step would lead.
  put(root.path() / "secret.jpg", "outside");
  // A folder with no picture must answer the same 404 as a folder that does not exist.
  std::filesystem::create_directories(root.path() / "nft" / "Q6");

  qy::http::Router r;
  r.get("/gallery/img/{qid}", quillory::gallery_cards::image_route);
  qy::testing::LoopbackServer server{qy::http::App(std::move(r))};
  ASSERT_TRUE(server.started());

  struct Case {
    std::string path;
    int status;
    std::string type, body;
  };
  // The escapes decode to two dots, a slash and a backslash. The name x..y has no separator and is
  // still refused, so two dots anywhere in a name are enough for a 400.
  const Case cases[] = {
      {"/gallery/img/Q42", 200, "image/png", png},
      {"/gallery/img/mint_20260101_000000_abcdef012345", 200, "image/jpeg", jpeg},
      {"/gallery/img/Q5", 200, "image/jpeg", "GIF89a"},
      {"/gallery/img/Q6", 404, "", "Image not found"},
      {"/gallery/img/Q404", 404, "", "Image not found"},
      {"/gallery/img/%2E%2E", 400, "", "bad image id"},
      {"/gallery/img/..%2Fsecret", 400, "", "bad image id"},
      {"/gallery/img/a%5Cb", 400, "", "bad image id"},
      {"/gallery/img/x..y", 400, "", "bad image id"},
  };
  for (const auto& c : cases) {
    auto res = server.get(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    // Refusals leave type empty in the table, so their headers are not compared.
    if (c.status != 200) continue;
    EXPECT_EQ(qy::testing::header_of(res, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(qy::testing::header_of(res, "X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(qy::testing::header_of(res, "Content-Security-Policy"), "sandbox") << c.path;
  }
}

}  // namespace
