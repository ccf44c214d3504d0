/*
 * Gets IPFS blocks and file contents over HTTP from local nodes and public gateways. block tries
 * the local store first, then each remote source in a fixed order; what a source delivers goes
 * through cache, which checks it against the CID's hash before storing and returning it. Block
 * requests are streamed through request_block and judged by judge_block, so the size cap holds
 * while bytes arrive. cat_from_node is a separate road for whole file contents: it asks the nodes
 * only and caches nothing. Base addresses and the node timeout are read from the environment on
 * each call.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/core.h>

#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/body.hpp"
#include "lib/http/client.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/ipfs/fetched_store.hpp"
#include "server/ipfs/ipfs.hpp"
#include "server/ipfs/ipfs_get.hpp"
#include "server/ipfs/ipfs_node.hpp"

namespace quillory::ipfs_get {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::ipfs_get"};
  return log;
}

const qy::http::Client& client() {
  static const qy::http::Client c{"quillory-ipfs/0.3"};
  return c;
}

// Limits per request, not for a whole lookup: a block that no source has can take the sum of them,
// with the gateway limit counted once for each gateway.
constexpr milliseconds kClientLimit = seconds(15);
constexpr milliseconds kPeerLimit = seconds(150);
constexpr milliseconds kGatewayLimit = seconds(45);
// Enough of an error page to summarise it.
constexpr std::size_t kErrorBodyCap = 65536;

std::string base_url(const char* var, std::string_view fallback) {
  const char* env = std::getenv(var);
  if (!env || !qy::text::is_valid_utf8(env) || qy::text::trim(env).empty()) return std::string(fallback);
  std::string v = env;
  while (!v.empty() && v.back() == '/') v.pop_back();
  // Without trailing slashes, callers can append "/api/v0/..." and get no double slash.
  return v;
}

// Five seconds more than the timeout passed to the node, so the node can give up and answer first;
// its error says more than a broken connection. The default of 30 gives 35 s.
milliseconds node_request_limit() { return seconds(node_fetch_timeout() + 5); }

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The answer to a block request, as read_block_response judges it.
Result<Bytes> judge_block(int status, std::optional<std::uint64_t> declared, std::string_view body) {
  if (status >= 200 && status <= 299) {
    // The declared length is judged before the actual one, so an answer that announces too much is
    // refused whatever its body holds.
    if (declared && *declared > kBlockCap)
      return std::unexpected(fmt::format("{} bytes exceeds the block cap", *declared));
    if (body.size() > kBlockCap)
      return std::unexpected(fmt::format("{} bytes exceeds the block cap", body.size()));
    return to_bytes(body);
  }
  // An HTML page is reduced to its title, other text to its first 200 characters. An empty body
  // leaves the status line alone.
  std::string summary = html_summary(body).value_or(brief(body));
  std::string st = status_text(static_cast<std::uint16_t>(status));
  if (summary.empty()) return std::unexpected(fmt::format("HTTP {}", st));
  return std::unexpected(fmt::format("HTTP {}: {}", st, summary));
}

std::optional<std::uint64_t> declared_length(const qy::http::ClientResponse& r) {
  auto v = r.header("content-length");
  if (!v) return std::nullopt;
  auto n = qy::http::parse_u64(*v);
  // A length that doesn't parse counts as undeclared; the body's real size is still checked.
  if (!n) return std::nullopt;
  return *n;
}

// One block request, streamed so that a declared or actual body above the
// cap is refused without holding more than the cap.
Result<Bytes> request_block(const std::string& method, const std::string& url, milliseconds limit) {
  qy::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.timeout = limit;
  bool head_seen = false;
  bool good = false;
  int status = 0;
  std::optional<std::uint64_t> declared;
  std::optional<std::string> refused;
  std::string body;
  auto on_head = [&](const qy::http::ClientResponse& head) {
    head_seen = true;
    status = head.status;
    good = status >= 200 && status <= 299;
    declared = declared_length(head);
    // Returning false ends the transfer before any of the body is read. Error answers pass, since
    // their text is wanted for the message.
    if (good && declared && *declared > kBlockCap) {
      refused = fmt::format("{} bytes exceeds the block cap", *declared);
      return false;
    }
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    // Checked before appending, so the buffer never grows past the cap.
    if (good && body.size() + chunk.size() > kBlockCap) {
      refused = fmt::format("{} bytes exceeds the block cap", body.size() + chunk.size());
      return false;
    }
    // Tested before the append, so the last chunk may carry the text somewhat past this cap; it
    // bounds the memory, not the exact length.
    if (!good && body.size() >= kErrorBodyCap) return false;  // enough to summarise
    body.append(chunk);
    return true;
  };
  auto r = client().stream(req, on_chunk, on_head);
  // Looked at before the stream's result, since a transfer stopped by a callback could otherwise
  // be reported as a network error.
  if (refused) return std::unexpected(*refused);
  if (!r) {
    if (!head_seen) return std::unexpected(fmt::format("unreachable: {}", r.error().message));
    if (good) return std::unexpected(fmt::format("body: {}", r.error().message));
    // An unreadable error body counts as what arrived of it.
  }
  return judge_block(status, declared, body);
}

std::string url_block_get(std::string_view api, std::string_view cid, std::string_view extra) {
  return fmt::format("{}/api/v0/block/get?arg={}{}", api, cid, extra);
}

using qy::text::join;

}  // namespace

std::string_view label(Source s) {
  switch (s) {
    case Source::Store: return "store";
    case Source::Node: return "node";
    case Source::Gateway: return "gateway";
  }
  // Reached only by a value outside the enumeration; the switch has a case for each source.
  return "store";
}

std::string node_api() { return base_url("IPFS_NODE_API", "http://127.0.0.1:5001"); }
std::string jolv_api() { return base_url("JOLV_IPFS_API", "http://127.0.0.1:8094"); }
std::string chroot_api() { return base_url("YEB_NFT_IPFS_API", "http://127.0.0.1:5101"); }

std::uint64_t node_fetch_timeout() {
  constexpr std::uint64_t fallback = 30;
  // Far beyond any useful wait, and small enough that t + 5 s in
  // milliseconds always fits.
  constexpr std::uint64_t largest = 1'000'000'000'000ULL;
  // Accepts plain decimal digits with blanks around them and one leading plus: " +45 " gives 45.
  // Anything else, such as "30s" or "-1", gives the default.
  const char* env = std::getenv("IPFS_NODE_FETCH_TIMEOUT_SECS");
  if (!env || !qy::text::is_valid_utf8(env)) return fallback;
  std::string_view v = qy::text::trim(env);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return fallback;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so n is at most 10^12 before the next multiplication by ten and
    // can't overflow however long the text is.
    if (n > largest) return fallback;
  }
  // Zero would leave the node no time at all, so it means the default as well.
  return n == 0 ? fallback : n;
}

std::string status_text(std::uint16_t code) { return qy::http::status_line(code); }

// Puts text on one line for an error message: runs of white space become one space, blanks at
// either end vanish, and broken UTF-8 becomes U+FFFD. "  a \n b " gives "a b".
std::string brief(std::string_view text) {
  std::string joined;
  std::size_t pos = 0;
  bool gap = false;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = qy::text::next_code_point(text, pos);
    if (qy::text::is_unicode_space(cp)) {
      // The space is only noted here and written before the next visible character, which is why
      // none is left at the end. Before the first character none is noted.
      gap = !joined.empty();
      continue;
    }
    if (gap) joined += ' ';
    gap = false;
    std::string_view piece = text.substr(start, pos - start);
    if (qy::text::is_valid_utf8(piece))
      joined.append(piece);
    else
      qy::text::append_utf8(joined, 0xFFFD);
  }
  // Counts code points, not bytes, so the cut never splits a character. 200 of them pass whole; of
  // 201 the first 200 stay, followed by the ellipsis.
  std::size_t count = 0, cut = 0;
  while (cut < joined.size() && count < 200) {
    qy::text::next_code_point(joined, cut);
    ++count;
  }
  if (cut >= joined.size()) return joined;
  return joined.substr(0, cut) + "…";
}

std::optional<std::string> html_summary(std::string_view body) {
  // ASCII lowering keeps every byte offset, so positions found in the copy are used to cut the
  // title from the original with its case intact.
  std::string lower = qy::text::ascii_lower(body);
  std::size_t i = 0;
  while (i < lower.size() && qy::text::is_ascii_space(lower[i])) ++i;
  // Nothing is returned for text that doesn't start with "<", which tells the caller to quote the
  // text itself.
  if (i >= lower.size() || lower[i] != '<') return std::nullopt;
  // Searched without the ">" so that a title tag with attributes is found too.
  auto open = lower.find("<title");
  if (open == std::string::npos) return std::string("HTML error page");
  auto gt = lower.find('>', open);
  if (gt == std::string::npos) return std::string("HTML error page");
  auto close = lower.find("</title>", gt);
  if (close == std::string::npos) return std::string("HTML error page");
  std::string title = brief(qy::text::utf8_lossy(body.substr(gt + 1, close - gt - 1)));
  if (title.empty()) return std::string("HTML error page");
  return "HTML error page: " + title;
}

Result<Bytes> read_block_response(const qy::http::ClientResponse& response) {
  return judge_block(response.status, declared_length(response), response.body);
}

// With offline=true the node looks only in its own store, so a miss comes back quickly and the
// short client limit is enough.
Result<Bytes> from_node_at(std::string_view api, std::string_view cid) {
  return request_block("POST", url_block_get(api, cid, "&offline=true"), kClientLimit);
}

// The gate for bytes from outside: size, CID, hash function and digest are checked in that order,
// and nothing is written before all four pass. Only SHA-256 can be verified here, so a CID with
// another hash is refused even if its bytes are right.
Result<Block> cache(std::string_view cid, Bytes bytes, Source source) {
  if (bytes.size() > kBlockCap)
    return std::unexpected(fmt::format("{}-byte block exceeds the {} byte cap", bytes.size(), kBlockCap));
  auto parsed = qy::mf::parse_cid(cid);
  if (!parsed) return std::unexpected(fmt::format("invalid CID {}: {}", cid, parsed.error()));
  if (parsed->hash.code != qy::mf::kSha2_256)
    return std::unexpected(fmt::format("unsupported multihash 0x{:x}", parsed->hash.code));
  auto digest = qy::crypto::sha256(qy::crypto::ByteView(bytes));
  if (parsed->hash.digest.size() != 32 || parsed->hash.digest != digest)
    return std::unexpected(fmt::format("block does not hash to {}", cid));
  // A failed write is only logged, because the bytes are verified and still useful to the caller.
  // The fetch is recorded only after a successful write.
  if (auto put = ipfs::put_verified(parsed->to_string(), bytes); !put)
    logger().warn("ipfs: verified {} but could not cache it: {}", cid, put.error());
  else if (auto repo = ipfs::repo_root())
    record_fetched(*repo, parsed->to_string(), bytes.size());
  ipfs_node::invalidate_stats();
  // Carries the CID as the caller wrote it, while the store uses the canonical text.
  return Block{std::string(cid), std::move(bytes), source};
}

Result<Block> block(std::string_view cid) {
  auto parsed = qy::mf::parse_cid(cid);
  if (!parsed) return std::unexpected(std::string("not a CID"));
  // Only the canonical text goes into outbound URLs: the text given may
  // carry a path or query of its own in front of or around the CID.
  const std::string canon = parsed->to_string();

  if (auto repo = ipfs::repo_root()) {
    if (auto path = ipfs::block_path_in(*repo, canon)) {
      // A file that can't be read is no error; the lookup goes on to the nodes.
      if (auto bytes = qy::fs::read_file(*path))
        return Block{std::string(cid), to_bytes(*bytes), Source::Store};
    }
  }

  // Collects one line per failed source, so the final error shows why each of them could not
  // deliver.
  std::vector<std::string> errors;
  auto finish = [&](Bytes bytes, Source src) { return cache(cid, std::move(bytes), src); };

  auto got = from_node_at(node_api(), canon);
  if (got) return finish(std::move(*got), Source::Node);
  errors.push_back(fmt::format("node store {}: {}", node_api(), got.error()));

  got = from_node_at(chroot_api(), canon);
  if (got) return finish(std::move(*got), Source::Node);
  errors.push_back(fmt::format("nft node store {}: {}", chroot_api(), got.error()));

  // The first step that lets a node search the network. It comes after both offline lookups
  // because it may wait for the full timeout.
  std::uint64_t t = node_fetch_timeout();
  got = request_block("POST", url_block_get(node_api(), canon, fmt::format("&timeout={}s", t)),
                      node_request_limit());
  if (got) return finish(std::move(*got), Source::Node);
  errors.push_back(fmt::format("node network {}: {}", node_api(), got.error()));

  got = request_block("GET", url_block_get(jolv_api(), canon, ""), kPeerLimit);
  if (got) return finish(std::move(*got), Source::Node);
  errors.push_back(fmt::format("jolv node {}: {}", jolv_api(), got.error()));

  for (const auto& gw : ipfs_node::gateways()) {
    // format=raw asks for the block itself. A gateway would otherwise send the decoded file, whose
    // bytes need not match the block's hash.
    got = request_block("GET", fmt::format("{}/ipfs/{}?format=raw", gw, canon), kGatewayLimit);
    if (got) return finish(std::move(*got), Source::Gateway);
    errors.push_back(fmt::format("{}: {}", gw, got.error()));
  }
  return std::unexpected(fmt::format("{}\n{}", cid, join(errors, "\n")));
}

// Asks three nodes in turn for a file's content and returns the first good answer. A result longer
// than cap means the file is larger than that; it is cut at cap + 1 bytes, and the caller has to
// compare the size.
Result<Bytes> cat_from_node(std::string_view cid, std::size_t cap) {
  auto parsed = qy::mf::parse_cid(cid);
  const std::string canon = parsed ? parsed->to_string() : std::string(cid);
  const std::string bases[] = {chroot_api(), node_api(), jolv_api()};
  std::vector<std::string> errors;
  for (const auto& base : bases) {
    std::string e;
    // No request is sent for text that isn't a CID; each node gets the same error line.
    if (!parsed) {
      e = "node unreachable: not a CID";
    } else {
      qy::http::ClientRequest req;
      req.method = "POST";
      req.url = fmt::format("{}/api/v0/cat?arg={}", base, canon);
      req.timeout = node_request_limit();
      bool head_seen = false;
      int status = 0;
      std::string body;
      bool over = false;
      auto r = client().stream(
          req,
          [&](std::string_view chunk) {
            // Depends on the head callback having set the status; chunks of an error page must not
            // count against cap.
            if (status < 200 || status > 299) {  // an error page: enough of it to show
              body.append(chunk.substr(0, kErrorBodyCap - std::min(body.size(), kErrorBodyCap)));
              over = body.size() >= kErrorBodyCap;
              return !over;
            }
            // Written as a subtraction that can't wrap, since the body never exceeds cap while the
            // stream goes on. With cap 10, 8 bytes held and a chunk of 5, three bytes are added,
            // which makes 11.
            if (chunk.size() > cap - body.size()) {
              body.append(chunk.substr(0, cap - body.size() + 1));
              over = true;
              return false;
            }
            body.append(chunk);
            return true;
          },
          [&](const qy::http::ClientResponse& head) {
            head_seen = true;
            status = head.status;
            return true;
          });
      bool good = status >= 200 && status <= 299;
      // Comes before the error checks: the callback stopped this transfer itself, so a failed
      // stream result is expected here.
      if (over && good) return to_bytes(body);
      if (!r && !head_seen) {
        e = fmt::format("node unreachable: {}", r.error().message);
      } else if (!good) {
        // An error page that broke off is dropped, but one stopped at the cap is kept, as there is
        // enough of it to show.
        if (!r && !over) body.clear();
        e = fmt::format("cat HTTP {}: {}", qy::http::status_line(status), qy::text::trim(body));
      } else if (!r) {
        e = fmt::format("cat body: {}", r.error().message);
      } else {
        return to_bytes(body);
      }
    }
    errors.push_back(fmt::format("{}: {}", base, e));
  }
  return std::unexpected(join(errors, "; "));
}

}  // namespace quillory::ipfs_get
