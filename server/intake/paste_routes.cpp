#include "server/intake/paste_routes.hpp"

#include <memory>

#include <fmt/core.h>

#include "lib/http/body.hpp"
#include "lib/text/text.hpp"
#include "server/core/routes.hpp"
#include "server/intake/bug_report.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/upload.hpp"
#include "server/model/bodies.hpp"
#include "server/model/records.hpp"
#include "server/model/spool.hpp"

namespace quillory::handlers {

namespace {

qy::http::Response post_as_agent(const qy::http::Request& req, accounts::Sessions& sessions,
                                 const model::Paste& paste) {
  auto agent = current_agent(req, sessions);
  if (!agent) return login_required();
  return create_paste_as(paste, spool_dir(), agent);
}

}  // namespace

qy::http::Response create_paste(qy::http::Request& req, accounts::Sessions& sessions) {
  auto paste = qy::http::json_body<model::Paste>(req, model::read_paste_json);
  if (!paste) return std::move(paste.error());
  return post_as_agent(req, sessions, *paste);
}

qy::http::Response create_paste_form(qy::http::Request& req, accounts::Sessions& sessions) {
  auto pairs = qy::http::form_pairs(req);
  if (!pairs) return std::move(pairs.error());
  // Percent-decoding can give any bytes; form text is read as UTF-8 with
  // replacement characters, so a paste never holds invalid UTF-8.
  for (auto& [name, value] : *pairs) {
    if (!qy::text::is_valid_utf8(name)) name = qy::text::utf8_lossy(name);
    if (!qy::text::is_valid_utf8(value)) value = qy::text::utf8_lossy(value);
  }
  auto paste = model::read_paste_form(*pairs);
  if (!paste) return qy::http::refusal::form_deserialize(paste.error());
  return post_as_agent(req, sessions, *paste);
}

qy::http::Response create_paste_multipart(qy::http::Request& req, accounts::Sessions& sessions) {
  return create_paste_multipart(req, sessions, qy::http::MultipartLimits{});
}

qy::http::Response create_paste_multipart(qy::http::Request& req, accounts::Sessions& sessions,
                                          const qy::http::MultipartLimits& limits) {
  model::Paste paste;
  std::string name;
  std::string buffer;
  bool field_over = false;
  qy::http::MultipartCallbacks cb;
  cb.on_part = [&](const qy::http::PartHead& head) {
    name = head.name;
    buffer.clear();
    return true;
  };
  cb.on_data = [&](std::string_view piece) {
    if (buffer.size() + piece.size() > limits.field_limit) {
      field_over = true;
      return false;
    }
    buffer.append(piece);
    return true;
  };
  cb.on_end = [&] {
    std::optional<std::string>* slot = name == "content"       ? &paste.content
                                       : name == "title"       ? &paste.title
                                       : name == "description" ? &paste.description
                                       : name == "reply_to"    ? &paste.reply_to
                                                               : nullptr;
    if (slot) *slot = qy::text::utf8_lossy(buffer);
    buffer.clear();
    return true;
  };
  // Our own field check answers first, naming the field.
  qy::http::MultipartLimits wire = limits;
  if (wire.field_limit < UINT64_MAX) wire.field_limit += 1;
  auto parsed = qy::http::parse_multipart(req, cb, wire);
  if (field_over || (!parsed && parsed.error().kind == qy::http::MultipartError::field_too_large)) {
    return qy::http::Response::json(
        413, nlohmann::json({{"error", fmt::format("field '{}' exceeds {} bytes", name, limits.field_limit)}})
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (!parsed) return parsed.error().response();
  if (!paste.content || paste.content->empty()) return qy::http::Response::json(400, R"({"error":"no content"})");
  return post_as_agent(req, sessions, paste);
}

void register_paste_routes(core::RouteSink& sink) {
  std::shared_ptr<accounts::Sessions> sessions = sink.state().sessions;
  if (!sessions) sessions = std::make_shared<accounts::Sessions>();
  sink.add(49, "POST", "/paste", [sessions](qy::http::Request& req) { return create_paste(req, *sessions); });
  sink.add(50, "POST", "/paste-form",
           [sessions](qy::http::Request& req) { return create_paste_form(req, *sessions); });
  sink.add(51, "POST", "/paste-multipart",
           [sessions](qy::http::Request& req) { return create_paste_multipart(req, *sessions); });
  sink.add(56, "POST", "/upgrade", [](qy::http::Request&) { return upgrade(spool_dir()); });
  // Writes need an identified agent, checked before any body byte is read.
  sink.add(62, "POST", "/upload", [sessions](qy::http::Request& req) {
    if (!current_agent(req, *sessions)) return login_required();
    auto body = qy::http::raw_body(req);
    if (!body) return std::move(body.error());
    return upload_handler::upload_file(req, *body);
  });
  sink.add(165, "POST", "/api/report-bug", [sessions](qy::http::Request& req) {
    if (!current_agent(req, *sessions)) return login_required();
    auto body = qy::http::json_body<model::ReportBug>(req, model::read_report_bug);
    if (!body) return std::move(body.error());
    return report_bug(*body);
  });
}

}  // namespace quillory::handlers
