// What the OpenAPI document says of the rows beyond method and pattern: the
// query fields each handler reads (with their kinds, and which it refuses to
// go without), who may call, the bodies it reads, and the client errors it
// answers besides those of who may call (a name in the path that names
// nothing, a body or query that does not read, pacing), and what it answers
// when that is not 200 (a form's redirect). The tool server's rows are
// written by its subsystem (mcp_server::openapi_paths). A row missing here is still
// documented, as open to anyone (see server/core/openapi.hpp); add its line
// when its handler reads a query field, checks its caller, reads a body or
// refuses.
#include "server/app/app.hpp"

namespace quillory::app {

namespace {

using core::Caller;
using core::RouteDoc;
constexpr Caller kAgent = Caller::agent;
constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipart = "multipart/form-data";
constexpr std::string_view kBytes = "application/octet-stream";
// Passed on as sent.
constexpr std::string_view kAnyType = "*/*";
// A download's root, read from whatever body comes: a JSON object, a form
// or the bare CID (the page's form first, for its route).
constexpr std::string_view kDownloadBodies = "DownloadRequest DownloadRequest DownloadCid";
constexpr std::string_view kDownloadTypes = "application/json application/x-www-form-urlencoded text/plain";
constexpr std::string_view kDownloadFormTypes = "application/x-www-form-urlencoded application/json text/plain";

constexpr RouteDoc kDocs[] = {
    {1, "The home page", "reply_to"},
    {.number = 2, .refusals = "400"},
    {5, "", "tag q workflow"},
    {.number = 6, .caller = kAgent, .request = "PackageTag", .refusals = "400 415 502"},
    {.number = 7, .caller = kAgent, .request = "PackageRoute", .refusals = "400 415 502"},
    {.number = 8, .refusals = "404"},
    {.number = 9, .refusals = "404"},
    {.number = 10, .refusals = "400"},
    {11, "", "tag q workflow"},
    {.number = 12, .caller = kAgent, .request = "RoomCreate", .refusals = "400 415"},
    {.number = 13, .caller = kAgent, .request = "RoomJoin", .refusals = "400 415"},
    {.number = 14, .caller = kAgent, .refusals = "400"},
    {.number = 15, .caller = kAgent, .request = "RoomTags", .refusals = "400 415"},
    {.number = 16, .caller = kAgent, .refusals = "400 502"},
    {.number = 17, .request = "PrivacyScan", .refusals = "400 415"},
    {18, "", "tag q workflow"},
    {.number = 19, .caller = kAgent, .request = "RoomPublish", .refusals = "400 404 415 502"},
    {.number = 20, .caller = kAgent, .request = "MicrositePublish", .refusals = "400 404 415 502"},
    {.number = 21, .refusals = "400"},
    {.number = 22, .caller = kAgent, .request = "PackagePublish", .refusals = "400 415 502"},
    {23, "", "", kAgent},
    {.number = 24, .caller = kAgent, .request = "NotebookCell", .refusals = "400 415 502"},
    {.number = 25, .caller = kAgent, .request = "ChatMessage", .refusals = "400 415 502"},
    {.number = 31, .caller = kAgent, .request = "DeskTag", .refusals = "400 415"},
    {32, "", "", kAgent},
    {.number = 33, .caller = kAgent, .request = "DeskEnrich", .refusals = "400 415 502"},
    {.number = 34, .caller = kAgent, .request = "DeskRecord", .refusals = "400 415"},
    {.number = 35, .caller = kAgent, .request = "DeskRecord", .refusals = "400 415"},
    {39, "", "page:integer limit:integer<=50"},
    {40, "", "msg err"},
    {.number = 41,
     .summary = "Create an account from the account page's form; redirects to the login page",
     .request = "Credentials",
     .request_type = kForm,
     .refusals = "400 415 429",
     .answers = "303"},
    {42, "", "msg err"},
    {.number = 43,
     .summary = "Log in from the login page's form; sets the session cookie and redirects home (or back to the "
                "login page with the reason)",
     .request = "Credentials",
     .request_type = kForm,
     .refusals = "400 415 429",
     .answers = "303"},
    {.number = 44, .summary = "Log out: the session ends and the cookie is cleared; redirects home", .answers = "303"},
    {.number = 46,
     .summary = "Create an account; answers its agent token",
     .request = "Credentials",
     .answer = "AccountCreated",
     .refusals = "400 415 429"},
    {.number = 47,
     .summary = "Log in by name and password; answers a new agent token (the previous one stops working)",
     .request = "Credentials",
     .answer = "AgentLogin",
     .refusals = "400 401 415 429"},
    {.number = 49, .caller = kAgent, .refusals = "400 413 415"},
    {.number = 50, .caller = kAgent, .request = "PasteFields", .request_type = kForm, .refusals = "400 413 415"},
    {.number = 51, .caller = kAgent, .request = "PasteFields", .request_type = kMultipart, .refusals = "400 413 415"},
    {.number = 52, .refusals = "404"},
    {.number = 53, .refusals = "404"},
    {.number = 56, .caller = Caller::tile, .refusals = "409"},
    {.number = 57, .query = "max_bytes:integer<=50000000", .refusals = "404"},
    {.number = 58, .query = "page:integer limit:integer<=50", .refusals = "404"},
    {59, "", "page:integer limit:integer<=50"},
    {.number = 61, .request = "AnyJson", .refusals = "400 415 501"},
    {.number = 62,
     .caller = kAgent,
     .request = "UploadForm Bytes",
     .request_type = "multipart/form-data application/octet-stream",
     .refusals = "400 413"},
    {.number = 63, .refusals = "404"},
    {.number = 66, .refusals = "404"},
    {.number = 67, .caller = kAgent, .request = "CidList", .refusals = "400 415"},
    {68, "", "kind state repo"},
    {69, "", "kind state repo limit:integer"},
    {.number = 70, .caller = Caller::tile},
    {.number = 71, .refusals = "404"},
    {.number = 72, .caller = kAgent, .request = "PriorityDecision", .refusals = "400 415"},
    {.number = 73, .refusals = "404"},
    {.number = 75, .refusals = "404"},
    {76, "", "q limit:integer"},
    {77, "", "q limit:integer"},
    {78, "", "q project limit:integer"},
    {79, "", "q project limit:integer"},
    {80, "", "q project limit:integer"},
    {.number = 81, .query = "path!", .refusals = "400 404"},
    {82, "", "cid"},
    {.number = 83,
     .caller = kAgent,
     .request = kDownloadBodies,
     .request_type = kDownloadFormTypes,
     .refusals = "400",
     .answers = "303"},
    {.number = 84, .refusals = "404"},
    {.number = 86, .caller = kAgent, .request = kDownloadBodies, .request_type = kDownloadTypes, .refusals = "400"},
    {.number = 87, .refusals = "404"},
    {.number = 88, .refusals = "404"},
    {.number = 89, .query = "manifest", .refusals = "400"},
    {.number = 90, .caller = Caller::ipfs_writer, .request = "Bytes", .request_type = kBytes, .refusals = "400"},
    {.number = 93, .caller = Caller::ipfs_writer},
    {.number = 94, .caller = Caller::ipfs_writer, .refusals = "404"},
    {.number = 95, .caller = Caller::agent_and_ipfs_writer, .request = "MirrorRequest", .refusals = "400 415"},
    {.number = 96, .refusals = "404"},
    {.number = 97, .caller = Caller::ipfs_writer, .request = "Bytes", .request_type = kBytes, .refusals = "400 413"},
    {.number = 99, .request = "MeshMessage", .refusals = "400 415 501"},
    {.number = 100, .request = "MeshMessage", .refusals = "400 415 501"},
    {.number = 101, .request = "MeshIdentity", .refusals = "400 413 415 501"},
    {.number = 102, .refusals = "404"},
    {.number = 106, .refusals = "501"},
    {.number = 107, .refusals = "501"},
    {.number = 109, .refusals = "404"},
    {.number = 110, .caller = kAgent, .request = "MintForm", .request_type = kMultipart, .refusals = "400 413 502"},
    {.number = 113, .refusals = "404"},
    {.number = 114, .refusals = "404"},
    {.number = 115, .caller = kAgent, .request = "ArchiveForm", .request_type = kMultipart, .refusals = "400 413"},
    {.number = 116, .refusals = "404"},
    {.number = 117, .caller = kAgent, .request = "ArchiveFiles", .refusals = "400 415"},
    {.number = 118, .caller = kAgent, .request = "ArchiveFiles", .refusals = "400 415"},
    {.number = 119, .caller = kAgent, .request = "ArchiveFiles", .refusals = "400 415"},
    {.number = 120, .request = "ArchivePattern", .refusals = "400 415"},
    {.number = 121, .refusals = "404"},
    {.number = 122, .caller = kAgent, .refusals = "404"},
    {123, "", "text"},
    {124, "", "text"},
    {.number = 125, .request = "SplitText", .refusals = "400 415"},
    {.number = 126, .request = "SplitSource", .refusals = "400 413 415"},
    {.number = 127, .request = "SplitSource", .refusals = "400 413 415"},
    {.number = 128, .caller = kAgent, .request = "SplitSource", .refusals = "400 413 415"},
    {.number = 130, .refusals = "404"},
    {.number = 131, .caller = kAgent, .request = "SplitProfileNew", .refusals = "400 409 415", .answers = "201"},
    {.number = 132,
     .summary = "Search pastes, documents, chats and repositories",
     .query = "q! limit:integer<=200 mode scope sources dirs",
     .refusals = "400"},
    {.number = 134,
     .query = "q! source sources limit:integer<=200 per_source:integer<=20 pages:integer<=12 sparql:boolean "
              "plan_only:boolean",
     .refusals = "400"},
    {.number = 135, .refusals = "404"},
    {.number = 138, .caller = kAgent, .request = "ResultsBundle", .refusals = "400 415"},
    {.number = 139, .caller = kAgent, .request = "ResultsChunks", .refusals = "400 415"},
    {.number = 140, .query = "path! raw", .refusals = "400 404"},
    {.number = 142, .caller = kAgent, .request = "SearchConfig", .refusals = "400 415"},
    {.number = 144, .query = "limit:integer<=50", .refusals = "404"},
    {.number = 145, .caller = kAgent, .request = "PasteIds", .refusals = "400 415"},
    {.number = 146, .caller = Caller::tile, .request = "PluginParams", .refusals = "400 415"},
    {.number = 148, .refusals = "404"},
    {.number = 150, .request = "FlakePath", .refusals = "400 415"},
    {.number = 151, .request = "FlakeSearch", .refusals = "400 415"},

    {.number = 152, .refusals = "415"},
    {.number = 154, .answers = "302"},
    {.number = 158, .caller = kAgent, .request = "QrConfig", .refusals = "400 415"},
    {.number = 159, .request = "QrSplit", .refusals = "400 415"},
    {.number = 160, .request = "QrJoin", .refusals = "400 415"},
    {.number = 162, .request = "QrEvents", .refusals = "400 415"},
    {.number = 165, .caller = kAgent, .request = "BugReport", .refusals = "400 415"},
    {.number = 166, .caller = kAgent, .request = "CidList", .refusals = "400 415"},
    {168, "", "path"},
    {.number = 169, .query = "raw", .refusals = "404"},
    {.number = 170, .query = "q! limit:integer content mode", .refusals = "400"},
    {172, "", "", kAgent},
    {.number = 175, .refusals = "501"},
    {.number = 176, .refusals = "501"},
    {.number = 177, .refusals = "501"},
    {.number = 178, .caller = Caller::ipfs_writer_or_agent},
    {.number = 179, .caller = Caller::ipfs_writer_or_agent},
    {.number = 184, .caller = kAgent, .request = "TaskAttachment", .refusals = "400 415"},
    {.number = 186, .refusals = "404"},
    {.number = 187, .refusals = "501"},
    {.number = 189, .refusals = "404 501"},
    {.number = 190, .refusals = "404 501"},
    {.number = 192, .refusals = "404 501"},
    {.number = 193, .caller = kAgent, .request = "PortAssignment", .refusals = "400 404 415 501"},
    {.number = 207, .caller = Caller::tile},
    {.number = 208, .request = "TileToken", .refusals = "400 401 501"},
    {.number = 209, .caller = Caller::deployment, .refusals = "400 501", .answers = "200 default"},
    {.number = 210,
     .caller = Caller::deployment,
     .request = "Forwarded",
     .request_type = kAnyType,
     .refusals = "400 501",
     .answers = "200 default"},
    {.number = 211, .caller = Caller::deployment, .refusals = "501", .answers = "200 default"},
    {.number = 212,
     .caller = Caller::deployment,
     .request = "Forwarded",
     .request_type = kAnyType,
     .refusals = "501",
     .answers = "200 default"},
    {.number = 214, .caller = Caller::tile, .answers = "200 204"},
    {.number = 215, .refusals = "404"},
    {.number = 216, .caller = Caller::publisher, .request = "MountDocument", .refusals = "400 501", .answers = "201"},
    {.number = 217, .caller = Caller::publisher, .refusals = "404 501"},
    {.number = 218, .refusals = "404", .answers = "200 default"},
    {.number = 219, .refusals = "404", .answers = "200 default"},
    {.number = 220, .request = "Forwarded", .request_type = kAnyType, .refusals = "404", .answers = "200 default"},
    {.number = 223, .summary = "The site icon: there is none, and no 404 for it either", .answers = "204"},

};

// Where a CID names a block, any multibase text of one is taken; "Qm…" is
// the 46-character v0.
constexpr core::PathField kPathFields[] = {
    {"room", "^[A-Za-z0-9]{1,128}$", "The room: 1 to 128 ASCII letters and digits"},
    {"cid", "^(Qm[1-9A-HJ-NP-Za-km-z]{44}|[0-9A-Za-z][0-9A-Za-z+=_-]{1,1023})$",
     "A CID: a 46-character \"Qm\u2026\" v0, or a multibase text of a v1 (\"b\u2026\", lower-case base32, as the "
     "store writes them)"},
    {"plan_id", "^[A-Za-z0-9_-]{1,96}$", "A committed plan's id: 1 to 96 ASCII letters, digits, '-' or '_'"},
    {"qid", "^(?!.*\\.\\.)[^/\\\\]+$", "An image folder's name: no \"/\", \"\\\" or \"..\""},
};

constexpr std::string_view kHtml = "text/html";
constexpr std::string_view kText = "text/plain";
constexpr std::string_view kImage = "image/png image/jpeg";
// A file's page, or the file itself when asked raw.
constexpr std::string_view kPageOrFile = "text/html */*";

// The rows whose answers are not JSON: pages, texts and files (whose type
// is the file's), and what is passed on from a tile or the pipeline.
constexpr core::RowAnswer kAnswerTypes[] = {
    {1, kHtml}, {2, kHtml}, {3, kHtml}, {4, kHtml}, {9, kHtml}, {26, kHtml}, {29, kHtml}, {36, kHtml},
    {37, kHtml}, {38, kHtml}, {39, kHtml}, {40, kHtml}, {42, kHtml}, {45, kHtml}, {52, kHtml}, {53, kHtml},
    {54, kHtml}, {55, kText}, {57, kText}, {58, kHtml}, {63, kAnyType}, {64, kHtml}, {68, kHtml}, {73, kText},
    {74, kHtml}, {76, kHtml}, {78, kHtml}, {80, "text/markdown"}, {81, kText}, {82, kHtml}, {84, kAnyType},
    {87, kAnyType}, {88, kAnyType}, {89, "application/x-tar"}, {96, "application/vnd.ipld.raw"}, {103, kHtml},
    {108, kHtml}, {109, kImage}, {111, kHtml}, {113, kAnyType}, {114, kAnyType}, {116, kHtml}, {123, kHtml},
    {127, "application/zip"}, {133, kHtml}, {136, kHtml}, {137, kHtml}, {140, kPageOrFile}, {143, kHtml},
    {148, kHtml}, {164, kHtml}, {167, kHtml}, {168, kHtml}, {169, kPageOrFile}, {173, kHtml}, {182, kHtml},
    {185, kHtml}, {186, kHtml}, {198, kHtml}, {199, kHtml}, {200, kHtml}, {201, kHtml}, {203, kHtml},
    {204, kHtml}, {209, kAnyType}, {210, kAnyType}, {211, kAnyType}, {212, kAnyType}, {218, kAnyType},
    {219, kAnyType}, {220, kAnyType},
};

}  // namespace

std::span<const core::RouteDoc> route_docs() { return kDocs; }
std::span<const core::PathField> path_fields() { return kPathFields; }
std::span<const core::RowAnswer> answer_types() { return kAnswerTypes; }

}  // namespace quillory::app
