// Paste-card dispatch: the catalogue of card kinds and the one dispatcher
// that turns a kind, a paste and the base path into an HTML fragment.
//
// The detectors and renderers belong to the card plug-in libraries; each of
// them installs its kind's card function at start-up (install_card), before
// requests are served. Kinds guarded by plain markers are checked here before
// the installed function runs. catalog() and card() keep no per-call state
// and may run on any thread once installation is over.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::plugin_fragment {

// The 37 kind tags, in catalogue order.
const std::vector<std::string>& catalog();

// Renders the card of one kind, or nothing when the paste does not ask for
// it. The function runs the kind's own detector (or, for marker kinds, is
// called only after a marker was found) and returns the HTML or nothing.
using CardFn = std::function<std::optional<std::string>(std::string_view id, std::string_view base,
                                                        std::string_view text)>;

// Installs (or replaces) the card function of a catalogue kind. A kind
// outside the catalogue is refused (returns false).
bool install_card(std::string_view kind, CardFn fn);

// The marker texts that guard a kind, in test order; empty for kinds whose
// own detector decides.
const std::vector<std::string>& markers_of(std::string_view kind);

// Whether a card function is installed for the kind: without one, card()
// answers nothing whatever the paste holds.
bool has_card(std::string_view kind);

// Kind matched exactly; nothing for an unknown kind, a kind without an
// installed function, a rejecting detector or an answer of white space only.
std::optional<std::string> card(std::string_view kind, std::string_view id, std::string_view base,
                                std::string_view text);

}  // namespace quillory::plugin_fragment
