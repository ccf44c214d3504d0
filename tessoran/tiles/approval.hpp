// Kind 1, approval: a paste that asks a human for a decision becomes a card
// whose Approve/Deny form and State link go to the pipeline UI, where runs
// consult the decision. The only kind that reads the paste for every action
// and answers every action as detection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/text/escape.hpp"
#include "tessoran/tiles/tile.hpp"

namespace tessoran::tiles::approval {

struct ApprovalRequest {
  std::string id;        // the paste's id value, only [A-Za-z0-9._-] kept; never empty
  std::string pipeline;  // empty when the paste names none
  std::string question;  // "approve this request?" when the paste has none
};

inline std::string html_escape(std::string_view s) { return qy::text::html_escape(s, qy::text::Apostrophe::hex); }

// The text holds the marker "[[approval]]".
bool is_approval(std::string_view text);
// The value of the first line assigning a non-empty value to key
// ("key: v", "key = v", "- key: v"; quotes and trailing commas dropped).
std::optional<std::string> field(std::string_view text, std::string_view key);
// ASCII letters, digits, "-", "." and "_" kept, everything else dropped.
std::string safe_id(std::string_view text);
std::optional<ApprovalRequest> parse(std::string_view text);
std::string render_tile_html(std::string_view paste_id, std::string_view base_path, const ApprovalRequest& request);

extern const Identity kIdentity;

class ApprovalTile final : public Kind {
 public:
  ApprovalTile() : Kind(kIdentity) {}
  bool detect(std::string_view text) const override { return parse(text).has_value(); }
  std::optional<std::string> render(const TileInput& input) const override;
  std::optional<Json> action_answer(std::string_view, const TileInput& input) const override {
    return detect_answer(input);
  }
  bool actions_read_paste() const override { return true; }
  std::optional<Json> detect_answer(const TileInput& input) const override;
};

}  // namespace tessoran::tiles::approval
