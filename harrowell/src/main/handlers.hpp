// The handlers of the route table, one file each in src/main.
#pragma once

#include "harrowell/src/main/routes.hpp"

namespace harrowell {

// GET "/health": the warming or the up document; never starts a scan.
qy::http::Response health(const AppPtr& app, const Input& in);
nlohmann::json health_document(const App& app);

}  // namespace harrowell
