// A plug-in in miniature: one export that uses every entry of the raw
// client core, so the whole core is linked in and its test can look at
// what the shared object needs.
#include <chrono>
#include <cstdint>
#include <string>

#include "lib/http_raw/probe.hpp"
#include "lib/http_raw/raw_client.hpp"
#include "lib/http_raw/transfer.hpp"

using namespace std::chrono_literals;

// The status of GET / through call(), then through transfer() (its first
// status digit times 100), and whether the probe saw the port: -1 for any
// failure.
extern "C" __attribute__((visibility("default"))) int ql_http_raw_stub_get(const char* host, int port) {
  namespace raw = qy::http::raw;
  const auto p = static_cast<std::uint16_t>(port);
  if (!raw::probe_tcp(host, p, 1s).up) return -1;
  auto head = raw::request_head("GET", "/", 1, {{"Host", std::string(host)}, {"Connection", "close"}});
  if (!head) return -1;
  auto r = raw::call(raw::loopback_card_profile(), {host, p, "/"}, *head, {}, {.deadline = 5s, .reply_cap = 1 << 20});
  if (!r) return -1;
  auto t = raw::transfer({host, p, "/"}, *head, {.connect = 2s, .write = 2s, .read = 5s}, 1 << 20);
  if (!t || t->size() < 12 || t->compare(0, 9, "HTTP/1.1 ") != 0) return -1;
  if ((*t)[9] - '0' != r->status / 100) return -1;
  return r->status;
}
