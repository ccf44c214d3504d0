/*
 * Probes three TCP ports of an IPFS node, reads its state over HTTP and turns the result into JSON
 * or an HTML card. measure_at fills a Node step by step: the probes come first, then the version
 * call, whose failure ends the measurement, then four further reads that may each fail alone.
 * Values pass through parsed and the as_ helpers, which turn anything unusable into an empty
 * optional. snapshot and fragment work from the finished Node without contacting the node, showing
 * gaps as null or as a marker.
 */
#include "tessoran/ipfs_node/node.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "lib/http_raw/probe.hpp"
#include "lib/json/value.hpp"

namespace tessoran::ipfs_node {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kRpcLimit = 4s;
constexpr auto kProbeLimit = 300ms;
// This is markup, so it must not go through esc. The helpers below therefore escape only the real
// value and return the marker as it is.
const std::string kNotRead = R"(<span style="color:#a87">not read</span>)";

// Merges a failed call and invalid JSON into one empty result and drops the error text. A caller
// that needs the reason has to look at the rpc result first, as measure_at does for the version.
std::optional<json> parsed(const std::expected<std::string, std::string>& body) {
  if (!body) return std::nullopt;
  auto v = qy::json::parse(*body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// from_chars does not accept a plus sign, so one is removed beforehand, and the digit check then
// rejects "++1", spaces and signs. Overflow is caught through ec: 18446744073709551615 passes, one
// more gives nothing.
std::optional<std::uint64_t> digits_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string num_or_marker(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : kNotRead; }
std::string text_or_marker(const std::optional<std::string>& v) { return v ? esc(*v) : kNotRead; }

template <typename T>
json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

// kubo's RPC interface takes POST even for reads. The query is appended as given, without
// percent-encoding, so callers must pass it ready for use. A status outside 2xx is reported by
// number, without the answer's body.
std::expected<std::string, std::string> rpc(const qy::http::Client& client, const NodeAddress& at,
                                            std::string_view endpoint, std::string_view query) {
  std::string url = fmt::format("http://{}:{}/api/v0/{}", at.host, at.api, endpoint);
  if (!query.empty()) url += "?" + std::string(query);
  qy::http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.timeout = kRpcLimit;
  req.connect_timeout = kRpcLimit;
  // The first limit rejects an oversized Content-Length; the second also bounds answers that
  // declare no length.
  req.max_declared_length = kRpcCap;
  req.max_body_length = kRpcCap;
  req.follow_redirects = true;
  req.max_redirects = 10;
  auto r = client.send(req);
  if (!r) return std::unexpected(fmt::format("POST {}: {}", url, r.error().message));
  if (r->status < 200 || r->status > 299) return std::unexpected(fmt::format("POST {}: HTTP {}", url, r->status));
  return std::move(r->body);
}

// Port keeps the name as a view, so the text must outlive the result; measure_at passes string
// literals.
Port probe(std::string_view name, const std::string& host, std::uint16_t port) {
  auto p = qy::http::raw::probe_tcp(host, port, kProbeLimit);
  return Port{name, static_cast<std::uint64_t>(p.elapsed.count()), port, p.up};
}

Node measure(const qy::http::Client& client) { return measure_at(client, NodeAddress{}); }

Node measure_at(const qy::http::Client& client, const NodeAddress& at) {
  Node n;
  n.ports.push_back(probe("API", at.host, at.api));
  n.ports.push_back(probe("gateway", at.host, at.gateway));
  n.ports.push_back(probe("swarm", at.host, at.swarm));
  auto version = rpc(client, at, "version", "");
  // Stopping here spares a dead node four more calls of up to 4 s each. Only a failed call counts:
  // a 2xx answer that is not JSON leaves both version fields empty and the reads go on.
  if (!version) {
    n.api_error = version.error();
    return n;
  }
  if (auto v = parsed(version)) {
    n.version = as_str(*v, "Version");
    n.repo_version = as_str(*v, "Repo");
  }
  if (auto v = parsed(rpc(client, at, "id", ""))) n.peer_id = as_str(*v, "ID");
  if (auto v = parsed(rpc(client, at, "stats/repo", ""))) {
    // The figures may be nested under "RepoStats" or stand at the top level. The reference points
    // into v and is valid only inside this block.
    const json& stats = v->is_object() && v->contains("RepoStats") ? (*v)["RepoStats"] : *v;
    n.repo_size = as_u64(stats, {"RepoSize", "repoSize"});
    n.storage_max = as_u64(stats, {"StorageMax", "storageMax"});
    n.num_objects = as_u64(stats, {"NumObjects", "numObjects"});
  }
  if (auto v = parsed(rpc(client, at, "swarm/peers", ""))) {
    // An empty array gives 0 peers, whereas null or a missing member leaves the count absent.
    if (v->is_object() && v->contains("Peers") && (*v)["Peers"].is_array()) n.peers = (*v)["Peers"].size();
  }
  // The body may hold several JSON lines, so it is not parsed as one document. The first line with
  // a "Keys" object decides, even when that object is empty.
  if (auto pins = rpc(client, at, "pin/ls", "type=recursive")) {
    for (const auto& line : json_lines(*pins)) {
      if (line.is_object() && line.contains("Keys") && line["Keys"].is_object()) {
        n.pinned_recursive = line["Keys"].size();
        break;
      }
    }
  }
  return n;
}

std::optional<std::string> as_str(const json& v, std::string_view member) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(member);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> as_u64(const json& v, const std::vector<std::string_view>& members) {
  if (!v.is_object()) return std::nullopt;
  for (auto m : members) {
    auto it = v.find(m);
    if (it == v.end()) continue;
    // Must precede the signed test, because nlohmann's is_number_integer is also true for unsigned
    // values, and those above the int64 maximum would turn negative in the conversion.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
      auto i = it->get<std::int64_t>();
      if (i >= 0) return static_cast<std::uint64_t>(i);
      return std::nullopt;
    }
    if (it->is_string()) return digits_u64(it->get_ref<const std::string&>());
    // A null, fraction or boolean under the first name present ends the search; a later name is
    // not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<json> json_lines(std::string_view text) {
  std::vector<json> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The npos case needs its own branch: npos + 1 wraps to 0, which would return the same text
    // again and loop forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::all_of(line.begin(), line.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }))
      continue;
    if (auto v = qy::json::parse(line)) out.push_back(std::move(*v));
  }
  return out;
}

json snapshot(const Node& n) {
  json ports = json::array();
  for (const auto& p : n.ports)
    ports.push_back(json{{"millis", p.millis}, {"name", std::string(p.name)}, {"port", p.port}, {"up", p.up}});
  return json{{"apiError", or_null(n.api_error)},
              {"numObjects", or_null(n.num_objects)},
              {"peerId", or_null(n.peer_id)},
              {"peers", or_null(n.peers)},
              {"pinnedRecursive", or_null(n.pinned_recursive)},
              {"ports", std::move(ports)},
              {"repoSize", or_null(n.repo_size)},
              {"repoVersion", or_null(n.repo_version)},
              {"storageMax", or_null(n.storage_max)},
              {"version", or_null(n.version)}};
}

// The unit is chosen before rounding, so 1048575 prints as "1024.0 KiB". Division stops at TiB,
// and larger sizes just get a longer number.
std::string human(std::uint64_t n) {
  if (n <= 1023) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double x = static_cast<double>(n) / 1024.0;
  std::size_t u = 0;
  while (x >= 1024.0 && u + 1 < std::size(kUnits)) {
    x /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", x, kUnits[u]);
}

std::string fragment(const Node& n) {
  std::string rows;
  for (const auto& p : n.ports)
    rows += fmt::format(
        "<tr><td style=\"padding:2px 8px\">{}</td><td style=\"padding:2px 8px\">{}/tcp</td>"
        "<td style=\"padding:2px 8px;color:{}\">{}</td><td style=\"padding:2px 8px;color:#778\">{} ms</td></tr>",
        esc(p.name), p.port, p.up ? "#3f6" : "#f55", p.up ? "up" : "down", p.millis);
  const std::string error =
      n.api_error ? fmt::format("<p style=\"color:#f88;margin:4px 0\">the API did not answer: {}</p>", esc(*n.api_error))
                  : std::string();
  std::string size = kNotRead;
  if (n.repo_size) size = n.storage_max ? human(*n.repo_size) + " of " + human(*n.storage_max) : human(*n.repo_size);
  std::string bar;
  // A limit of zero would divide by zero, so no bar is drawn. A repository above its limit is held
  // at 100: 3000 of 1000 gives 300 percent before the cap.
  if (n.repo_size && n.storage_max && *n.storage_max != 0) {
    const double p = std::min(100.0, static_cast<double>(*n.repo_size) / static_cast<double>(*n.storage_max) * 100.0);
    bar = fmt::format(
        "<div style=\"height:6px;background:#223;border-radius:3px;margin:6px 0\"><div style=\"height:6px;width:{:.1f}%;"
        "background:#65c3ff;border-radius:3px\"></div></div>",
        p);
  }
  const std::string peer = n.peer_id ? esc(*n.peer_id) : std::string("peer id not read");
  return "<div class=\"ipfs-node\" style=\"background:#111a2e;border:1px solid #65c3ff;border-radius:8px;padding:15px;"
         "margin:15px 0;font-family:monospace\">\n"
         "<h3 style=\"color:#65c3ff;margin:0 0 10px 0\">\U0001F310 IPFS node \u00B7 dazu-ipfs.service</h3>\n"
         "<table style=\"border-collapse:collapse;font-size:12px\">" +
         rows + "</table>\n" + error + "\n" +
         fmt::format("<p style=\"margin:8px 0 2px 0;font-size:12px\">repo <strong>{}</strong> \u00B7 {} objects \u00B7 {} "
                     "peers \u00B7 {} pinned</p>\n",
                     size, num_or_marker(n.num_objects), num_or_marker(n.peers), num_or_marker(n.pinned_recursive)) +
         bar + "\n" +
         fmt::format("<p style=\"color:#778;font-size:11px;margin:8px 0 0 0\">kubo {} \u00B7 repo {} \u00B7 <code>{}</code></p>\n",
                     text_or_marker(n.version), text_or_marker(n.repo_version), peer) +
         "<p style=\"font-size:11px;margin:8px 0 0 0\"><a style=\"color:#6cf\" href=\"/ipfs-gw/ipfs/\">gateway /ipfs-gw/</a> "
         "\u00B7 <a style=\"color:#6cf\" href=\"/ipfs-rpc/api/v0/version\">API /ipfs-rpc/</a> \u00B7 <a style=\"color:#6cf\" "
         "href=\"/ipfs/\">block store /ipfs/</a> \u00B7 <a style=\"color:#6cf\" href=\"/ipfs.json\">json</a></p>\n"
         "</div>";
}

}  // namespace tessoran::ipfs_node
