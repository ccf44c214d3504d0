// A handler's call of its own program's routes, run in-process on the
// calling thread: no connection, no second thread, and the work it does
// takes the shares every request takes (the caller's client is the one
// whose departure stops it).
#pragma once

#include <cstddef>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "lib/http/router.hpp"

namespace qy::http {

struct OwnAnswer {
  // The answer with its body whole in `body` (a file range read, a
  // producer run): neither `file` nor `producer` is set.
  Response response;
  // More than the `keep` bytes asked for were there.
  bool cut = false;
};

// What the server does with a request after its head: the early refusals,
// the route's body limit (on the declared length), then the chain. A
// throwing handler answers 500, a full pool 503, as the server would. At
// most `keep` bytes of the body are kept; a producer is stopped there.
OwnAnswer call_own_route(const App& app, Request& req, std::size_t keep);

}  // namespace qy::http
