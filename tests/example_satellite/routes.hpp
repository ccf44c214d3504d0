// The example satellite's routes, built on the satellite profile of
// lib/http: 405 with "Allow", HEAD on GET routes, a catch-all, no
// cross-origin layer, the satellite refusal family, and the cross-site
// refusal on every route that changes something or starts a child.
//
//   GET  /health   "ok"
//   GET  /notes    the notes so far, one per line
//   POST /notes    a UTF-8 text body becomes a note: 201 "noted {n}"
//   GET  /search   the decoded query, "{name}={value}" per line in name order
//   POST /run      {"job": name, "input": text}: runs the configured tool
//                  (job.hpp) and answers its outcome; 504 past the deadline
//   anything else  404 "nothing at {path}"
//
// The App is safe to serve from any number of threads.
#pragma once

#include "lib/http/router.hpp"
#include "tests/example_satellite/settings.hpp"

namespace qy::example {

qy::http::App make_app(const Settings& settings);

}  // namespace qy::example
