// The service's one HTML page (index, pipeline and approval views) and the
// escapers it shares with the approval card.
#pragma once

#include <string>
#include <string_view>

#include "lumbrel/engine.hpp"
#include "lumbrel/front.hpp"

namespace lumbrel {

// "&", "<", ">" only: for element content.
std::string esc_text(std::string_view s);
// esc_text, then both quotes: for attribute values.
std::string esc_attr(std::string_view s);

// The page for this request; never fails.
std::string page(const App& app, const Incoming& in);

}  // namespace lumbrel
