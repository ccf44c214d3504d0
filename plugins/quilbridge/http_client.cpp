/*
 * Sends one HTTP request and turns the raw answer into a status and a text body. request() takes
 * the URL apart, connects, sends, and collects bytes until the stream ends, then passes them to
 * parse_response, which undoes chunked coding. A 404 is a normal Response here, so callers must
 * judge the status themselves. json() is a separate step for callers that expect a JSON body.
 */
#include "plugins/quilbridge/http_client.hpp"

#include <cerrno>
#include <vector>

#include <fmt/core.h>

#include "lib/http_raw/socket_io.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace quilbridge::http {

namespace io = qy::http::raw::io;
using qy::text::debug_quoted;

namespace {

constexpr std::string_view kUserAgent = "quilbridge/0.1.0";

// Decimal digits with one leading "+" allowed, 0 to 65535.
std::optional<std::uint16_t> read_u16(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps v from overflowing: it can reach at most 655359 before it is
    // refused.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Hex digits with one leading "+" allowed, at most 64 bits.
std::optional<std::uint64_t> read_hex(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // If any of the top four bits is set, multiplying by 16 would lose them. Sixteen significant
    // digits fit and a seventeenth is refused; leading zeros cost nothing.
    if (v >> 60) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Whole seconds print without a fraction: 60000 ms gives "60" and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

// Each round takes a size line, that many bytes and a CRLF. With "5\r\nhello\r\n0\r\n\r\n" the
// first round appends "hello" and the second meets size 0 and returns. Whatever follows the zero
// chunk is not looked at.
std::expected<std::string, std::string> dechunk(std::string_view r) {
  std::string body;
  for (;;) {
    auto eol = r.find("\r\n");
    if (r.size() < 2 || eol == std::string_view::npos)
      return std::unexpected(std::string("chunked body: a size line with no CRLF"));
    std::string line = qy::text::utf8_lossy(r.substr(0, eol));
    // A chunk extension is dropped, so "1a;x=y" means 26 bytes.
    if (auto semi = line.find(';'); semi != std::string::npos) line.resize(semi);
    std::string size_text(qy::text::trim(line));
    if (size_text.empty()) return std::unexpected(std::string("chunked body: empty size line"));
    auto size = read_hex(size_text);
    if (!size) return std::unexpected("chunked body: " + debug_quoted(size_text) + " is not a hex size");
    if (*size == 0) return body;
    r.remove_prefix(eol + 2);
    // The size comes from the peer, and remove_prefix past the end of a view is undefined, so it
    // is checked against what is left first.
    if (r.size() < *size) return std::unexpected(fmt::format("chunked body: promised {} bytes and got {}", *size, r.size()));
    body.append(r.substr(0, *size));
    r.remove_prefix(*size);
    if (r.empty()) return std::unexpected(std::string("chunked body: data with no terminating CRLF"));
    if (r.size() < 2 || r[0] != '\r' || r[1] != '\n')
      return std::unexpected(std::string("chunked body: data not followed by CRLF"));
    r.remove_prefix(2);
  }
}

}  // namespace

std::expected<Response, std::string> parse_response(std::string_view bytes) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::unexpected(std::string("no end of headers (\\r\\n\\r\\n)"));
  // The pieces below are views into this string, so it must outlive them.
  const std::string head = qy::text::utf8_lossy(bytes.substr(0, end));
  std::vector<std::string_view> pieces;
  for (std::string_view rest = head;;) {
    // With no further CRLF, at is npos and substr takes the whole rest. The list therefore holds
    // at least one piece, and pieces[0] is valid.
    auto at = rest.find("\r\n");
    pieces.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 2);
  }
  const std::string_view status_line = pieces[0];
  const auto sp = status_line.find(' ');
  // The prefix is tested before the missing space, so "garbage" is reported as not HTTP and a bare
  // "HTTP/1.1" as having no code.
  if (!status_line.substr(0, sp).starts_with("HTTP/"))
    return std::unexpected("status line " + debug_quoted(status_line) + " is not HTTP");
  if (sp == std::string_view::npos) return std::unexpected("status line " + debug_quoted(status_line) + " has no code");
  std::string_view code = status_line.substr(sp + 1);
  // From "HTTP/1.1 200 OK" this leaves "200"; the reason phrase is optional and ignored.
  code = code.substr(0, code.find(' '));
  auto status = read_u16(code);
  if (!status) return std::unexpected("status line " + debug_quoted(status_line) + " has no code");
  bool chunked = false;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto colon = pieces[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = qy::text::ascii_lower(qy::text::trim(pieces[i].substr(0, colon)));
    std::string value = qy::text::ascii_lower(qy::text::trim(pieces[i].substr(colon + 1)));
    // Name and value are lowercased and the value is searched, so "gzip, Chunked" also counts.
    if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
  }
  std::string_view raw = bytes.substr(end + 4);
  Response out;
  out.status = *status;
  if (chunked) {
    auto body = dechunk(raw);
    if (!body) return std::unexpected(body.error());
    // Invalid UTF-8 is replaced only after the chunks are joined: the sizes count raw bytes, and
    // one character may be split across two chunks.
    out.body = qy::text::utf8_lossy(*body);
  } else {
    out.body = qy::text::utf8_lossy(raw);
  }
  return out;
}

