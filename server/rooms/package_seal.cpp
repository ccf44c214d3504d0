// Sealing a published crate of the loopback registry into a room: the
// version from the sparse index, the archive download with its size limit,
// the privacy scan of the describing texts, the sealed archive stored like
// any room file, and the public announcement.
//
// The download limit is enforced while reading: a declared length over the
// limit is refused before any body byte, an undeclared body is cut one byte
// past it, so a hostile registry cannot make the server hold more than
// 64 MiB + 1 of archive. The index answer is capped at 16 MiB.
#include <algorithm>

#include "lib/http/outbound.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "server/cards_forge/package_routes.hpp"
#include "server/cards_forge/registry.hpp"
#include "server/intake/privacy.hpp"
#include "server/model/redact.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/room_yeb/room_yeb.hpp"
#include "server/rooms/rooms.hpp"
#include "server/rooms/seal.hpp"

namespace quillory::room_control {

using nlohmann::json;
using qy::text::join;

namespace {

constexpr std::uint64_t kIndexCap = 16ull << 20;

std::string registry_base(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool ok_status(int s) { return s >= 200 && s <= 299; }

// A status of 0 means on_head never ran, that is, no response head arrived; download() relies on
// this to tell a failed connection from an HTTP answer.
struct Archive {
  int status = 0;
  std::string body;
};

// The archive, refused by its declared length or cut while it streams.
std::expected<Archive, core::Failure> download(const qy::http::Client& client, const std::string& url) {
  qy::http::ClientRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(30);
  Archive out;
  std::optional<std::string> refused;
  // Both callbacks stop the transfer by returning false and leave the reason in out.status or
  // refused, which are read once stream() has returned.
  auto on_head = [&](const qy::http::ClientResponse& head) {
    out.status = head.status;
    if (!ok_status(head.status)) return false;  // the status is the answer; the body is not wanted
    // A missing or unparsable length is not an error: the body is then limited only by the running
    // count in on_chunk.
    if (auto cl = head.header("content-length")) {
      auto n = qy::text::parse_unsigned<std::uint64_t>(qy::text::trim(*cl));
      if (n && *n > kPackageArchiveLimit) {
        refused = "package archive is " + std::to_string(*n) + " bytes; the room file limit is 64 MiB";
        return false;
      }
      // Reserving from a number the registry sent is bounded, since a larger one has already
      // returned above; at most the archive limit is allocated here.
      if (n) out.body.reserve(static_cast<std::size_t>(*n));
    }
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    out.body.append(chunk);
    // A body of exactly the limit passes; going one byte over sets refused.
    if (out.body.size() > kPackageArchiveLimit) {
      refused = "package archive is more than " + std::to_string(kPackageArchiveLimit) +
                " bytes; the room file limit is 64 MiB";
      return false;
    }
    return true;
  };
  qy::http::ClientResult<qy::http::ClientResponse> r;
  {
    qy::http::OutboundWait wait;
    r = client.stream(req, on_chunk, on_head);
  }
  // The order of these three checks matters. A callback that stops the transfer may leave an error
  // in r as well, so the recorded reason comes first, then a non-2xx status, and only then the
  // transport error. Testing r first could report a plain 404 as a broken connection.
  if (refused) return std::unexpected(*refused);
  if (out.status != 0 && !ok_status(out.status))
    return std::unexpected(core::Failure{core::FailureKind::upstream,
                                         "Pelmor download " + url + " answered HTTP " + std::to_string(out.status)});
  if (!r) return std::unexpected(core::Failure{core::FailureKind::upstream, "Pelmor download " + url + ": " + r.error().message});
  return out;
}

}  // namespace

// Runs in one direction: read the request, pick a version from the index, download, scan the
// texts, seal, add the blob to IPFS, then record the paste. Every refusal up to the scan happens
// before anything is sealed or stored. The tags are read only after the download, so a bad tags
// field is reported late.
std::expected<nlohmann::json, core::Failure> Control::publish_package(std::string_view room,
                                                                     std::string_view request_text) {
  auto obj = parse_object(request_text);
  if (!obj) return std::unexpected(obj.error());
  auto rec = room_clone(room);
  if (!rec) return std::unexpected(rec.error());
  // The sealing key is derived from the secret in the room's own invite code, so the request never
  // carries a key.
  auto inv = room_yeb::decode_invite(rec->code);
  if (!inv) return std::unexpected(inv.error());
  RoomKey key = derive_key(inv->secret);

  // str_field has two layers: the outer one is an error in the field, the inner one is empty when
  // there is no value. "package" wins over "name", yet a faulty "name" is refused even when
  // "package" is given.
  auto package = str_field(*obj, "package");
  if (!package) return std::unexpected(package.error());
  auto alt = str_field(*obj, "name");
  if (!alt) return std::unexpected(alt.error());
  std::optional<std::string> given = *package ? *package : *alt;
  if (!given) return std::unexpected(R"(publishing a package needs a name: {"package": "..."})");
  const std::string name(qy::text::trim(*given));
  // The name goes unescaped into the index path and the download URL, so this check must stay
  // ahead of both.
  if (!package_routes::valid_crate_name(name))
    return std::unexpected("'" + name + "' is not a crate name: letters, digits, '-' and '_' only");
  auto version_in = str_field(*obj, "version");
  if (!version_in) return std::unexpected(version_in.error());
  std::optional<std::string> wanted;
  if (*version_in) wanted = std::string(qy::text::trim(**version_in));

  // The index.
  const std::string base = registry_base(registry_url_);
  const std::string index_path = plugins::git2pelmor::index_path_for(name);
  const std::string index_url = base + "/cargo/index/" + index_path;
  qy::http::ClientRequest ireq;
  ireq.url = index_url;
  ireq.timeout = std::chrono::seconds(30);
  // The same cap is set for the length the registry declares and for the bytes actually read.
  ireq.max_body_length = kIndexCap;
  ireq.max_declared_length = kIndexCap;
  qy::http::ClientResult<qy::http::ClientResponse> ir;
  {
    qy::http::OutboundWait wait;
    ir = client_.send(ireq);
  }
  using core::Failure;
  using core::FailureKind;
  if (!ir) return std::unexpected(Failure{FailureKind::upstream, "Pelmor index " + index_url + ": " + ir.error().message});
  // Tested before the general status check, so that an unknown crate answers as not_found and not
  // as an upstream failure.
  if (ir->status == 404)
    return std::unexpected(Failure{FailureKind::not_found, "package '" + name + "' is not published in Pelmor (GET /cargo/index/" +
                                                               index_path + " \xE2\x86\x92 404)"});
  if (!ok_status(ir->status))
    return std::unexpected(Failure{FailureKind::upstream, "Pelmor index /cargo/index/" + index_path + " answered HTTP " +
                                                              std::to_string(ir->status)});
  // Version strings cut from this text end up in messages, the record and the JSON answer, so the
  // encoding is checked before parsing.
  if (!qy::text::is_valid_utf8(ir->body))
    return std::unexpected(
        Failure{FailureKind::upstream, "Pelmor index " + index_url + ": response body is not valid UTF-8"});
  auto versions = plugins::git2pelmor::index_versions(ir->body);
  // std::unique drops only neighbouring duplicates, so sorting has to come first. With 1.2.0,
  // 1.0.0, 1.2.0 the list becomes 1.0.0, 1.2.0, and back() below takes 1.2.0 when the request
  // names no version.
  plugins::git2pelmor::sort_versions(versions);
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  std::string version;
  if (!wanted) {
    if (versions.empty()) return std::unexpected("package '" + name + "' lists no version in Pelmor");
    version = versions.back();
  } else {
    // The match is exact, so the version placed in the download URL is always one that the index
    // listed.
    if (std::find(versions.begin(), versions.end(), *wanted) == versions.end())
      return std::unexpected("package '" + name + "' has no version '" + *wanted + "' in Pelmor (available: " +
                             (versions.empty() ? std::string("none") : join(versions, ", ")) + ")");
    version = *wanted;
  }

  // The archive.
  const std::string url = base + "/cargo/api/v1/crates/" + name + "/" + version + "/download";
  auto archive = download(client_, url);
  if (!archive) return std::unexpected(archive.error());
  if (archive->body.empty())
    return std::unexpected(Failure{FailureKind::upstream, "Pelmor download " + url + " returned 0 bytes"});

  std::string title = redact::scrub("pelmor " + name + " " + version);
  auto tag_texts = tag_texts_field(*obj, "tags");
  if (!tag_texts) return std::unexpected(tag_texts.error());
  auto tags = clean_tags(*tag_texts);
  const std::string room_tag = "room:" + rec->room.substr(0, 12);
  // At the tag limit the room tag is left out; the caller's tags are not displaced to make space
  // for it.
  if (std::find(tags.begin(), tags.end(), room_tag) == tags.end() && tags.size() < kTagMaxCount)
    tags.push_back(room_tag);
  // The title has already been scrubbed, so the name and version are scanned again in their raw
  // form, and the tags both as given and as cleaned. The archive's contents are not scanned.
  auto report = privacy_scan::scan(title + "\n" + name + " " + version + "\n" + tags_scan_text(*tag_texts, tags));
  if (!report.clean())
    return std::unexpected(core::Failure{core::FailureKind::refused, "privacy scan refused publication: found " +
                                                                         join(report.findings(), ", ") +
                                                                         " \xE2\x80\x94 remove it before publishing to the room"});

  // Hash and size must be taken before the plain body is released below.
  const std::string sha_plain = sha256_hex(archive->body);
  const std::uint64_t plain_bytes = archive->body.size();
  auto blob = seal(key, archive->body);
  // Assigning a new string lets the buffer go, where clear() would normally keep its capacity
  // through the upload.
  archive->body = std::string();  // the plain copy is no longer needed
  if (!blob) return std::unexpected(blob.error());
  auto cid = ipfs_add(*blob);
  if (!cid) return std::unexpected(cid.error());

  PasteRecord p;
  p.room = rec->room;
  p.title = std::move(title);
  p.tags = std::move(tags);
  p.source_paste = "pelmor:" + name + "@" + version;
  p.cipher_cid = std::move(*cid);
  p.cipher_bytes = blob->size();
  p.sha256_cipher = sha256_hex(*blob);
  p.posts = 1;
  p.cursor = rec->cursor;
  p.redacted = false;
  p.kind = "pelmor-package";
  p.package = name;
  p.package_version = version;
  p.created = qy::text::rfc3339_utc_now();
  // The id is assigned inside the change. With s.seq 7 and issued_ 9, n is 10 and both become 10.
  // issued_ lives outside State, so a number stays used even if the changed state is not kept.
  auto stored = store_->change([&](State& s) -> std::expected<PasteRecord, std::string> {
    std::uint64_t n = std::max(s.seq, issued_) + 1;
    issued_ = n;
    s.seq = n;
    PasteRecord out = p;
    out.id = room_paste_id(rec->room, n);
    // The room may have moved on during the download, so its current cursor is preferred; the
    // earlier copy serves only if the room is gone from the state.
    out.cursor = s.rooms.contains(rec->room) ? s.rooms.at(rec->room).cursor : rec->cursor;
    s.pastes[out.id] = out;
    return out;
  });
  if (!stored) return std::unexpected(stored.error());
  const PasteRecord& out = *stored;
  // The plain size and hash are not set on the record above; they are reported from the local
  // values.
  return json{{"ok", true},
              {"room", out.room},
              {"id", out.id},
              {"paste", paste_json(out)},
              {"title", out.title},
              {"tags", out.tags},
              {"package", out.package},
              {"package_version", out.package_version},
              {"bytes", plain_bytes},
              {"sha256_plain", sha_plain},
              {"cipher_cid", out.cipher_cid},
              {"cipher_bytes", out.cipher_bytes},
              {"sha256_cipher", out.sha256_cipher}};
}

}  // namespace quillory::room_control

namespace quillory::rooms {

// Wraps publish_package for HTTP: it adds the store's tags for the crate beforehand and posts the
// public announcement afterwards. The body is taken by value because its tags are rewritten.
qy::http::Response api_publish_package(room_control::Control& control, const package_routes::PackageRoutes* routes,
                                       std::string_view room, nlohmann::json body) {
  std::string name;
  if (body.is_object()) {
    const char* key = body.contains("package") ? "package" : body.contains("name") ? "name" : nullptr;
    if (key) name = string_member(body, key);
  }
  name = std::string(qy::text::trim(name));
  // A body that is not an object is passed on untouched, leaving it to publish_package to judge.
  if (body.is_object()) {
    auto tags = clean_tags_value(body.contains("tags") ? body["tags"] : nlohmann::json());
    // Merging before the call puts the store's tags through the same cleaning and privacy scan as
    // the caller's. Without a store, only the caller's tags are used.
    if (routes) tags = merge_tags(std::move(tags), routes->tags_for_package(name));
    body["tags"] = tags;
  }
  auto answer = control.publish_package(room, qy::json::dump(body));
  // Returning here keeps a failed publication from being announced.
  if (!answer) return err_reply(answer.error());
  const nlohmann::json& a = *answer;
  std::string title = a.contains("title") && a["title"].is_string() ? a["title"].get<std::string>() : "room file";
  const std::string room_s(room);
  auto tags = merge_tags({"room-post", "room:" + room_s.substr(0, 12)}, string_elements(a, "tags"));
  const std::string version = string_member(a, "package_version");
  // The announcement carries the ciphertext CID and the descriptive texts, but neither the invite
  // code nor the plain archive's hash.
  post_metadata("Room file: " + title,
                "Room: " + room_s + "\nRoom file: " + string_member(a, "id") + "\nTitle: " + title + "\nPackage: " + name +
                    " " + version + "\nTags: " + qy::text::join(tags, ", ") +
                    "\nCiphertext CID: " + string_member(a, "cipher_cid") + "\nSource: pelmor:" + name + "@" + version + "\n",
                tags);
  return qy::http::Response::json(200, qy::json::dump(a));
}

}  // namespace quillory::rooms
