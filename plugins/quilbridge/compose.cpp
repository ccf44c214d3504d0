/*
 * Turns one argument text into a composition and has the tile service compile it. read_argument
 * settles what the caller gave, and compose fetches the paste when there is only an id, posts the
 * text, and wraps the report. Failures along the way return as text, while a report that says the
 * composition is bad is still a normal answer.
 */
#include "plugins/quilbridge/compose.hpp"

#include <fmt/core.h>

#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace quilbridge::compose {

std::string encode(std::string_view s) { return qy::text::percent_encode(s); }

std::expected<Request, std::string> read_argument(std::string_view args) {
  const std::string_view t = qy::text::trim(args);
  if (t.empty())
    return std::unexpected(std::string(
        R"(pastebin_compose needs a composition: pass the text, or JSON {"source": "protocol = \"composition/1\"…"} or {"paste_id": "…"})"));
  Request r;
  auto v = qy::plugin::front_a::parse_json(t);
  // Text that is not JSON is the composition itself. A bare number such as 42 does parse, so it is
  // refused below as neither object nor string.
  if (!v) {
    r.source = std::string(t);
    return r;
  }
  if (v->is_string()) {
    r.source = v->get<std::string>();
    return r;
  }
  if (!v->is_object()) return std::unexpected(std::string("pastebin_compose: JSON must be an object or a string"));
  // A member of another type counts as absent. The pointer refers into v and is valid only while v
  // lives.
  auto str = [&](const char* k) -> const Json* {
    auto it = v->find(k);
    return it != v->end() && it->is_string() ? &*it : nullptr;
  };
  // An empty source gives way to body, so {"source":"","body":"x"} yields "x".
  if (auto s = str("source"); s && !s->get_ref<const std::string&>().empty()) r.source = s->get<std::string>();
  else if (auto b = str("body")) r.source = b->get<std::string>();
  if (auto p = str("paste_id")) r.paste_id = p->get<std::string>();
  if (auto b = str("base_path")) r.base_path = b->get<std::string>();
  if (r.source.empty() && r.paste_id.empty()) {
    if (v->contains("protocol"))
      return std::unexpected(std::string(
          R"(the tile request carries no composition: POST the text to its body, or call `pastebin_compose {"paste_id": "…"}`)"));
    return std::unexpected(std::string("JSON argument has neither `source` nor `paste_id` (and no tile `body`)"));
  }
  return r;
}

std::expected<Json, std::string> compose(const Paths& paths, std::string_view args, const http::Limits& limits) {
  auto req = read_argument(args);
  if (!req) return std::unexpected(req.error());
  // Given text wins over the paste id, which is then only passed on in the query.
  if (req->source.empty()) {
    const std::string url = paths.base + "/raw/" + encode(req->paste_id);
    auto r = http::request("GET", url, std::nullopt, limits);
    if (!r) return std::unexpected(r.error());
    if (r->status < 200 || r->status > 299)
      return std::unexpected(
          fmt::format("GET {} answered {} — no such paste, or no pastebin at {}", url, r->status, paths.base));
    req->source = std::move(r->body);
  }
  const std::string endpoint = fmt::format("{}/api/compose?paste_id={}&base_path={}", paths.compiler,
                                           encode(req->paste_id), encode(req->base_path));
  auto r = http::request("POST", endpoint, http::Body{"text/plain; charset=utf-8", req->source}, limits);
  if (!r) return std::unexpected(r.error());
  // A 422 also carries a JSON report, so it is handed back with its status instead of becoming an
  // error.
  if (r->status == 200 || r->status == 422) {
    auto report = qy::plugin::front_a::parse_json(r->body);
    if (!report)
      return std::unexpected(
          fmt::format("POST {} answered {} with a body that is not JSON ({})", endpoint, r->status, report.error()));
    // Only a boolean true counts; "ok":1 gives false. This is read before the report is moved into
    // the answer.
    const bool ok = report->is_object() && report->contains("ok") && report->at("ok").is_boolean() &&
                    report->at("ok").get<bool>();
    return Json{{"compose", std::move(*report)}, {"endpoint", endpoint}, {"ok", ok}, {"status", r->status}};
  }
  return std::unexpected(fmt::format("POST {} answered {}: {} (is dazu-tessoran running?)", endpoint, r->status,
                                     qy::text::cut_chars(r->body, 300)));
}

}  // namespace quilbridge::compose
