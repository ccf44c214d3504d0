// Publishing finished runs as pastes on the paste server, and the small
// HTTP/1.1 client every post to it goes through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "lumbrel/engine.hpp"

namespace lumbrel {

// The largest answer the paste server may send us.
inline constexpr std::size_t kReplyCap = 8u << 20;

struct PostLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds write{10000};
  std::chrono::milliseconds read{20000};
};

// (status, body text) or why no usable answer came.
using PostResult = std::expected<std::pair<std::uint16_t, std::string>, std::string>;

// Posts body as compact JSON to path below base with the agent token as a
// bearer. Plain http only, and then only to a loopback host; no token, no
// connection.
PostResult http_post_json(const std::string& base, const std::string& token, const std::string& path,
                          const nlohmann::json& body, const PostLimits& limits = {});

// Lenient: a bad size line, size 0 or a short last chunk end the decoding.
std::string dechunk(std::string_view bytes);

// {"content", "description", "title"} for one run record.
nlohmann::json result_paste(const std::string& name, const nlohmann::json& record,
                            const std::optional<std::pair<std::string, std::string>>& artifact);

// pastebin_link without trailing "/", then "/paste/", then the id.
std::string paste_link(const App& app, const std::string& id);

// {"paste", "paste_id"} or the failure text. Holds no lock while posting.
std::expected<nlohmann::json, std::string> publish_run(const App& app, const std::string& name);

}  // namespace lumbrel
