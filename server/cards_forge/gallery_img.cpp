/*
 * Serves the stored image of one NFT, chosen by the qid parameter of the request. The id becomes a
 * folder name under handlers::nft_dir(), so ids with a slash, a backslash or two dots in a row get
 * a 400 before a path is built. The content type comes from the leading bytes, not from the file
 * name.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/http/static_files.hpp"
#include "server/cards_forge/gallery.hpp"
#include "server/cards_forge/qid.hpp"

namespace quillory::gallery_cards {

namespace {

bool starts_png(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[4] = {};
  // A file that cannot be opened or holds fewer than four bytes counts as not PNG, so image_route
  // labels it image/jpeg.
  if (!in.read(head, 4)) return false;
  return static_cast<unsigned char>(head[0]) == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G';
}

}  // namespace

qy::http::Response image_route(const qy::http::Request& req) {
  const std::string qid(req.param("qid").value_or(""));
  if (qid.find('/') != std::string::npos || qid.find('\\') != std::string::npos ||
      qid.find("..") != std::string::npos)
    return qy::http::Response::text(400, "bad image id");
  const std::filesystem::path folder = std::filesystem::path(handlers::nft_dir()) / qid;
  for (const char* name : {"source.jpg", "source.png"}) {
    const auto file = folder / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    qy::http::FileOptions opts;
    opts.content_type = starts_png(file) ? "image/png" : "image/jpeg";
    auto res = qy::http::serve_file(file, req, opts);
    // The file can vanish between the check above and this call, so a 404 moves on to the next
    // name.
    if (res.status == 404) continue;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", "sandbox");
    return res;
  }
  return qy::http::Response::text(404, "Image not found");
}

}  // namespace quillory::gallery_cards
