// The card whose buttons call an outside tile service straight from the
// browser (the proof service for lirrow, the planner service for goap):
// the first press probes "{base}/{path}/api/health" and falls back to the
// service's loopback port; the base found is kept per page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillory::cards {

struct ServiceButton {
  std::string_view label, endpoint, background, colour;
};

struct ServiceCard {
  std::string_view css_class;   // "marrowcap"
  std::string_view prefix;      // "lirrow": lirrow-btn, lirrow-out-, lirrowTile, lirrowBases, /lirrow
  std::string_view function;    // "lirrowTile"
  std::string_view cache;       // "lirrowBases"
  std::string_view accent, heading, title, subtitle;
  std::string_view loopback;    // "http://127.0.0.1:8843"
  std::string_view api_name;    // "Lirrow"
  std::string_view port, service;
  std::vector<ServiceButton> buttons;
};

std::string render_service_card(const ServiceCard& card, std::string_view id, std::string_view base);

}  // namespace quillory::cards
