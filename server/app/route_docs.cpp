// What the OpenAPI document says of the rows beyond method and pattern: the
// query fields each handler reads, and the rows whose handler refuses a
// caller that is no agent. A row missing here is still documented (see
// server/core/openapi.hpp); add its line when its handler reads a query
// field or wants an agent.
#include "server/app/app.hpp"

namespace quillory::app {

namespace {

using core::Caller;
using core::RouteDoc;
constexpr Caller kAgent = Caller::agent;

constexpr RouteDoc kDocs[] = {
    {1, "The home page", "reply_to"},
    {5, "", "tag q workflow"},
    {6, "", "", kAgent},
    {7, "", "", kAgent},
    {11, "", "tag q workflow"},
    {12, "", "", kAgent},
    {13, "", "", kAgent},
    {14, "", "", kAgent},
    {15, "", "", kAgent},
    {16, "", "", kAgent},
    {18, "", "tag q workflow"},
    {19, "", "", kAgent},
    {20, "", "", kAgent},
    {22, "", "", kAgent},
    {23, "", "", kAgent},
    {24, "", "", kAgent},
    {25, "", "", kAgent},
    {31, "", "", kAgent},
    {32, "", "", kAgent},
    {33, "", "", kAgent},
    {34, "", "", kAgent},
    {35, "", "", kAgent},
    {39, "", "page"},
    {40, "", "msg err"},
    {42, "", "msg err"},
    {46, "Create an account; answers its agent token"},
    {47, "Log in; answers the session cookie"},
    {49, "", "", kAgent},
    {50, "", "", kAgent},
    {51, "", "", kAgent},
    {57, "", "max_bytes"},
    {58, "", "page"},
    {59, "", "page"},
    {62, "", "", kAgent},
    {67, "", "", kAgent},
    {68, "", "kind state repo"},
    {69, "", "kind state repo limit"},
    {72, "", "", kAgent},
    {76, "", "q limit"},
    {77, "", "q limit"},
    {78, "", "q project limit"},
    {79, "", "q project limit"},
    {80, "", "q project limit"},
    {81, "", "path"},
    {82, "", "cid"},
    {89, "", "manifest"},
    {110, "", "", kAgent},
    {115, "", "", kAgent},
    {118, "", "", kAgent},
    {119, "", "", kAgent},
    {122, "", "", kAgent},
    {123, "", "text"},
    {124, "", "text"},
    {128, "", "", kAgent},
    {131, "", "", kAgent},
    {132, "Search pastes, documents, chats and repositories", "q limit mode scope sources dirs"},
    {134, "", "q source sources limit per_source pages sparql plan_only"},
    {138, "", "", kAgent},
    {139, "", "", kAgent},
    {140, "", "path raw"},
    {142, "", "", kAgent},
    {144, "", "limit"},
    {145, "", "", kAgent},
    {152, "The JSON-RPC tool server"},
    {158, "", "", kAgent},
    {165, "", "", kAgent},
    {168, "", "path"},
    {169, "", "raw"},
    {170, "", "q limit content mode"},
    {172, "", "", kAgent},
    {184, "", "", kAgent},
    {193, "", "", kAgent},
};

}  // namespace

std::span<const core::RouteDoc> route_docs() { return kDocs; }

}  // namespace quillory::app