std::expected<Response, std::string> request(std::string_view method, std::string_view url,
                                             const std::optional<Body>& body, const Limits& limits) {
  const auto start = io::Clock::now();
  // The overall deadline is fixed before the host is resolved, so time spent there counts against
  // the later steps.
  const auto all_until = start + limits.total;
  if (url.starts_with("https://")) {
    std::string_view rest = url.substr(8);
    return std::unexpected(fmt::format(
        "https://{}: this plugin speaks plain HTTP over loopback; a TLS stack is not linked into it (ask the service "
        "on http://)",
        rest.substr(0, rest.find('/'))));
  }
  if (!url.starts_with("http://")) return std::unexpected(debug_quoted(url) + " is not an http(s) URL");
  std::string_view rest = url.substr(7);
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  if (authority.empty()) return std::unexpected(debug_quoted(url) + " has no host");
  std::string host(authority);
  std::uint16_t port = 80;
  // The last colon starts the port, so "[::1]:8080" splits into "[::1]" and 8080.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(colon + 1);
    auto p = read_u16(port_text);
    if (!p) return std::unexpected(debug_quoted(url) + ": port " + debug_quoted(port_text) + " is not a number");
    port = *p;
    host = std::string(authority.substr(0, colon));
    if (host.empty()) return std::unexpected(debug_quoted(url) + " has no host");
  }

  // The resolver gets an IPv6 literal without its brackets; the Host line keeps them.
  auto resolved = io::resolve(host, port);
  if (!resolved.addresses) return std::unexpected(fmt::format("{}: resolve {}:{}: {}", url, host, port, resolved.text));
  const addrinfo* first = resolved.addresses->first();
  if (!first) return std::unexpected(fmt::format("{}: resolve {}:{}: no address", url, host, port));

  // Connecting stops at whichever comes first, its own limit or the overall deadline.
  auto connected = io::connect_one_address(first, limits.connect, std::min(start + limits.connect, all_until));
  if (!connected.socket)
    return std::unexpected(fmt::format("{} {}: connect {}: {}", method, url, io::address_text(first->ai_addr),
                                       qy::text::os_error_text(connected.last.error)));

  // "Connection: close" asks the server to end the stream after its answer, and that end is how
  // the end of the body is known; no Content-Length is read.
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: {}\r\nAccept: application/json, "
                                "text/plain, */*\r\nConnection: close\r\n",
                                method, path, host, port, kUserAgent);
  if (body) req += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", body->content_type, body->bytes.size());
  req += "\r\n";
  if (body) req += body->bytes;
  if (auto e = io::send_all(connected.socket.fd(), {req}, limits.write, all_until)) {
    // at_end marks the overall deadline, which gets its own message with the total; other failures
    // give the system's error text.
    if (e->at_end) return std::unexpected(fmt::format("{} {}: write: timed out after {} s in all", method, url,
                                                      seconds_text(limits.total)));
    return std::unexpected(fmt::format("{} {}: write: {}", method, url, qy::text::os_error_text(e->error)));
  }

  std::string answer;
  bool over = false;
  auto got = io::receive(connected.socket.fd(), limits.read, all_until, [&](std::string_view piece) {
    // The test comes before the append, so the buffer never passes the cap; an answer of exactly
    // cap bytes is accepted. Returning false stops the reading.
    if (answer.size() + piece.size() > limits.cap) {
      over = true;
      return false;
    }
    answer.append(piece);
    return true;
  });
  connected.socket.reset();
  // This is checked before got.error, so a stop caused by the cap is reported as such whatever
  // receive returned.
  if (over)
    return std::unexpected(fmt::format("{} {}: the answer is over {} bytes; not buffering the rest", method, url,
                                       limits.cap));
  if (got.error) {
    if (got.error->at_end)
      return std::unexpected(
          fmt::format("{} {}: read: timed out after {} s in all", method, url, seconds_text(limits.total)));
    return std::unexpected(fmt::format("{} {}: read: {}", method, url, qy::text::os_error_text(got.error->error)));
  }
  auto parsed = parse_response(answer);
  if (!parsed) return std::unexpected(fmt::format("{} {}: {}", method, url, parsed.error()));
  return parsed;
}

// The status is quoted in the message but not checked; the body is cut to 200 characters to keep
// the message short.
std::expected<Json, std::string> json(const Response& response, std::string_view url) {
  auto v = qy::plugin::front_a::parse_json(response.body);
  if (!v)
    return std::unexpected(fmt::format("GET {} answered {} and the body is not JSON ({}): {}", url, response.status,
                                       v.error(), qy::text::cut_chars(response.body, 200)));
  return v;
}

}  // namespace quilbridge::http
