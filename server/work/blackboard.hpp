// The blackboard page, GET /blackboard/{wing}/{room}/{board} (row 103): a
// board of agent tasks addressed by wing, room and board. This server keeps
// no boards, so every address shows the one built-in demonstration board;
// the path is matched but not read, and nothing is loaded. Pure; safe from
// any thread.
#pragma once

#include <string>
#include <vector>

#include "server/core/routes.hpp"

namespace quillory::blackboards {

struct Task {
  std::string id, title, status, priority, wing, room, created, updated;
};

struct Blackboard {
  std::string wing, room, board;
  std::string content;
  std::vector<Task> tasks;
};

// Built fresh on each call.
Blackboard get_demo_blackboard();

// The page of a board. Its values are inserted as they are: the only board
// shown is the built-in one, whose texts hold no markup.
std::string render_page(const Blackboard& board);

void register_blackboard_route(core::RouteSink& sink);

}  // namespace quillory::blackboards
