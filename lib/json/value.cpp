/*
 * Both entry points share one template, so sorted and text-order values go through the same
 * reading steps.
 */
#include "lib/json/value.hpp"

#include "lib/json/reader.hpp"

namespace qy::json {

namespace {
template <class J>
std::expected<J, std::string> parse_as(std::string_view text) {
  Reader r(text);
  J v;
  // finish() runs only after a successful read_value(), so r.error() describes the first step that
  // failed.
  if (!r.read_value(v) || !r.finish()) return std::unexpected(r.error());
  return v;
}
}  // namespace

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
  return parse_as<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, std::string> parse_ordered(std::string_view text) {
  return parse_as<nlohmann::ordered_json>(text);
}

}  // namespace qy::json
