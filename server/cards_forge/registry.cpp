/*
 * Reaches a crate registry in two ways and prepares what is sent there. pelmor_call reads the
 * configured address again on each call, has locate split it into host and port, and makes one
 * raw-socket request. lookup_index instead goes through the caller's HTTP client: it turns the
 * crate name into an index path, fetches that file, and passes the text through index_versions and
 * sort_versions. publish_body only builds bytes and sends nothing. No state is kept between calls,
 * and failures come back as error values with a readable text.
 */
#include "server/cards_forge/registry.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/http_raw/raw_client.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"

namespace quillory::plugins::git2pelmor {

namespace raw = qy::http::raw;

namespace {

constexpr std::string_view kDefaultUrl = "http://127.0.0.1:4000";

// Shifting out the low byte first fixes the byte order whatever the host uses: 300 becomes 2c 01
// 00 00. The value must fit in 32 bits, since the cast keeps only those.
void put_u32_le(std::string& out, std::size_t n) {
  auto v = static_cast<std::uint32_t>(n);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string pelmor_url() {
  const char* v = std::getenv("PELMOR_URL");
  if (v && qy::text::is_valid_utf8(v)) return v;
  return std::string(kDefaultUrl);
}

std::expected<Location, std::string> locate(std::string_view address) {
  std::string_view a = qy::text::trim(address);
  while (a.ends_with('/')) a.remove_suffix(1);
  if (a.size() < 7 || !a.starts_with("http://"))
    return std::unexpected(fmt::format(
        "PELMOR_URL {} is not http:// — this client speaks HTTP/1.1 to a loopback registry only", address));
  std::string_view rest = a.substr(7);
  std::string_view auth = rest.substr(0, rest.find('/'));
  std::size_t colon = std::string_view::npos;
  if (auth.starts_with('[') && auth.find(']') != std::string_view::npos) {
    // An IPv6 literal: only a ":" right after its bracket starts the port.
    std::size_t close = auth.find(']');
    // In "[::1]:4000" the bracket closes at index 4 and the port colon is at 5. For "[::1]" colon
    // stays npos, so the colons inside the address are never taken for a port separator and port
    // 80 remains.
    if (close + 1 < auth.size() && auth[close + 1] == ':') colon = close + 1;
  } else {
    colon = auth.rfind(':');
  }
  Location loc;
  if (colon == std::string_view::npos) {
    loc.host = std::string(auth);
    return loc;
  }
  loc.host = std::string(auth.substr(0, colon));
  // Parsing as 16 bits makes a port such as 70000 an error; a bad port never falls back to 80.
  auto port = qy::text::parse_unsigned<std::uint16_t>(auth.substr(colon + 1));
  if (!port) return std::unexpected(fmt::format("PELMOR_URL {}: bad port: {}", address, port.error()));
  loc.port = *port;
  return loc;
}

std::expected<Answer, std::string> pelmor_call(std::string_view method, std::string_view path,
                                               std::string_view content_type, std::string_view body,
                                               std::optional<Deadline> deadline) {
  auto loc = locate(pelmor_url());
  if (!loc) return std::unexpected(loc.error());
  // Host carries the port even when it is 80, and Content-Length is sent as 0 for an empty body,
  // while Content-Type is added only when there is a body.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", fmt::format("{}:{}", loc->host, loc->port)},
      {"Accept", "*/*"},
      {"Accept-Encoding", "identity"},
      {"Connection", "close"},
      {"Content-Length", std::to_string(body.size())},
  };
  if (!body.empty()) headers.emplace_back("Content-Type", std::string(content_type));
  auto head = raw::request_head(method, path, 1, headers);
  if (!head) return std::unexpected(head.error());
  auto now = std::chrono::steady_clock::now();
  auto end = deadline.value_or(now + kRegistryDeadline);
  // A caller's deadline may already have passed, so the remaining time is held at zero and never
  // goes negative.
  auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
  raw::Target target{loc->host, loc->port, std::string(path)};
  auto r = raw::call(raw::registry_profile(), target, *head, body, {.deadline = left, .reply_cap = kRegistryReplyCap});
  if (!r) return std::unexpected(r.error());
  return Answer{r->status, std::move(r->body)};
}

std::expected<Answer, std::string> parse_http(std::string_view answer) {
  auto r = raw::parse_answer(raw::registry_profile(), answer);
  // No connection exists here, so the error is described with an empty Target and cannot name a
  // real host or port.
  if (!r) return std::unexpected(raw::registry_profile().describe(r.error(), raw::Target{}));
  return Answer{r->status, std::move(r->body)};
}

std::string index_path_for(std::string_view name) {
  // Lower-casing comes first so that the directory parts and the file name agree. The default case
  // has at least four bytes, which fills both two-letter parts: "abcd" gives "ab/cd/abcd". An
  // empty name gives an empty path.
  std::string n = qy::text::ascii_lower(name);
  switch (n.size()) {
    case 0: return "";
    case 1: return "1/" + n;
    case 2: return "2/" + n;
    case 3: return "3/" + n.substr(0, 1) + "/" + n;
    default: return n.substr(0, 2) + "/" + n.substr(2, 2) + "/" + n;
  }
}

std::vector<std::uint64_t> version_key(std::string_view version) {
  std::vector<std::uint64_t> key;
  for (;;) {
    std::size_t cut = version.find_first_of(".-+");
    auto piece = qy::text::parse_unsigned<std::uint64_t>(version.substr(0, cut));
    // Text pieces count as 0, so "1.0.0-rc.1" gives {1,0,0,0,1}, while "1.0.0-alpha" and
    // "1.0.0-beta" both give {1,0,0,0}. Different versions can therefore have equal keys.
    key.push_back(piece ? *piece : 0);
    if (cut == std::string_view::npos) break;
    version.remove_prefix(cut + 1);
  }
  return key;
}

bool version_less(std::string_view a, std::string_view b) { return version_key(a) < version_key(b); }

void sort_versions(std::vector<std::string>& versions) {
  std::vector<std::pair<std::vector<std::uint64_t>, std::string>> keyed;
  keyed.reserve(versions.size());
  // Each key is computed once, not at every comparison. std::move is only a cast here; the string
  // is moved inside emplace_back, after version_key has read it.
  for (auto& v : versions) keyed.emplace_back(version_key(v), std::move(v));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  versions.clear();
  for (auto& [k, v] : keyed) versions.push_back(std::move(v));
}

std::vector<std::string> index_versions(std::string_view index_text) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t nl = index_text.find('\n');
    std::string_view line = index_text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = qy::text::trim(line);
    if (!line.empty())
      if (auto v = qy::json::parse(line); v && v->is_object())
        if (auto it = v->find("vers"); it != v->end() && it->is_string()) out.push_back(it->get<std::string>());
    // The check comes after the line is handled, so a last line without a newline is still read.
    if (nl == std::string_view::npos) break;
    index_text.remove_prefix(nl + 1);
  }
  return out;
}

