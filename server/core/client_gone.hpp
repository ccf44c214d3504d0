// The answer of a reading route that stopped its work because its client
// left (Request::peer_gone): nobody reads it, and the connection closes.
// Safe from any thread.
#pragma once

#include "lib/http/response.hpp"

namespace quillory::core {

inline qy::http::Response client_gone() {
  qy::http::Response r = qy::http::Response::empty(503);
  r.close = true;
  return r;
}

}  // namespace quillory::core
