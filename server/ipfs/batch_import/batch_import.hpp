// POST "/api/batch-import-ipfs": blocks already in the local block store
// become pastes through the paste creation road, one after another. Nothing
// is fetched from the network. The road is handed in at registration, so
// this unit sits above both the store and the intake layer. Anonymous
// callers get 401 login_required (the account check of ipfs_api).
// Stateless apart from the road given; safe from any thread.
#pragma once

#include <functional>

#include "lib/http/request.hpp"
#include "lib/http/response.hpp"
#include "server/core/routes.hpp"
#include "server/model/records.hpp"

namespace quillory::handlers {

// Stores one paste without an author and answers as the creation road does.
using CreatePaste = std::function<qy::http::Response(const model::Paste&)>;

qy::http::Response batch_import_ipfs(qy::http::Request& req, const CreatePaste& create);

// Binds row 166 with the given road.
void register_batch_import(quillory::core::RouteSink& sink, CreatePaste create);

}  // namespace quillory::handlers
