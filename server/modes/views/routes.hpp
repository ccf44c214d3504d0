// The view modes' part of the server: the notebook and chat routes (rows 24,
// 25), the QR forge routes (rows 157-162) and the paste page's view-mode
// hooks.
#pragma once

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/routes.hpp"
#include "server/core/slot_gate.hpp"

namespace quillory::accounts {
class Sessions;
}

namespace quillory::handlers {

qy::http::Response qr_config_get(qy::http::Request& req);
// Needs an identified agent (sessions may be null: then nobody is).
qy::http::Response qr_config_post(qy::http::Request& req, accounts::Sessions* sessions);
// One split per CPU at a time; beyond that 503 "server busy: every QR
// split slot is in use; try again" with "Retry-After: 1".
qy::http::Response qr_split(qy::http::Request& req);
core::SlotGate& qr_split_gate();
qy::http::Response qr_join(qy::http::Request& req);
qy::http::Response qr_telemetry_get(qy::http::Request& req);
qy::http::Response qr_telemetry_post(qy::http::Request& req);

}  // namespace quillory::handlers

namespace quillory::modes {

// Binds rows 24, 25 and 157-162 and installs the paste page's view-mode
// hooks (mode resolution, bar, view, page markers, action items).
void register_routes(core::RouteSink& sink);
void install_page_hooks();

}  // namespace quillory::modes