std::string publish_metadata(std::string_view name, std::string_view version, std::string_view paste_id) {
  // nlohmann::json keeps object keys sorted, so the order of members in this list does not affect
  // the output.
  nlohmann::json m = {
      {"authors", {"quillory"}},
      {"badges", nlohmann::json::object()},
      {"categories", nlohmann::json::array()},
      {"deps", nlohmann::json::array()},
      {"description", fmt::format("Pasted to the Jolv pastebin as {}", paste_id)},
      {"documentation", nullptr},
      {"features", nlohmann::json::object()},
      {"homepage", nullptr},
      {"keywords", {"pastebin", "jolv"}},
      {"license", "MIT"},
      {"license_file", nullptr},
      {"links", nullptr},
      {"name", std::string(name)},
      {"readme", nullptr},
      {"readme_file", nullptr},
      {"repository", nullptr},
      {"vers", std::string(version)},
  };
  return qy::json::dump(m);
}

std::string publish_body(std::string_view name, std::string_view version, std::string_view paste_id,
                         std::string_view archive) {
  std::string meta = publish_metadata(name, version, paste_id);
  std::string out;
  // The 8 is the two four-byte lengths. With 500 bytes of metadata, the archive length starts at
  // offset 504 and the archive at 508.
  out.reserve(8 + meta.size() + archive.size());
  put_u32_le(out, meta.size());
  out += meta;
  put_u32_le(out, archive.size());
  out += archive;
  return out;
}

std::expected<IndexLookup, IndexLookupError> lookup_index(const qy::http::Client& client, std::string_view base,
                                                          std::string_view name, std::chrono::milliseconds timeout) {
  while (base.ends_with('/')) base.remove_suffix(1);
  IndexLookup out;
  out.index_path = index_path_for(name);
  out.url = fmt::format("{}/cargo/index/{}", base, out.index_path);
  qy::http::ClientRequest req;
  req.url = out.url;
  req.timeout = timeout;
  req.max_body_length = kRegistryReplyCap;
  auto r = client.send(req);
  if (!r) return std::unexpected(IndexLookupError{out.url, r.error().message});
  out.status = r->status;
  out.body = qy::text::utf8_lossy(r->body);
  // Any other status still returns its body and status, with versions left empty, so an empty list
  // alone does not show that the crate has no versions.
  if (out.status >= 200 && out.status <= 299) {
    out.versions = index_versions(out.body);
    sort_versions(out.versions);
    // unique compares whole strings and only neighbours. Since ties keep file order, "1.0.0-a",
    // "1.0.0-b", "1.0.0-a" share one key and all three stay.
    out.versions.erase(std::unique(out.versions.begin(), out.versions.end()), out.versions.end());
  }
  return out;
}

}  // namespace quillory::plugins::git2pelmor
