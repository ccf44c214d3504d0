// shmem: the shared-memory block store card. Its buttons ask the store's
// HTTP service (JOLV_SHMEM_HTTP, default 127.0.0.1:8153) for its health,
// its path prefixes and a query over paths and descriptions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/model/bodies.hpp"
#include "server/tiles/plugin.hpp"

namespace quillory::plugins::shmem {

bool is_shmem(std::string_view text);
std::string render_shmem_tile_html(std::string_view id, std::string_view base_path);
std::pair<std::string, std::uint16_t> pool_addr();
// The body of a 2xx answer to one GET, or an error text.
std::expected<std::string, std::string> http_get(const std::string& host, std::uint16_t port, std::string_view path);
std::expected<std::vector<BlockEntry>, std::string> parse_blocks(std::string_view body);
std::unique_ptr<plugin::Plugin> make_plugin();

}  // namespace quillory::plugins::shmem
