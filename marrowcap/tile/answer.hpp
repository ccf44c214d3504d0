// libmarrowcap.so's fixed answer, the tile of the proof service marrowcap:
// {"html": the markup, "title": the title}, compact.
#pragma once

namespace {

constexpr char kAnswer[] =
    "{\"html\":\"<div class=\\\"marrowcap\\\">\\n        <h2>Lirrow — Zantor Launch Dialog Proof</h2>\\n        <p><strong>Status:</strong> querying Zantor dashboard</p>\\n        <div id=\\\"lirrow-state\\\">loading…</div>\\n        <div id=\\\"lirrow-proofs\\\">loading…</div>\\n    </div>\",\"title\":\"Lirrow — Zantor Launch Dialog Proof\"}";

}  // namespace
