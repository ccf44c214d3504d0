/*
 * Turns the facts of one repository into short page texts and into JSON and back. to_json and
 * from_json must agree on member names, because Store writes its cache with the one and reads it
 * with the other. The methods keep no state beyond the Gh value itself.
 */
#include "harrowell/src/github/gh.hpp"

#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "harrowell/src/meta/meta.hpp"
#include "harrowell/src/similar/human.hpp"

namespace harrowell::github {

// The unit is chosen before rounding, so 999999 is still in the thousands and prints as "1000.0k";
// 15300 prints as "15.3k".
std::string Gh::stars_human() const {
  if (stars < 1000) return std::to_string(stars);
  if (stars < 1000000) return fmt::format("{:.1f}k", static_cast<double>(stars) / 1000.0);
  return fmt::format("{:.1f}M", static_cast<double>(stars) / 1000000.0);
}

std::string Gh::summary() const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return summary(now < 0 ? 0 : now);
}

// Collects the parts that apply and joins them at the end, so an absent language or date leaves no
// stray separator. A size of 0 is left out, as it also stands for an unreported one.
std::string Gh::summary(std::int64_t now_seconds) const {
  std::vector<std::string> parts;
  parts.push_back("\u2B50 " + std::to_string(stars));
  parts.push_back("\u2442 " + std::to_string(forks));
  if (language) parts.push_back(*language);
  if (size_kb != 0) {
    // Saturating: a reported size near 2^64 KiB must not wrap to a small one.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // kMax / 1024 is 2^54 - 1, the largest size whose product with 1024 still fits in 64 bits.
    std::uint64_t bytes = size_kb > kMax / 1024 ? kMax : size_kb * 1024;
    parts.push_back(similar::human(bytes) + " on GitHub");
  }
  if (!pushed.empty()) {
    // When meta::ago gives no age, the stored date text is shown unchanged.
    auto age = meta::ago(pushed, now_seconds);
    parts.push_back("pushed " + (age ? *age : pushed));
  }
  if (archived) parts.emplace_back("archived");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " \u00B7 ";
    out += parts[i];
  }
  return out;
}

nlohmann::json Gh::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["archived"] = archived;
  // An absent text is written as null, which text_member reads back as absent.
  j["description"] = description ? nlohmann::json(*description) : nlohmann::json(nullptr);
  j["fetched"] = fetched;
  j["forks"] = forks;
  j["language"] = language ? nlohmann::json(*language) : nlohmann::json(nullptr);
  j["pushed"] = pushed;
  j["size_kb"] = size_kb;
  j["stars"] = stars;
  return j;
}

namespace {

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> text_member(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The star count is the one member an entry cannot do without; the Store constructor skips entries
// that fail here.
std::optional<Gh> Gh::from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto stars = unsigned_member(j, "stars");
  if (!stars) return std::nullopt;
  Gh g;
  g.stars = *stars;
  g.forks = unsigned_member(j, "forks").value_or(0);
  g.pushed = text_member(j, "pushed").value_or("");
  if (auto it = j.find("archived"); it != j.end() && it->is_boolean()) g.archived = it->get<bool>();
  g.language = text_member(j, "language");
  g.size_kb = unsigned_member(j, "size_kb").value_or(0);
  g.description = text_member(j, "description");
  g.fetched = unsigned_member(j, "fetched").value_or(0);
  return g;
}

}  // namespace harrowell::github
