// pastebin_compose: a composition text (given, named in a JSON object, the
// body of a tile request, or fetched by paste id from the paste server's raw
// route) posted to the tile service's /api/compose; its JSON report comes
// back with the endpoint and status. At most one GET and one POST a call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "plugins/quilbridge/http_client.hpp"
#include "plugins/quilbridge/paths.hpp"

namespace quilbridge::compose {

struct Request {
  std::string source;
  std::string paste_id;
  std::string base_path;
};

// The argument as a Request, or the argument's refusal.
std::expected<Request, std::string> read_argument(std::string_view args);

std::expected<Json, std::string> compose(const Paths& paths, std::string_view args,
                                         const http::Limits& limits = {});

// ASCII letters, digits and "-._~" kept, a space as %20, every other byte %XX.
std::string encode(std::string_view s);

}  // namespace quilbridge::compose
