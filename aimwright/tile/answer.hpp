// libaimwright.so's fixed answer, the tile of the planner service aimwright:
// {"html": the markup, "title": the title}, compact.
#pragma once

namespace {

constexpr char kAnswer[] =
    "{\"html\":\"<div class=\\\"goap-planner-tile\\\">\\n        <h2>GOAP Planner Tile View</h2>\\n        <p><strong>Status:</strong> querying tarquel-planner</p>\\n        <div id=\\\"goap-state\\\">loading…</div>\\n        <div id=\\\"goap-plan\\\">loading…</div>\\n        <div id=\\\"aimwright-tasks\\\">loading…</div>\\n        <div id=\\\"goap-agents\\\">loading…</div>\\n    </div>\",\"title\":\"GOAP Planner Tile View\"}";

}  // namespace
