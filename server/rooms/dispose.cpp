// Sealing texts and relay posts into rooms, opening room pastes, and the
// two transports: the room's relay and the ciphertext store (the local
// block store, or a peer paste server's IPFS routes).
#include <cstdio>

#include "lib/crypto/crypto.hpp"
#include "lib/http/outbound.hpp"
#include "lib/json/value.hpp"
#include "lib/multiformats/multiformats.hpp"
#include "lib/text/text.hpp"
#include "server/intake/privacy.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/model/redact.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/room_yeb/room_yeb.hpp"
#include "server/rooms/seal.hpp"

namespace quillory::room_control {

using nlohmann::json;
using qy::text::join;

namespace {

// Each cap limits both the received body and the declared length of one answer. 64ull << 20 is
// 67108864 bytes, and the block limit lies 32 bytes above that.
constexpr std::uint64_t kRelayCap = 64ull << 20;
constexpr std::uint64_t kBlockCap = (64ull << 20) + 32;
constexpr std::uint64_t kAddAnswerCap = 1ull << 20;
constexpr std::string_view kNotText = "response body is not valid UTF-8";

std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string error_member(const json& v) {
  if (v.is_object())
    if (auto e = v.find("error"); e != v.end() && e->is_string()) return e->get<std::string>();
  return "no error text";
}

qy::http::ClientRequest request(std::string method, std::string url, std::uint64_t cap) {
  qy::http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = std::chrono::seconds(30);
  req.max_body_length = cap;
  req.max_declared_length = cap;
  return req;
}

// The relay or the block store failed or answered badly.
core::Failure upstream(std::string message) { return {core::FailureKind::upstream, std::move(message)}; }

}  // namespace

// One GET for the posts after a cursor. The checks run in a fixed order: transport, UTF-8, JSON,
// then status. The body is parsed before the status is judged so that the error text of a failed
// answer can still be quoted through error_member. Failures of all four kinds come back as
// upstream.
std::expected<Control::RelayBatch, core::Failure> Control::fetch_lines(std::string_view relay, std::string_view room,
                                                                     std::uint64_t cursor) const {
  auto req = request("GET", strip_slashes(relay) + "/room/" + std::string(room) + "?cursor=" + std::to_string(cursor),
                     kRelayCap);
  req.headers.emplace_back("Accept", "application/json");
  const std::string where = "relay fetch " + std::string(relay) + ": ";
  qy::http::ClientResult<qy::http::ClientResponse> r;
  {
    qy::http::OutboundWait wait;
    r = client_.send(req);
  }
  if (!r) return std::unexpected(upstream(where + r.error().message));
  if (!qy::text::is_valid_utf8(r->body)) return std::unexpected(upstream(where + std::string(kNotText)));
  auto v = qy::json::parse(r->body);
  if (!v) return std::unexpected(upstream("relay answered status " + std::to_string(r->status) + " with non-JSON: " + v.error()));
  if (r->status < 200 || r->status > 299)
    return std::unexpected(upstream("relay answered status " + std::to_string(r->status) + ": " + error_member(*v)));
  // Starting from the caller's cursor means that an answer without a usable one leaves the
  // position unchanged: asked from 12, a cursor of -1 or "15" as a string is ignored and the batch
  // still says 12. A JSON answer that is not an object yields an empty batch, not an error.
  RelayBatch batch;
  batch.cursor = cursor;
  if (v->is_object()) {
    if (auto c = v->find("cursor"); c != v->end() && c->is_number_unsigned()) batch.cursor = c->get<std::uint64_t>();
    if (auto t = v->find("truncated"); t != v->end() && t->is_boolean()) batch.truncated = t->get<bool>();
    if (auto l = v->find("lines"); l != v->end() && l->is_array())
      for (const auto& e : *l)
        if (e.is_string()) batch.posts.push_back(e.get<std::string>());
  }
  return batch;
}

// Stores one ciphertext and returns its content id. The id is computed here from the SHA-256
// digest first, so both paths are held to it: the local store gets it as the name to store under,
// and a peer's answer must equal it.
std::expected<std::string, core::Failure> Control::ipfs_add(std::string_view bytes) const {
  auto digest = qy::crypto::sha256(bytes);
  const std::string raw_cid = ipfs::cid_from_digest(digest);
  if (ipfs_api_ == "local") {
    auto put = ipfs::put_verified(raw_cid, qy::mf::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!put) return std::unexpected(upstream("local IPFS add: " + put.error()));
    return raw_cid;
  }
  auto req = request("POST", strip_slashes(ipfs_api_) + "/api/ipfs/add", kAddAnswerCap);
  req.body = std::string(bytes);
  if (ipfs_token_ && token_allowed(ipfs_api_)) req.headers.emplace_back("x-ipfs-token", *ipfs_token_);
  const std::string where = "IPFS add " + ipfs_api_ + ": ";
  qy::http::ClientResult<qy::http::ClientResponse> r;
  {
    qy::http::OutboundWait wait;
    r = client_.send(req);
  }
  if (!r) return std::unexpected(upstream(where + r.error().message));
  if (!qy::text::is_valid_utf8(r->body)) return std::unexpected(upstream(where + std::string(kNotText)));
  auto v = qy::json::parse(r->body);
  if (!v)
    return std::unexpected(upstream("IPFS add answered status " + std::to_string(r->status) + " with non-JSON: " + v.error()));
  if (r->status < 200 || r->status > 299)
    return std::unexpected(upstream("IPFS add status " + std::to_string(r->status) + ": " + error_member(*v)));
  std::string cid;
  if (v->is_object())
    if (auto c = v->find("cid"); c != v->end() && c->is_string()) cid = c->get<std::string>();
  if (cid.empty()) return std::unexpected(upstream("IPFS add answer has no cid"));
  // A peer that chunked the ciphertext into a file tree would answer a root
  // that can never be fetched back as the one block we hash.
  if (cid != raw_cid)
    return std::unexpected(upstream(where + "peer stored the ciphertext as " + cid + ", not as one raw block"));
  return cid;
}

// Turns either the text in the request or the relay's posts after a cursor into one sealed paste.
// The order matters: scrub, scan, seal, store the ciphertext, then write the record. A refused
// scan leaves neither a block nor a record, and a record is written only once ipfs_add has
// returned an id for its ciphertext.
std::expected<nlohmann::json, core::Failure> Control::dispose(std::string_view room, std::string_view request_text) {
  auto obj = parse_object(request_text);
  if (!obj) return std::unexpected(obj.error());
  auto rec = room_clone(room);
  if (!rec) return std::unexpected(rec.error());
  auto inv = room_yeb::decode_invite(rec->code);
  if (!inv) return std::unexpected(inv.error());
  RoomKey key = derive_key(inv->secret);
  auto text = str_field(*obj, "text");
  if (!text) return std::unexpected(text.error());
  obj->erase("text");  // copied out: held once
  auto cursor_in = u64_field(*obj, "cursor");
  if (!cursor_in) return std::unexpected(cursor_in.error());
  // A cursor in the request wins over the room's stored one: with 40 stored and 10 requested,
  // reading starts at 10, so older posts can be sealed again.
  const std::uint64_t start = cursor_in->value_or(rec->cursor);

  std::vector<std::string> posts;
  std::uint64_t paste_cursor = start;
  // Must be decided before text is reset below, because the later cursor update depends on it and
  // text is empty by then in both cases.
  const bool from_relay = !text->has_value();
  if (!from_relay) {
    posts.push_back(std::move(**text));
    text->reset();
  } else {
    auto batch = fetch_lines(rec->relay, rec->room, start);
    if (!batch) return std::unexpected(batch.error());
    if (batch->posts.empty()) return std::unexpected("no posts after cursor " + std::to_string(start));
    if (batch->truncated) std::fprintf(stderr, "room-control: relay trimmed room %s\n", rec->room.c_str());
    paste_cursor = batch->cursor;
    posts = std::move(batch->posts);
  }
  bool redacted = false;
  std::string body;
  const std::size_t post_count = posts.size();
  // Joins the scrubbed posts with a newline between them and none at the end, so three posts get
  // two newlines. A single post is moved into the body, which spares a copy of a large text.
  for (std::size_t i = 0; i < posts.size(); ++i) {
    std::string clean = redact::scrub(posts[i]);
    // Compared before the post is freed below. The flag speaks for the posts alone; scrubbing the
    // title or the source does not set it.
    if (clean != posts[i]) redacted = true;
    std::string().swap(posts[i]);  // a large text is held once at a time
    if (i) body += '\n';
    if (posts.size() == 1) body = std::move(clean);
    else body += clean;
  }
  posts.clear();
  auto title_in = str_field(*obj, "title");
  if (!title_in) return std::unexpected(title_in.error());
  std::string title = *title_in ? redact::scrub(**title_in)
                                : "room " + rec->room.substr(0, 12) + " posts " + std::to_string(post_count);
  auto given = tag_texts_field(*obj, "tags");
  if (!given) return std::unexpected(given.error());
  auto tags = clean_tags(*given);
  auto source_in = str_field(*obj, "source_paste");
  if (!source_in) return std::unexpected(source_in.error());
  std::string source = *source_in ? redact::scrub(**source_in) : "";

  // The scan covers the title and tags as well as the body, because the record keeps those
  // unsealed. Title and body are already scrubbed here, so a finding in them is something scrub
  // left in place. The tags go in both as given and as cleaned.
  auto report = privacy_scan::scan(title + "\n" + body + "\n" + tags_scan_text(*given, tags));
  if (!report.clean())
    return std::unexpected(core::Failure{core::FailureKind::refused, "privacy scan refused publication: found " +
                                                                         join(report.findings(), ", ") +
                                                                         " \xE2\x80\x94 remove it before publishing to the room"});
  auto blob = seal(key, body);
  if (!blob) return std::unexpected(blob.error());
  auto cid = ipfs_add(*blob);
  if (!cid) return std::unexpected(cid.error());
  // Hash of the sealed bytes, not of the text: paste_cipher can compare it with what the store
  // hands back without needing a key.
  const std::string sha = sha256_hex(*blob);

  PasteRecord p;
  p.room = rec->room;
  p.title = std::move(title);
  p.tags = std::move(tags);
  p.source_paste = std::move(source);
  p.cipher_cid = std::move(*cid);
  p.cipher_bytes = blob->size();
  p.sha256_cipher = sha;
  p.posts = post_count;
  p.cursor = paste_cursor;
  p.redacted = redacted;
  p.kind = "text";
  p.created = qy::text::rfc3339_utc_now();
  auto stored = store_->change([&](State& s) -> std::expected<PasteRecord, std::string> {
    // The number is one above the larger of the stored sequence and issued_: with 7 stored and 9
    // issued it is 10. issued_ lives outside State, so a number once handed out is not used again
    // even when the stored sequence lags behind.
    std::uint64_t n = std::max(s.seq, issued_) + 1;
    issued_ = n;
    s.seq = n;
    PasteRecord rec_out = p;
    rec_out.id = room_paste_id(rec->room, n);
    s.pastes[rec_out.id] = rec_out;
    // The room is looked up again because rec is an earlier copy. The cursor only moves forward:
    // sealing old posts up to 25 leaves a stored 40 alone. Text from the request does not move it,
    // since it stands for no relay position.
    if (from_relay)
      if (auto it = s.rooms.find(rec->room); it != s.rooms.end() && it->second.cursor < paste_cursor)
        it->second.cursor = paste_cursor;
    return rec_out;
  });
  if (!stored) return std::unexpected(stored.error());
  const PasteRecord& out = *stored;
  json scan_json = json::parse(report.to_json().dump());
  return json{{"ok", true},
              {"room", out.room},
              {"paste", paste_json(out)},
              {"id", out.id},
              {"cipher_cid", out.cipher_cid},
              {"sha256_cipher", out.sha256_cipher},
              {"title", out.title},
              {"source_paste", out.source_paste},
              {"bytes", out.cipher_bytes},
              {"posts", out.posts},
              {"cursor", out.cursor},
              {"redacted", out.redacted},
              {"tags", out.tags},
              {"scan", std::move(scan_json)}};
}

std::expected<std::string, core::Failure> Control::ipfs_block(std::string_view cid) const {
  if (ipfs_api_ == "local") {
    if (auto b = ipfs::ipfs_cat(cid)) return std::string(b->begin(), b->end());
    // A false result from ipfs_cat with a regular file in place is taken as an empty block rather
    // than a missing one. If no path can be worked out, control falls through to the error.
    if (auto repo = ipfs::repo_root())
      if (auto path = ipfs::block_path_in(*repo, cid); path && std::filesystem::is_regular_file(*path))
        return std::string();
    return std::unexpected(upstream("local IPFS block " + std::string(cid) + " is missing"));
  }
  auto req = request("GET", strip_slashes(ipfs_api_) + "/api/ipfs/block/" + std::string(cid), kBlockCap);
  qy::http::ClientResult<qy::http::ClientResponse> r;
  {
    qy::http::OutboundWait wait;
    r = client_.send(req);
  }
  if (!r) {
    if (r.error().kind == qy::http::ClientErrorKind::too_large)
      return std::unexpected(upstream("IPFS block " + std::string(cid) + ": " + r.error().message));
    return std::unexpected(upstream("IPFS block " + ipfs_api_ + ": " + r.error().message));
  }
  if (r->status < 200 || r->status > 299)
    return std::unexpected(upstream("IPFS block " + std::string(cid) + " answered status " + std::to_string(r->status)));
  return std::move(r->body);
}

std::expected<std::pair<PasteRecord, std::string>, core::Failure> Control::paste_cipher(std::string_view room,
                                                                                      std::string_view id) const {
  auto rec = paste_record(room, id);
  if (!rec) return std::unexpected(rec.error());
  auto bytes = ipfs_block(rec->second.cipher_cid);
  if (!bytes) return std::unexpected(bytes.error());
  // A block that was changed or cut short since it was sealed fails here, before open_blob would
  // be given it.
  if (sha256_hex(*bytes) != rec->second.sha256_cipher)
    return std::unexpected(upstream("IPFS block " + rec->second.cipher_cid + " does not hash to the recorded ciphertext"));
  return std::pair{std::move(rec->second), std::move(*bytes)};
}

// Decrypts one paste for reading. The first lookup supplies the room's invite code, from which the
// key is derived again as in dispose. paste_cipher then repeats the lookup and returns the record
// whose hash matched the bytes, and the paste's details in the answer come from that one.
std::expected<nlohmann::json, core::Failure> Control::open_paste(std::string_view room, std::string_view id) const {
  auto rec = paste_record(room, id);
  if (!rec) return std::unexpected(rec.error());
  auto cipher = paste_cipher(rec->first.room, id);
  if (!cipher) return std::unexpected(cipher.error());
  auto inv = room_yeb::decode_invite(rec->first.code);
  if (!inv) return std::unexpected(inv.error());
  RoomKey key = derive_key(inv->secret);
  auto plain = open_blob(key, cipher->second);
  if (!plain) return std::unexpected(plain.error());
  const PasteRecord& p = cipher->first;
  // "bytes" is the size of the plain text here, while dispose reports the ciphertext size under
  // the same name. It is read before the text is moved out below.
  json out{{"ok", true},
           {"room", rec->first.room},
           {"id", p.id},
           {"title", p.title},
           {"tags", p.tags},
           {"source_paste", p.source_paste},
           {"cipher_cid", p.cipher_cid},
           {"sha256_cipher", p.sha256_cipher},
           {"posts", p.posts},
           {"cursor", p.cursor},
           {"redacted", p.redacted},
           {"kind", p.kind},
           {"package", p.package},
           {"package_version", p.package_version},
           {"created", p.created},
           {"bytes", plain->size()}};
  // A JSON string must be valid UTF-8, so other content goes out as padded base64. The answer has
  // exactly one of "text" and "base64", and "encoding" says which.
  if (qy::text::is_valid_utf8(*plain)) {
    out["encoding"] = "utf-8";
    out["text"] = std::move(*plain);
  } else {
    out["encoding"] = "base64";
    out["base64"] = qy::mf::base_encode(qy::mf::Base::base64pad,
                                        qy::mf::ByteSpan(reinterpret_cast<const std::uint8_t*>(plain->data()), plain->size()));
  }
  return out;
}

}  // namespace quillory::room_control
