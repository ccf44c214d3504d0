// The two tile API routes that serve web tiles: the listing of the web tiles
// the mount table holds (with an optional loopback port probe) and the tile
// session logout. The web-server configuration reader fills the table's
// web_tiles and installs the listing's answer; until it does, a least form
// answers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "server/tiles/tile_host.hpp"
#include "server/tiles/tile_routes.hpp"

namespace quillory::tile_mount {
namespace {

// A TCP connection to 127.0.0.1:port within the time-out.
bool port_answers(int port, int timeout_ms) {
  if (port <= 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

int port_of(const nlohmann::json& data) {
  auto it = data.find("port");
  if (it == data.end() || !it->is_number_integer()) return 0;
  return it->get<int>();
}

std::mutex answer_mu;
WebTilesAnswer& answer_slot() {
  static WebTilesAnswer slot;  // guarded by answer_mu
  return slot;
}

}  // namespace

void install_web_tiles_answer(WebTilesAnswer answer) {
  std::lock_guard lock(answer_mu);
  answer_slot() = std::move(answer);
}

qy::http::Response api_web_tiles(const qy::http::Request& req, tile_host::TileHost& host) {
  auto table = host.get();
  auto q = query_map(req);
  WebTilesAnswer installed;
  {
    std::lock_guard lock(answer_mu);
    installed = answer_slot();
  }
  if (installed) return installed(q, *table);
  auto p = q.find("probe");
  bool probe = p != q.end() && p->second == "1";

  std::vector<nlohmann::json> tiles;
  for (const auto& entry : table->web_tiles) {
    nlohmann::json t = entry.data.is_object() ? entry.data : nlohmann::json::object();
    t["name"] = entry.name;
    t["shadowed"] = entry.shadowed;
    tiles.push_back(std::move(t));
  }
  if (probe) {
    // Every port at once, then wait for all.
    std::vector<std::future<bool>> answers;
    for (const auto& t : tiles) answers.push_back(std::async(std::launch::async, port_answers, port_of(t), 1000));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      tiles[i]["probed"] = true;
      tiles[i]["reachable"] = answers[i].get();
    }
  }
  nlohmann::ordered_json out;
  out["probed"] = probe;
  out["protocol"] = "jolv-tile/1";
  out["tiles"] = nlohmann::ordered_json::array();
  for (auto& t : tiles) out["tiles"].push_back(nlohmann::ordered_json::parse(t.dump()));
  return qy::http::Response::json(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

qy::http::Response api_logout() {
  auto res = qy::http::Response::json(200, R"({"ok":true})");
  res.header("set-cookie", "jolv_tile_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  return res;
}

}  // namespace quillory::tile_mount
