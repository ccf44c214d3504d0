/*
 * Turns an uploaded form into a folder with a picture, a page and a metadata file, and answers
 * with JSON. gallery_mint checks the form and the picture before it touches the disk, then works
 * in an order set by what depends on what: the first metadata lines give the witness hash, the
 * page shows that witness, and the page's CID goes back into the metadata. Nothing is shared
 * between calls except the logger and the file system, where create_mint_folder keeps simultaneous
 * mints apart.
 */
#include "server/cards_forge/mint.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/log/log.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/cards_forge/qid.hpp"
#include "server/core/settings.hpp"
#include "server/intake/upload.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/spool.hpp"

namespace quillory::handlers {

namespace {

// Built on the first call; the language makes that initialisation safe when several threads arrive
// at once.
const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}

constexpr std::string_view kDefaultTitle = "vUNSt Stego NFT";
constexpr const char* kSchemaVocab = "http://schema.org/";
constexpr const char* kOwnVocab = "urn:quillory:vunst:";
// How many "_N" names a mint tries before it gives up.
constexpr int kMaxFolderTries = 1000;

// The replace handler turns invalid UTF-8 into U+FFFD. With the default handler dump would throw
// on such bytes, and error texts can contain paths and system messages.
qy::http::Response error_json(int status, std::string_view text) {
  return qy::http::Response::json(
      status, nlohmann::json({{"error", text}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string esc(std::string_view s) { return qy::text::html_escape(s); }

// Decoding comes first so that trimming sees valid UTF-8. The copy into a string is made within
// the same expression, while the temporary that trim looks at still exists.
std::string field_text(std::string_view data) { return std::string(qy::text::trim(qy::text::utf8_lossy(data))); }

// The file member is a view that owns nothing, so it is valid only while the request body and the
// parsed parts live. The text members are copies.
struct Fields {
  std::optional<std::string_view> file;
  std::string title, description, creator, source_cid;
};

// The folder for one mint, created here and by nobody else: the name, else
// the name with "_2", "_3", ... Parents are made as needed.
std::expected<std::string, std::string> create_mint_folder(const std::string& root, const std::string& name) {
  const std::string first = root + "/" + name;
  if (auto made = qy::fs::make_dirs(root, 0755); !made) return std::unexpected(fmt::format("{}: {}", first, made.error()));
  for (int n = 1; n <= kMaxFolderTries; ++n) {
    const std::string path = n == 1 ? first : fmt::format("{}_{}", first, n);
    // mkdir is itself the test for a free name: it either creates the folder or fails with EEXIST.
    // Checking first and creating afterwards would let two mints pick the same folder.
    if (::mkdir(path.c_str(), 0755) == 0) return path;
    // Only a taken name is worth another try. Other errors, such as a missing permission, would
    // most likely meet the next name too.
    if (errno != EEXIST) return std::unexpected(fmt::format("{}: {}", path, qy::text::os_error_text(errno)));
  }
  return std::unexpected(fmt::format("{}: {} names taken", first, kMaxFolderTries));
}

}  // namespace

std::string mint_nft_page(std::string_view title, std::string_view description, std::string_view creator,
                          std::string_view witness, std::string_view created, std::string_view source_cid,
                          std::string_view image, std::string_view media_type) {
  std::string o;
  o += "<!DOCTYPE html>\n";
  // Declares the two prefixes; the "schema:" names in the typeof and property attributes below
  // depend on the first.
  o += fmt::format("<html lang=\"en\" prefix=\"schema: {} vunst: {}\">\n", kSchemaVocab, kOwnVocab);
  o += "<head><meta charset=\"UTF-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  o += "<title>" + esc(title) + " \u2014 vUNSt NFT</title>";
  o += "<style>body{margin:0;font-family:system-ui,sans-serif;background:#0a0a0a;color:#e8e8e8}.card{max-width:560px;"
       "margin:2rem auto;border:1px solid #333;border-radius:12px;overflow:hidden;background:#111}.card img{width:100%;"
       "display:block}.info{padding:1.2rem}h1{font-size:1.3rem;margin:0 0 .5rem;color:#0ff}.meta{font-size:.8rem;"
       "color:#888;line-height:1.6;word-break:break-all}.badge{display:inline-block;background:#1a3a1a;color:#4f8;"
       "padding:2px 8px;border-radius:4px;font-size:.75rem;margin-top:.5rem}a{color:#6cf}</style></head>\n";
  o += "<body typeof=\"schema:VisualArtwork\" resource=\"#nft\">\n";
  o += "<div class=\"card\" typeof=\"schema:VisualArtwork\">\n";
  o += fmt::format("<img src=\"data:{};base64,{}\" alt=\"{}\" property=\"schema:image\">\n", esc(media_type),
                   qy::mf::base_encode(qy::mf::Base::base64pad, qy::mf::as_bytes(image)), esc(title));
  o += "<div class=\"info\">\n";
  o += "<h1 property=\"schema:name\">" + esc(title) + "</h1>\n";
  o += "<p property=\"schema:description\">" + esc(description) + "</p>\n";
  o += fmt::format(
      "<div class=\"meta\"><div property=\"schema:creator\">{}</div><div>Created: {}</div><div>Source CID: "
      "<code>{}</code></div><div>Witness: <code>{}</code></div></div>\n",
      esc(creator), esc(created), esc(source_cid), esc(witness));
  o += "<div><span class=\"badge\">vUNSt Stego NFT</span></div>\n";
  o += "</div></div></body></html>\n";
  return o;
}

// Expects the whole body in memory. Each check on the form and picture returns 400 or 413 before
// the folder is made, so a refused upload leaves nothing on disk.
qy::http::Response gallery_mint(const qy::http::Request& req, std::string_view body) {
  std::string content_type(req.header("content-type").value_or(""));
  // A header that fails this test is treated like a missing one, and both end in the 400 below.
  if (!qy::text::visible_ascii(content_type)) content_type.clear();
  if (!content_type.starts_with("multipart/form-data")) return error_json(400, "expected multipart/form-data");
  auto boundary = upload_handler::boundary_param(content_type);
  if (!boundary) return error_json(400, "missing multipart boundary");
  // The boundary may arrive quoted: "abc" in quotes becomes abc here, because the delimiter lines
  // in the body carry no quotes.
  std::string_view b = qy::text::trim(*boundary);
  while (!b.empty() && b.front() == '"') b.remove_prefix(1);
  while (!b.empty() && b.back() == '"') b.remove_suffix(1);

  Fields f;
  auto parts = upload_handler::multipart_parts(body, b);
  if (!parts) return error_json(400, parts.error().message);
  for (const auto& [head, data] : *parts) {
    auto field = upload_handler::part_field(head);
    // Parts without a readable field are skipped, and unknown names fall through the chain unused.
    // When a name is repeated, the last part wins.
    if (!field) continue;
    if (field->name == "file") f.file = data;
    else if (field->name == "title") f.title = field_text(data);
    else if (field->name == "description") f.description = field_text(data);
    else if (field->name == "creator") f.creator = field_text(data);
    else if (field->name == "source_cid") f.source_cid = field_text(data);
  }
  if (!f.file || f.file->empty()) return error_json(400, "no image file");
  const std::string_view image = *f.file;
  // The route's body limit leaves 1 MiB for the text fields, so a picture of 16.5 MiB can get past
  // it and has to be stopped here.
  if (image.size() > kMintImageLimit) return error_json(413, "image too large");
  // Plain char may be signed, in which case the byte 0x89 would read as -119 and never equal 0x89.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(image[i]); };
  std::string_view ext, media_type;
  // The leading bytes decide the type, whatever file name or type the form claims. The size is
  // tested first so that at() stays inside the picture.
  if (image.size() >= 4 && at(0) == 0x89 && at(1) == 0x50 && at(2) == 0x4E && at(3) == 0x47) {
    ext = "png";
    media_type = "image/png";
  } else if (image.size() >= 2 && at(0) == 0xFF && at(1) == 0xD8) {
    ext = "jpg";
    media_type = "image/jpeg";
  } else {
    return error_json(400, "mint expects a PNG or JPEG image");
  }
  const std::string title = f.title.empty() ? std::string(kDefaultTitle) : f.title;

  // Taken once, so the page and the metadata carry the same time.
  const std::string created = qy::text::rfc3339_utc_now();
  const std::string image_sha = qy::crypto::sha256_hex(image);

  // The same picture minted twice within one stamp gives the same name; create_mint_folder then
  // adds a suffix.
  const std::string name = "mint_" + qy::text::utc_stamp_now() + "_" + image_sha.substr(0, 12);
  auto folder = create_mint_folder(nft_dir(), name);
  if (!folder) return error_json(500, "mint dir " + folder.error());
  // Taken from the folder actually created, so the id includes a suffix such as "_2". The slash is
  // always found, because create_mint_folder puts one before the name.
  const std::string id = folder->substr(folder->rfind('/') + 1);

  if (auto w = qy::fs::write_atomic(*folder + "/source." + std::string(ext), image); !w)
    return error_json(500, "mint image: " + w.error());

  // One line per value: a value cannot add lines of its own.
  std::string meta;
  auto line = [&](std::string_view key, std::string_view value) {
    meta += key;
    meta += header_value(value);
    meta += '\n';
  };
  // The order and exact bytes of these six lines are what the witness hashes; changing either
  // changes the witness for the same input.
  line("name=", title);
  line("description=", f.description);
  line("creator=", f.creator);
  line("created=", created);
  line("source_cid=", f.source_cid);
  line("image_sha256=", image_sha);
  // Covers the six lines above and nothing after them. To check a witness, hash the metadata up to
  // but not including its "witness=" line. The CID lines cannot be covered, since the page's CID
  // depends on a page that already shows the witness.
  const std::string witness = qy::crypto::sha256_hex(meta);
  meta += "witness=" + witness + "\n";

  const std::string page =
      mint_nft_page(title, f.description, f.creator, witness, created, f.source_cid, image, media_type);
  if (auto w = qy::fs::write_atomic(*folder + "/index.html", page); !w) return error_json(500, "mint page: " + w.error());

  // The block store is optional: if an add fails, its metadata line is left out and the mint still
  // succeeds.
  auto html_cid = ipfs::ipfs_add_bytes(qy::mf::as_bytes(page));
  if (html_cid) line("ipfs_html_cid=", *html_cid);
  // This is the CID of the metadata as it stands here, with the witness and, if known, the page's
  // CID. A block cannot contain its own CID, so the file on disk goes on to gain lines that this
  // block does not have.
  auto nft_cid = ipfs::ipfs_add_bytes(qy::mf::as_bytes(meta));
  if (nft_cid) line("ipfs_nft_cid=", *nft_cid);
  if (auto image_cid = ipfs::ipfs_add_bytes(qy::mf::as_bytes(image))) line("ipfs_image_cid=", *image_cid);

  // Written last, once the CID lines are known. A folder that holds this file therefore already
  // had its picture and page written.
  if (auto w = qy::fs::write_atomic(*folder + "/metadata.rdfa", meta); !w)
    return error_json(500, "mint metadata: " + w.error());

  logger().info("minted vUNSt NFT {} ({}) witness {}", id, title, witness.substr(0, 16));

  const std::string base = core::base_path();
  // Both branches name the json type because a conditional expression needs one common type, and a
  // string and nullptr have none.
  auto cid_or_null = [](const std::optional<std::string>& c) { return c ? nlohmann::json(*c) : nlohmann::json(nullptr); };
  // A CID that could not be obtained is reported as null. The url then falls back from the stored
  // page to the gallery address of this id, so it is filled in either case.
  nlohmann::json out = {
      {"gallery_url", base + "/gallery"},
      {"id", id},
      {"ipfs_html_cid", cid_or_null(html_cid)},
      {"ipfs_nft_cid", cid_or_null(nft_cid)},
      {"title", title},
      {"url", html_cid ? base + "/ipfs/" + *html_cid : base + "/gallery/img/" + id},
      {"witness", witness},
  };
  return qy::http::Response::json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace quillory::handlers
