/*
 * Turns a finished run's record into a paste and posts it to the paste server over a small
 * HTTP/1.1 client. publish_run copies the record under runs_mu, lets go of the lock, has
 * result_paste build the document and sends it with http_post_json. That function checks the base
 * address, the token and the host before it connects, then takes the raw reply apart into status
 * and text, using dechunk where needed. Failures travel back as plain text in std::unexpected,
 * worded so that they can be shown to the caller.
 */
#include "lumbrel/publish.hpp"

#include <arpa/inet.h>

#include "lib/http/outbound.hpp"
#include "lib/http_raw/transfer.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "lumbrel/front.hpp"

namespace lumbrel {

namespace {

std::string compact(const nlohmann::json& v) { return qy::json::dump(v, qy::json::Style::compact); }

// The host part of an authority: "[::1]" with its brackets, else the text
// before the last ":".
std::string_view host_of(std::string_view authority) {
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    // The closing bracket stays in the result, and an authority without one comes back whole,
    // which loopback_host then refuses.
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  auto colon = authority.rfind(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a{};
  std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// Accepts one leading "+" and then digits of the base only, with no spaces. out is written only on
// success, so a caller's starting value survives a failure.
bool parse_unsigned(std::string_view t, int base, std::uint64_t max, std::uint64_t& out) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return false;
  std::uint64_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tests for overflow before multiplying. With max 65535 and base 10, v = 6553 and d = 5 pass
    // because 65530 / 10 is 6553; d = 6 gives 65529 / 10 = 6552 and is refused.
    if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

}  // namespace

// Each round reads a hex size line, copies that many bytes and steps over the line end behind
// them. "5", CRLF, "hello", CRLF, "0", CRLF gives "hello": the size line takes three bytes, the
// data five, and the size 0 then stops the loop.
std::string dechunk(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (in.size() >= 2) {
    auto crlf = in.find("\r\n");
    if (crlf == std::string_view::npos) break;
    std::string line = qy::text::utf8_lossy(in.substr(0, crlf));
    // Whatever follows a semicolon is a chunk extension and no part of the size.
    if (auto semi = line.find(';'); semi != std::string::npos) line.resize(semi);
    std::uint64_t size = 0;
    if (!parse_unsigned(qy::text::trim(line), 16, UINT64_MAX, size) || size == 0) break;
    in.remove_prefix(crlf + 2);
    // A reply cut off inside a chunk still yields the bytes that arrived. The test also keeps the
    // substr and remove_prefix below within the view.
    if (in.size() < size) {
      out.append(in);
      break;
    }
    out.append(in.substr(0, size));
    in.remove_prefix(size);
    if (in.size() >= 2 && in.starts_with("\r\n")) in.remove_prefix(2);
  }
  return out;
}

PostResult http_post_json(const std::string& base, const std::string& token, const std::string& path,
                          const nlohmann::json& body, const PostLimits& limits) {
  if (!base.starts_with("http://")) return std::unexpected("pastebin base must be http:// (got " + base + ")");
  std::string_view rest = std::string_view(base).substr(7);
  auto slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  std::string base_path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  // The default port is added to address only. The Host header below keeps the authority as the
  // base spelled it.
  std::string address = authority.find(':') != std::string::npos ? authority : authority + ":80";
  if (token.empty()) return std::unexpected("no agent token for the paste server: set LUMBREL_PASTEBIN_TOKEN");
  std::string_view host = host_of(authority);
  // Checked before anything connects, because the token would cross the network unencrypted on its
  // way to another machine.
  if (!loopback_host(host)) return std::unexpected("agent token not sent over plain http to " + authority);

  // Where to connect: the host without brackets, the port after it.
  std::string_view port_text = std::string_view(address).substr(host.size());
  std::uint64_t port = 0;
  if (!port_text.starts_with(':') || !parse_unsigned(port_text.substr(1), 10, 65535, port) ||
      port_text.substr(1).starts_with('+'))
    return std::unexpected("connect " + address + ": invalid port");
  std::string connect_host(host);
  // The brackets belong to the URL form and are taken off for the connection. host_of has already
  // made sure that a host accepted as loopback has both of them.
  if (connect_host.starts_with('[')) connect_host = connect_host.substr(1, connect_host.size() - 2);

  std::string json = compact(body);
  // Content-Length counts the bytes of the dumped JSON, so the dump must be final before the
  // header is put together. "Connection: close" asks the server to end the connection after this
  // one answer.
  std::string request = "POST " + base_path + path + " HTTP/1.1\r\nHost: " + authority +
                        "\r\nAuthorization: Bearer " + token +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                        "\r\nConnection: close\r\n\r\n" + json;

  using Stage = qy::http::raw::Failure::Stage;
  std::expected<std::string, qy::http::raw::Failure> got;
  {
    // Lives in its own block so that it ends with the transfer and does not cover the parsing of
    // the reply.
    qy::http::OutboundWait wait(qy::http::OnFull::wait_here);
    got = qy::http::raw::transfer({connect_host, static_cast<std::uint16_t>(port), base_path + path}, request,
                                  {.connect = limits.connect, .write = limits.write, .read = limits.read},
                                  kReplyCap);
  }
  if (!got) {
    const auto& f = got.error();
    // The stage picks the prefix of the message, and a passed deadline reads "timed out" in place
    // of the detail. Stages not named here are reported as read failures, where the size cap is
    // looked at first.
    switch (f.stage) {
      case Stage::resolve:
      case Stage::connect:
        return std::unexpected("connect " + address + ": " + (f.deadline ? std::string("timed out") : f.detail));
      case Stage::write:
        return std::unexpected("write: " + (f.deadline ? std::string("timed out") : f.detail));
      default:
        if (f.cap) return std::unexpected("read: reply larger than " + std::to_string(kReplyCap) + " bytes");
        return std::unexpected("read: " + (f.deadline ? std::string("timed out") : f.detail));
    }
  }
  auto split = split_headers(*got);
  if (!split) return std::unexpected("not an HTTP response: " + tail(qy::text::utf8_lossy(*got), 120));
  const std::string& header = split->first;
  std::string first = header.substr(0, header.find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  std::uint64_t status = 0;
  {
    std::string_view line = first;
    // Takes the next run of non-space characters off the front of line. For "HTTP/1.1 200 OK" the
    // first call drops the version and the second returns "200".
    auto word = [&]() {
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
      std::size_t n = 0;
      while (n < line.size() && !std::isspace(static_cast<unsigned char>(line[n]))) ++n;
      std::string_view w = line.substr(0, n);
      line.remove_prefix(n);
      return w;
    };
    (void)word();
    if (!parse_unsigned(word(), 10, 65535, status)) return std::unexpected("no status line: " + tail(header, 120));
  }
  std::string bytes = split->second;
  // Header names are case-insensitive, hence the lowering before the search. Decoding has to come
  // before the UTF-8 conversion, since chunk sizes count the raw bytes.
  if (qy::text::ascii_lower(header).find("transfer-encoding: chunked") != std::string::npos) bytes = dechunk(bytes);
  return std::pair{static_cast<std::uint16_t>(status), qy::text::utf8_lossy(bytes)};
}

nlohmann::json result_paste(const std::string& name, const nlohmann::json& record,
                            const std::optional<std::pair<std::string, std::string>>& artifact) {
  auto text_of = [&](const char* key, const std::string& fallback) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  std::string state = text_of("state", "unknown");
  std::string run = text_of("run_id", "");
  std::string output = text_of("output", "");
  std::string exit_part;
  // The range test must come before the signed read, which would turn such a value into a wrong,
  // possibly negative number. A missing, null or non-integer exit leaves the part out.
  if (auto it = record.find("exit"); it != record.end() && it->is_number_integer()) {
    // An unsigned value above the signed range counts as no exit.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    } else {
      exit_part = " (exit " + std::to_string(it->get<std::int64_t>()) + ")";
    }
  }
  std::string artifact_part;
  if (artifact && !artifact->first.empty())
    artifact_part = "\n\n--- " + artifact->second + " ---\n" + artifact->first;
  // For the name "build", a record without a state and exit 2, the first comment line reads "#
  // build — unknown (exit 2)". The run id and the output follow, and the artifact comes last.
  std::string content = "[[pipelines]]\nname = \"" + name + "\"\n\n# " + name + " \u2014 " + state + exit_part +
                        "\n# run " + run + "\n\n" + output + artifact_part;
  return {{"content", content},
          {"description", "lumbrel result for " + name + "; the tile's buttons call /pastebin/pipeline-api/"},
          {"title", "pipelight " + name + " " + run + " \u2014 " + state}};
}

std::string paste_link(const App& app, const std::string& id) {
  std::string base = app.pastebin_link;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/paste/" + id;
}

std::expected<nlohmann::json, std::string> publish_run(const App& app, const std::string& name) {
  if (!app.pastebin) return std::unexpected("publishing is off: start with --pastebin or LUMBREL_PASTEBIN");
  nlohmann::json copy;
  {
    // Other threads can change the record once the lock is gone, so the paste is built from this
    // copy. Keeping the lock over the post would block other users of runs_mu for as long as the
    // timeouts allow.
    std::lock_guard lock(app.runs_mu);
    auto it = app.runs.find(name);
    if (it == app.runs.end()) return std::unexpected(name + " has not run in this process; there is nothing to publish");
    copy = it->second.to_json();
  }
  auto request = result_paste(name, copy, app.artifact(name));
  auto posted = http_post_json(*app.pastebin, app.pastebin_token, "/paste", request);
  if (!posted) return std::unexpected(posted.error());
  auto [status, body] = *posted;
  std::string s = std::to_string(status);
  // Only 2xx counts as published. The end of the body, cut by tail, goes into the message so that
  // the server's own reason is seen.
  if (status < 200 || status > 299) return std::unexpected("pastebin answered " + s + ": " + tail(body, 400));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected("pastebin answered " + s + " but not JSON (" + e.what() + "): " + tail(body, 400));
  }
  auto id = doc.is_object() ? doc.find("id") : doc.end();
  // An empty id is refused as well, because paste_link would make a link from it that names no
  // paste.
  if (!doc.is_object() || id == doc.end() || !id->is_string() || id->get<std::string>().empty())
    return std::unexpected("pastebin answered " + s + " without an id: " + tail(body, 400));
  std::string pid = id->get<std::string>();
  return nlohmann::json{{"paste", paste_link(app, pid)}, {"paste_id", pid}};
}

}  // namespace lumbrel
