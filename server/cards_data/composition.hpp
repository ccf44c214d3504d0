// composition: the card of "composition/1" documents, compiled by the tile
// service, and the small loopback HTTP client the card plug-ins share.
//
// The client sends one HTTP/1.0 request per connection on the raw-socket
// core (card_client_profile): 800 ms per connect attempt, 1.5 s per blocked
// read or write, 10 s for the whole call and a 16 MiB reply cap. Blocking;
// call it from an outbound-wait thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/tiles/plugin.hpp"

namespace quillory::plugins::composition {

inline constexpr std::chrono::milliseconds kCallDeadline{10000};
inline constexpr std::size_t kReplyCap = std::size_t{16} << 20;

// The deadline every card client call runs under (kCallDeadline unless a
// test shortened it). Safe from any thread.
std::chrono::milliseconds call_deadline();
void set_call_deadline(std::chrono::milliseconds deadline);

struct Base {
  std::string host;
  std::uint16_t port = 80;
  std::string prefix;  // the path part without trailing "/"
};

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// "http://host[:port][/path]".
std::expected<Base, std::string> parse_base(std::string_view base);
// One request; any status is a success (the caller judges it). The head
// carries Host (without port), User-Agent, Accept, Content-Type,
// Content-Length and "Connection: close".
std::expected<Reply, std::string> http_call(std::string_view method, std::string_view host, std::uint16_t port,
                                            std::string_view path, std::string_view content_type,
                                            std::string_view body, std::string_view user_agent = "quillory-composition");
// Removes chunked framing.
std::expected<std::string, std::string> decode_chunked(std::string_view body);

// TESSORAN_URL trimmed, trailing "/" removed; "http://127.0.0.1:8870" when
// unset, not text or blank.
std::string compiler_base();
// The paste text without the stored header block and the escaped sheaf
// section at its end.
std::string paste_body(std::string_view text);
// Letters, digits, "-", ".", "_", "~" stay; every other byte is %XX.
std::string query_encode(std::string_view text);
bool is_composition(std::string_view text);
// The view section for the paste page; never fails, blocks for the call.
std::string render_inline(std::string_view paste_id, std::string_view base_path, std::string_view text);
std::string unreachable_card(std::string_view paste_id, std::string_view base, std::string_view error);

std::unique_ptr<plugin::Plugin> make_plugin();

}  // namespace quillory::plugins::composition
