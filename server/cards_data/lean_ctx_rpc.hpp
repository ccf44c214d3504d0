// lean-ctx: the client of the lean-ctx tool server, which answers JSON-RPC
// 2.0 over HTTP at "/mcp", and the small HTTP/1.1 client the card also
// uses for the block pool's health.
//
// Settings come from the environment at every call: LEAN_CTX_MCP
// ("host:port", default "127.0.0.1:8871"), LEAN_CTX_TOKEN (trimmed; empty
// counts as absent) and LEAN_CTX_TOKEN_FILE (default
// "/etc/lean-ctx/http-token"). The token is never written to a message or a
// log line.
//
// Every request opens its own connection on the raw-socket core
// (lean_ctx_profile: 2 s per connect attempt, 2 s per blocked write, 5 s per
// blocked read), and the whole call is bounded by the card clients' deadline
// (10 s) and reply cap (16 MiB). Blocking; it waits as an outbound call.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillory::plugins::lean_ctx {

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;  // invalid UTF-8 replaced
};

// LEAN_CTX_MCP as set (not trimmed), else "127.0.0.1:8871".
std::string endpoint();
// Host before the last ":" (unchanged, may be empty) and the decimal port
// after it ("+" allowed once).
std::expected<std::pair<std::string, std::uint16_t>, std::string> split_endpoint(std::string_view text);

// One JSON-RPC call: the answer's "result" (null when absent), or the
// error text.
std::expected<nlohmann::json, std::string> mcp_rpc(std::string_view method, const nlohmann::json& params);
// How a JSON-RPC answer of the server at endpoint_text reads: its
// "result" (null when absent) or the error text. Pure.
std::expected<nlohmann::json, std::string> read_answer(std::string_view method, std::string_view endpoint_text,
                                                       const HttpAnswer& answer);
std::expected<nlohmann::json, std::string> initialize();
// The "tools" of a tools/list result (empty when it is not an array).
std::expected<std::vector<nlohmann::json>, std::string> tools_list();

// One request with a fresh connection. A token, even an empty one, is sent
// as "Authorization: Bearer {token}".
std::expected<HttpAnswer, std::string> http(std::string_view method, std::string_view host, std::uint16_t port,
                                            std::string_view path, const std::optional<std::string>& token,
                                            const std::optional<std::string>& body);

// The text when it has at most n characters, else its first n and "…".
std::string ellipsis(std::string_view text, std::size_t n);

// Whether a host names this machine's loopback interface ("localhost",
// 127.0.0.0/8, "::1" with or without brackets).
bool is_loopback_host(std::string_view host);
// The warning about a tool server off this host is logged once per process;
// tests start over with this.
void reset_remote_warning();

}  // namespace quillory::plugins::lean_ctx
