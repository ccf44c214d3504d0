// The HTTP front: one catch-all handler for every method and path. It reads
// the body (2 MiB at most), cuts the path into segments and routes by the
// GET and POST tables; POST routes and form actions pass the cross-site
// check first. GET "/" is the dashboard page; "/api/task/{name}/watch" the
// pane stream.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovemark/entry.hpp"
#include "drovemark/text_forms.hpp"
#include "lib/http/router.hpp"

namespace drovemark {

using Segments = std::vector<std::string>;

// The non-empty pieces of the path between "/" characters.
Segments path_segments(std::string_view path);
// The task name of "/api/task/{name}" and its "/watch": percent-decoded,
// since the runner page encodes names.
std::string task_segment_name(std::string_view segment);
// Everything after the first "?" of the target; none without a "?".
std::optional<std::string> target_query(std::string_view target);

// 405 with "Allow" for a known path asked with a method it lacks; else 404.
qy::http::Response method_not_allowed_or_404(std::string_view joined, std::string_view method);

// The request after the body was read: routing and the handlers.
qy::http::Response handle_request(const App& app, const qy::http::Request& req, const Segments& segments,
                                  const std::optional<std::string>& query, std::string_view body);

// Runs a handler job; an exception becomes the 500 page and one line
// "drovemark: handler panicked: {what}" on stderr.
qy::http::Response run_job(const std::function<qy::http::Response()>& job);

// The whole request: body, segments, routing.
qy::http::Response dispatch(const App& app, qy::http::Request& req);

// The application: the catch-all on the outbound-wait pool, no
// cross-origin layer.
qy::http::App make_http_app(std::shared_ptr<const App> app);

// The schedule limit from the raw "limit" value: 1 to 200, 25 when absent
// or unreadable.
unsigned schedule_limit(const std::optional<std::string>& raw);
// The text after the first "Next task:" of the first line that holds one.
std::string next_task(std::string_view output);

}  // namespace drovemark
