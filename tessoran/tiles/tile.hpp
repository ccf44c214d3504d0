// The interface every tile kind fills: eleven slots, in slot order. A kind
// is an empty, stateless object; every slot works from its arguments alone,
// does no I/O and may be called from any number of threads at once.
// "No fragment" and "no answer" are empty optionals, distinct from an empty
// text and from a JSON null.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessoran::tiles {

// What render, action_answer and detect_answer are given. base_path is the
// URL prefix the browser reaches the service under (empty when direct);
// text is empty when the caller did not fetch the paste.
struct TileInput {
  std::string paste_id;
  std::string base_path;
  std::string text;
};

// An action the kind knows but will not perform, and why.
struct Refusal {
  std::string_view action;
  std::string_view reason;
};

// JSON answers: objects serialise with sorted keys.
using Json = nlohmann::json;

inline constexpr std::string_view kVersion = "0.8.0";

class Tile {
 public:
  virtual ~Tile() = default;

  virtual std::string_view name() const = 0;                                        // 1
  virtual std::string_view version() const = 0;                                     // 2
  virtual std::string_view description() const = 0;                                // 3
  virtual bool detect(std::string_view text) const = 0;                             // 4
  virtual std::optional<std::string> render(const TileInput& input) const = 0;      // 5
  virtual std::span<const Refusal> refusals() const { return {}; }                  // 6
  virtual std::optional<std::string_view> plugin_error() const { return {}; }       // 7
  virtual std::optional<Json> action_answer(std::string_view action,
                                            const TileInput& input) const = 0;      // 8
  virtual bool actions_read_paste() const { return false; }                        // 9
  virtual std::string_view detect_key() const = 0;                                  // 10
  virtual std::optional<Json> detect_answer(const TileInput& input) const = 0;      // 11
};

// The declaration row a kind's file leads with.
struct Identity {
  std::string_view name;
  std::string_view description;
  std::string_view detect_key;
  std::span<const Refusal> refusals;
};

// {"<detect key>": "true"|"false"} plus "tile_html" when detected and the
// kind renders a fragment: the answer shape every kind's detection shares.
Json detect_shape(const Tile& kind, bool detected, const TileInput& input);

// {"output": reason, "status": "error"} for the refusal whose action equals
// `action` byte for byte; no answer otherwise.
std::optional<Json> refusal_shape(std::span<const Refusal> refusals, std::string_view action);

// A kind served from its declaration row: the identity slots from the row,
// detect_answer in the common shape over detect and render, action_answer
// as the refusal shape over the row's refusals.
class Kind : public Tile {
 public:
  explicit constexpr Kind(const Identity& id) : id_(id) {}

  std::string_view name() const override { return id_.name; }
  std::string_view version() const override { return kVersion; }
  std::string_view description() const override { return id_.description; }
  std::span<const Refusal> refusals() const override { return id_.refusals; }
  std::string_view detect_key() const override { return id_.detect_key; }
  std::optional<Json> action_answer(std::string_view action, const TileInput&) const override {
    return refusal_shape(id_.refusals, action);
  }
  std::optional<Json> detect_answer(const TileInput& input) const override {
    return detect_shape(*this, detect(input.text), input);
  }

 private:
  const Identity& id_;
};

}  // namespace tessoran::tiles
