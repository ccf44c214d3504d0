#include "server/intake/paste_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/core.h>

#include "lib/fs/fs.hpp"
#include "lib/http/body.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "server/core/paste_work.hpp"
#include "server/core/routes.hpp"
#include "server/intake/bug_report.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/identity.hpp"
#include "server/intake/sessions.hpp"
#include "server/intake/spool_temp.hpp"
#include "server/intake/upload.hpp"
#include "server/model/bodies.hpp"
#include "server/model/persist.hpp"
#include "server/model/records.hpp"
#include "server/model/spool.hpp"

namespace quillory::handlers {

namespace {

qy::http::Response post_as_agent(const qy::http::Request& req, accounts::Sessions& sessions,
                                 model::Paste&& paste) {
  auto agent = current_agent(req, sessions);
  if (!agent) return sends_credentials(req) ? credentials_not_current() : login_required();
  return create_paste_as(std::move(paste), spool_dir(), agent);
}

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::handlers"};
  return log;
}

}  // namespace

namespace {

// A paste without content (absent, null or empty) is refused alike on every
// road in: there is nothing to keep.
std::optional<qy::http::Response> refuse_no_content(const model::Paste& paste) {
  if (paste.content && !paste.content->empty()) return std::nullopt;
  return qy::http::Response::json(400, R"({"error":"no content"})");
}

}  // namespace

qy::http::Response create_paste(qy::http::Request& req, accounts::Sessions& sessions) {
  auto paste = qy::http::json_body<model::Paste>(req, model::read_paste_json);
  if (!paste) return std::move(paste.error());
  if (auto refused = refuse_no_content(*paste)) return std::move(*refused);
  return post_as_agent(req, sessions, std::move(*paste));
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
  if (auto refused = refuse_no_content(*paste)) return std::move(*refused);
  return post_as_agent(req, sessions, std::move(*paste));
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
  // The content goes to disk; the short fields stay in memory.
  // Written to an unnamed spool file as it arrives: parsing holds a piece at
  // a time; read back once, into a string of its exact size.
  SpoolTempFile content;
  bool content_open = false, in_content = false, content_seen = false, disk_failed = false;
  auto field_size = [&]() -> std::uint64_t { return in_content ? content.size() : buffer.size(); };
  qy::http::MultipartCallbacks cb;
  cb.on_part = [&](const qy::http::PartHead& head) {
    name = head.name;
    buffer.clear();
    in_content = name == "content";
    if (in_content) {
      if (!content_open) content_open = content.open(spool_dir());
      if (!content_open || !content.restart()) {
        disk_failed = true;
        return false;
      }
    }
    return true;
  };
  cb.on_data = [&](std::string_view piece) {
    if (field_size() + piece.size() > limits.field_limit) {
      field_over = true;
      return false;
    }
    if (!in_content) {
      buffer.append(piece);
      return true;
    }
    if (!content.append(piece)) {
      disk_failed = true;
      return false;
    }
    return true;
  };
  cb.on_end = [&] {
    if (in_content) {
      content_seen = true;
      return true;
    }
    std::optional<std::string>* slot = name == "title"         ? &paste.title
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
  if (disk_failed) {
    logger().error("[create_paste_multipart] cannot keep the content field in {}: {}", spool_dir(),
                   qy::text::last_os_error());
    return persist_failed();
  }
  if (!parsed) return parsed.error().response();
  // The content read back, its checked copy and what making the paste
  // holds of it: a share of the work budget until the paste is made.
  std::optional<core::WorkBudget::Share> held;
  if (content_seen) {
    auto share = core::take_paste_work(req, 3 * content.size());
    if (!share) return std::move(share.error());
    held = std::move(*share);
    auto text = content.read_back();
    if (!text) {
      logger().error("[create_paste_multipart] cannot read the content field back: {}", qy::text::last_os_error());
      return persist_failed();
    }
    // Valid text (the usual case) is kept as it is, without a copy.
    if (!qy::text::is_valid_utf8(*text)) *text = qy::text::utf8_lossy(*text);
    paste.content = std::move(*text);
  }
  if (auto refused = refuse_no_content(paste)) return std::move(*refused);
  return post_as_agent(req, sessions, std::move(paste));
}

void register_paste_routes(core::RouteSink& sink) {
  std::shared_ptr<accounts::Sessions> sessions = sink.state().sessions;
  if (!sessions) sessions = std::make_shared<accounts::Sessions>();
  // Posting needs an identified agent: anyone else is answered before the
  // body is read, whatever its size or type.
  constexpr qy::http::RouteOptions kForAgents{.unidentified = login_required};
  constexpr qy::http::RouteOptions kJsonForAgents{.unidentified = login_required, .body = qy::http::BodyKind::json};
  constexpr qy::http::RouteOptions kFormForAgents{.unidentified = login_required, .body = qy::http::BodyKind::form};
  sink.add(49, "POST", "/paste", [sessions](qy::http::Request& req) { return create_paste(req, *sessions); },
           kJsonForAgents);
  sink.add(50, "POST", "/paste-form",
           [sessions](qy::http::Request& req) { return create_paste_form(req, *sessions); }, kFormForAgents);
  sink.add(51, "POST", "/paste-multipart",
           [sessions](qy::http::Request& req) { return create_paste_multipart(req, *sessions); }, kForAgents);
  sink.add(56, "POST", "/upgrade",
           [](qy::http::Request& req) { return upgrade(spool_dir(), [&req] { return req.peer_gone(); }); });
  // Writes need an identified agent, checked before any body byte is read.
  sink.add(62, "POST", "/upload", [sessions](qy::http::Request& req) {
    if (!current_agent(req, *sessions)) return login_required();
    return upload_handler::upload_streamed(req);
  }, kForAgents);
  sink.add(165, "POST", "/api/report-bug", [sessions](qy::http::Request& req) {
    if (!current_agent(req, *sessions)) return login_required();
    auto body = qy::http::json_body<model::ReportBug>(req, model::read_report_bug);
    if (!body) return std::move(body.error());
    return report_bug(*body);
  }, kJsonForAgents);
}

}  // namespace quillory::handlers
