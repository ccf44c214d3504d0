#include "server/model/paste_block.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/json/value.hpp"
#include "lib/log/log.hpp"
#include "lib/multiformats/cbor.hpp"
#include "lib/text/text.hpp"

namespace quillory::paste_block {

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::paste_block"};
  return log;
}

constexpr int connect_timeout_ms = 3000;
constexpr int write_timeout_s = 3;
constexpr int read_timeout_s = 5;

// Sets a socket non-blocking, connects within the time limit, and puts it
// back into blocking mode.
int connect_within(const addrinfo* ai, int timeout_ms, int& err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    if (n == 0) {
      err = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
    if (n < 0) {
      err = errno;
      ::close(fd);
      return -1;
    }
    int so = 0;
    socklen_t len = sizeof so;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
    rc = so == 0 ? 0 : -1;
    errno = so;
  }
  if (rc != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  return fd;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool send_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string timeout_text(int e) {
  // A socket time-out shows as EAGAIN; say what it means.
  if (e == EAGAIN || e == EWOULDBLOCK) return qy::text::os_error_text(ETIMEDOUT);
  return qy::text::os_error_text(e);
}

}  // namespace

std::string encode_dag_cbor(const PasteBlock& r) {
  namespace cbor = qy::mf::cbor;
  std::string out;
  out.reserve(r.body.size() + r.title.size() + r.description.size() + 256);
  cbor::write_head(out, cbor::Major::map, 12);
  // Canonical order: shorter keys first, then bytewise.
  cbor::write_text(out, "v");
  cbor::write_uint(out, r.v);
  cbor::write_text(out, "id");
  cbor::write_text(out, r.id);
  cbor::write_text(out, "cid");
  cbor::write_text(out, r.cid);
  cbor::write_text(out, "body");
  cbor::write_text(out, r.body);
  cbor::write_text(out, "ipfs");
  cbor::write_text(out, r.ipfs);
  cbor::write_text(out, "spool");
  cbor::write_text(out, r.spool);
  cbor::write_text(out, "title");
  cbor::write_text(out, r.title);
  cbor::write_text(out, "created");
  cbor::write_text(out, r.created);
  cbor::write_text(out, "tarquel");
  cbor::write_text(out, r.tarquel);
  cbor::write_text(out, "witness");
  cbor::write_text(out, r.witness);
  cbor::write_text(out, "keywords");
  cbor::write_head(out, cbor::Major::array, r.keywords.size());
  for (const auto& k : r.keywords) cbor::write_text(out, k);
  cbor::write_text(out, "description");
  cbor::write_text(out, r.description);
  return out;
}

std::expected<std::string, std::string> pool_base_url() {
  const char* raw = std::getenv("PASTE_BLOCK_POOL");
  std::string_view v = raw ? std::string_view(raw) : std::string_view();
  if (!raw || !qy::text::is_valid_utf8(v) || qy::text::trim(v).empty())
    return std::string("http://127.0.0.1:8153");
  if (v.size() == 3 && (v[0] | 0x20) == 'o' && (v[1] | 0x20) == 'f' && (v[2] | 0x20) == 'f')
    return std::unexpected(std::string("PASTE_BLOCK_POOL=off"));
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

std::expected<std::string, std::string> store(const PasteBlock& record) {
  auto base = pool_base_url();
  if (!base) return std::unexpected(base.error());
  std::string block = encode_dag_cbor(record);
  std::string name = "pastebin/" + record.cid;
  constexpr std::string_view scheme = "http://";
  if (!base->starts_with(scheme))
    return std::unexpected("pool url must be http://\u2026: " + *base);
  std::string host = base->substr(scheme.size());
  if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
  std::string address = host.find(':') != std::string::npos ? host : host + ":80";

  std::string head = "POST /block/" + name + "?description=" + qy::text::percent_encode(record.title) +
                     " HTTP/1.0\r\nHost: " + host +
                     "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                     std::to_string(block.size()) + "\r\nConnection: close\r\n\r\n";

  // Resolve host:port (the port is what follows the last ":").
  std::string node = address, service;
  if (auto colon = address.rfind(':'); colon != std::string::npos) {
    node = address.substr(0, colon);
    service = address.substr(colon + 1);
  }
  if (node.size() >= 2 && node.front() == '[' && node.back() == ']')
    node = node.substr(1, node.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(node.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return std::unexpected("connect " + address + ": " + ::gai_strerror(gai));
  Fd sock;
  int err = ECONNREFUSED;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    sock.fd = connect_within(ai, connect_timeout_ms, err);
    if (sock.fd >= 0) break;
  }
  ::freeaddrinfo(list);
  if (sock.fd < 0) return std::unexpected("connect " + address + ": " + qy::text::os_error_text(err));

  timeval wt{write_timeout_s, 0}, rt{read_timeout_s, 0};
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt) != 0 ||
      ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt) != 0)
    return std::unexpected("timeouts: " + qy::text::last_os_error());

  if (!send_all(sock.fd, head, err) || !send_all(sock.fd, block, err))
    return std::unexpected("send to " + address + ": " + timeout_text(err));

  std::string reply;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read from " + address + ": " + timeout_text(errno));
    }
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }

  std::string text = qy::text::utf8_lossy(reply);
  auto sep = text.find("\r\n\r\n");
  if (sep == std::string::npos) return std::unexpected("no header terminator from " + address);
  std::string_view head_in = std::string_view(text).substr(0, sep);
  unsigned status = 0;
  {
    // Second white-space-separated word of the head.
    std::size_t i = 0, word = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (i < head_in.size()) {
      while (i < head_in.size() && space(head_in[i])) ++i;
      std::size_t s = i;
      while (i < head_in.size() && !space(head_in[i])) ++i;
      if (i == s) break;
      if (++word == 2) {
        std::string_view w = head_in.substr(s, i - s);
        unsigned long val = 0;
        bool ok = !w.empty() && w.size() <= 5;
        for (char c : w) {
          if (c < '0' || c > '9') ok = false;
          else val = val * 10 + static_cast<unsigned long>(c - '0');
        }
        if (ok && val <= 65535) status = static_cast<unsigned>(val);
        break;
      }
    }
  }
  std::string body(qy::text::trim(std::string_view(text).substr(sep + 4)));
  if (status != 200) {
    logger().warn("[paste_block] pool refused {}: {} {}", name, status, body);
    return std::unexpected("pool answered " + std::to_string(status) + ": " + body);
  }
  auto parsed_or = qy::json::parse(body);
  if (!parsed_or) return std::unexpected("pool reply: " + parsed_or.error() + ": " + body);
  const nlohmann::json& parsed = *parsed_or;
  if (parsed.is_object()) {
    auto it = parsed.find("cid");
    if (it != parsed.end() && it->is_string()) {
      std::string cid = it->get<std::string>();
      logger().info("[paste_block] {} is {} bytes at {} (pool cid {})", name, block.size(), name, cid);
      return cid;
    }
  }
  return std::unexpected("pool reply carried no cid: " + body);
}

}  // namespace quillory::paste_block
