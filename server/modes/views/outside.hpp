// The two routes of the view modes that call services outside the server:
// POST "/api/notebook/run" relays one python cell of a stored notebook to
// the notebook runner, POST "/api/chat" records a chat message and the chat
// bridge's reply as pastes replying to the chat paste.
// Each call builds its own client with a deadline and a reply cap; safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <string>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"

namespace quillory::accounts {
class Sessions;
}

namespace quillory::modes {

struct RunCell {
  std::string id;
  std::uint64_t cell = 0;
};
struct ChatSend {
  std::string id;
  std::string message;
};

std::expected<RunCell, std::string> read_run_cell(std::string_view json);
std::expected<ChatSend, std::string> read_chat_send(std::string_view json);

// NOTEBOOK_RUNNER_URL / PI_CHAT_URL, used unchanged.
std::string runner_base();
std::string chat_base();

// The deadlines; tests shorten them.
struct OutsideTimeouts {
  std::chrono::milliseconds runner{30000};
  std::chrono::milliseconds chat{300000};
};
OutsideTimeouts& outside_timeouts();

// No reply of a runner or a bridge is read past this.
inline constexpr std::uint64_t kReplyCap = 16u << 20;

qy::http::Response notebook_run(const qy::http::Request& req, accounts::Sessions& sessions, const RunCell& body);
qy::http::Response chat_send(const qy::http::Request& req, accounts::Sessions& sessions, const ChatSend& body);
// The id of the new (or already stored) paste, or none when recording failed.
std::optional<std::string> post_message(const std::string& spool, const std::string& chat_id,
                                        const std::optional<std::string>& agent, const std::string& text,
                                        const std::string& who);

}  // namespace quillory::modes
