// halloon's methods: the DNS-SD records the port registry table declares,
// what the link answers for a type, and whether the declared records
// answer. The handle holds only the table path; every call rereads it, and
// every browse runs (and joins) its own responder.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "plugins/common/front_a.hpp"

namespace halloon {

using Json = qy::plugin::front_a::Json;

inline constexpr const char* kName = "mdns";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kDescription =
    "mdns \xe2\x80\x94 the DNS-SD records harbord's registry declares: read them, browse the link, or check they answer";
inline constexpr const char* kDefaultTable = "/etc/harbord/ports.json";

struct Config {
  std::string table;
};

std::expected<std::unique_ptr<Config>, std::string> read_config(std::string_view text);
std::expected<Json, std::string> run(const Config& c, std::string_view method, std::string_view args);
// SECONDS: "+" and digits, within 64 bits, not 0.
std::expected<std::uint64_t, std::string> read_seconds(std::string_view word);

}  // namespace halloon
