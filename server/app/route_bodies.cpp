// The bodies the rows of the route table read, as component schemas for
// the OpenAPI document: the members each handler reads, those it refuses to
// go without and the bounds it checks. A row names its body in
// route_docs.cpp (RouteDoc::request); keep both in step with the handler's
// reader.
#include "server/app/app.hpp"

namespace quillory::app {

namespace {

using nlohmann::json;

json text() { return {{"type", "string"}}; }
json text(std::string_view description) { return {{"type", "string"}, {"description", description}}; }
json flag() { return {{"type", "boolean"}}; }
json whole() { return {{"type", "integer"}, {"minimum", 0}}; }
json whole(std::string_view description) {
  return {{"type", "integer"}, {"minimum", 0}, {"description", description}};
}
json texts() { return {{"type", "array"}, {"items", text()}}; }
json binary(std::string_view description) {
  return {{"type", "string"}, {"contentMediaType", "application/octet-stream"}, {"description", description}};
}
// Tags: a list of texts, or one text.
json tags() {
  return {{"type", json::array({"array", "string", "null"})},
          {"items", text()},
          {"description", "A list of tags, or one text; each is cleaned (lower case, no spaces or signs)"}};
}

json object(std::string_view description, json properties, json required = json::array()) {
  json o = {{"type", "object"}, {"description", description}, {"properties", std::move(properties)}};
  if (!required.empty()) o["required"] = std::move(required);
  return o;
}

// How a split is cut: a named profile, or the size, overlap, unit and mode.
json split_settings() {
  return {{"profile", text("A profile's name (GET /api/split-profiles); its settings win over those below")},
          {"chunk_size", whole("The size of a chunk in units (102400 when absent)")},
          {"overlap", whole("Units each chunk repeats of the one before")},
          {"unit",
           {{"type", "string"}, {"enum", {"b", "byte", "bytes", "w", "word", "words", "tok", "token", "tokens"}}}},
          {"split_mode", {{"type", "string"}, {"enum", {"line", "newline", "word", "exact"}}}}};
}

json with(json base, const json& more) {
  for (const auto& [k, v] : more.items()) base[k] = v;
  return base;
}

// The results of a search, each with the paste id it names.
json results() {
  return {{"type", "array"},
          {"minItems", 1},
          {"items", object("A search result", {{"id", text("The paste's id")}}, {"id"})}};
}

}  // namespace

std::vector<core::ApiSchema> body_schemas() {
  const json cids = {{"type", "array"}, {"items", text("A CID")}};
  const json split_source = {
      {"paste_id", text("The stored paste to split (\"id\" is read too); else content is")},
      {"id", text("The same as paste_id")},
      {"content", text("The text to split, when no paste is named")}};
  const json qr_settings = {
      {"chunk_size", whole("Bytes per frame, held to 48..1200")},
      {"ec", {{"type", "string"}, {"description", "Error correction: L, M, Q or H (M otherwise)"}}},
      {"label", text("A label of at most 48 characters")}};
  return {
      {"RoomCreate",
       object("A new room; every member may be left out (a new peer name and secret are made)",
              {{"name", text()},
               {"tags", tags()},
               {"peer", text()},
               {"relay", text()},
               {"origin", text()},
               {"secret", {{"type", "string"}, {"pattern", "^([0-9A-Fa-f]{2}){1,1024}$"},
                           {"description", "The room's secret: 1 to 1024 bytes as hex"}}}})},
      {"RoomJoin",
       object("An invitation to join",
              {{"invite", text("The invitation link or its qvinvite code")},
               {"name", text()},
               {"tags", tags()},
               {"origin", text()}},
              {"invite"})},
      {"RoomTags", object("Tags to add to the room (at most 16 are kept)", {{"tags", tags()}})},
      {"PrivacyScan",
       object("What to scan for private data", {{"title", text()}, {"text", text()}, {"tags", tags()}})},
      {"RoomPublish",
       {{"type", "object"},
        {"description", "A stored paste (paste_id) or a text to seal into the room; \"__new__\" as the room makes one"},
        {"properties", {{"paste_id", text()}, {"text", text()}, {"title", text()}, {"tags", tags()}}},
        {"anyOf", json::array({{{"required", {"paste_id"}}}, {{"required", {"text"}}}})}}},
      {"MicrositePublish",
       object("A stored paste made a public microsite, in a room or a new one",
              {{"paste_id", text()}, {"title", text()}, {"summary", text()}, {"room", text()}}, {"paste_id"})},
      {"PackagePublish",
       {{"type", "object"},
        {"description", "A published package sealed into the room: its name (package or name), a version"},
        {"properties",
         {{"package", {{"type", "string"}, {"pattern", "^[A-Za-z0-9_-]+$"}}},
          {"name", {{"type", "string"}, {"pattern", "^[A-Za-z0-9_-]+$"}}},
          {"version", text("The newest when absent")},
          {"tags", tags()}}},
        {"anyOf", json::array({{{"required", {"package"}}}, {{"required", {"name"}}}})}}},
      {"PackageTag",
       {{"type", "object"},
        {"description", "Tags for a package (package or name)"},
        {"properties", {{"package", text()}, {"name", text()}, {"tags", tags()}}},
        {"anyOf", json::array({{{"required", {"package"}}}, {{"required", {"name"}}}})}}},
      {"PackageRoute",
       object("A tag routed to a workflow",
              {{"workflow", text()}, {"pipeline", text()}, {"tag", text()}, {"tags", tags()}}, {"workflow"})},
      {"NotebookCell",
       object("A notebook's cell to run", {{"id", text("The notebook paste")}, {"cell", whole()}}, {"id", "cell"})},
      {"ChatMessage", object("A chat message", {{"id", text("The chat")}, {"message", text()}}, {"id", "message"})},
      {"DeskTag", object("The tagging stage", {{"dry_run", flag()}})},
      {"DeskRecord",
       object("A desk stage", {{"record", {{"type", "boolean"}, {"description", "Store the outcome (true)"}}}})},
      {"DeskEnrich",
       object("The enrich stage",
              {{"dir", text()},
               {"dry_run", flag()},
               {"record", flag()},
               {"limit", whole("Tasks to enrich (3); held to 1..14")}})},
      {"AnyJson", {{"description", "Any JSON value"}}},
      {"CidList",
       object("CIDs gathered into one paste",
              {{"cids", with(cids, {{"maxItems", 10000}})}, {"title", text()}, {"description", text()}}, {"cids"})},
      {"PriorityDecision",
       object("A decision on a queued item",
              {{"decision",
                {{"type", "string"}, {"enum", {"approve", "approved", "reject", "rejected", "deny", "denied"}}}},
               {"reviewer", text("Who decided (\"web\" when absent)")},
               {"note", text("Kept to 500 characters")}},
              {"decision"})},
      {"DownloadRequest",
       object("The root to download: cid, root or id", {{"cid", text()}, {"root", text()}, {"id", text()}})},
      {"DownloadCid", text("The root's CID as the whole body")},
      {"Bytes", binary("The bytes")},
      {"MirrorRequest",
       object("Roots to fetch into the block store",
              {{"cids", with(cids, {{"minItems", 1}, {"maxItems", 200}})}}, {"cids"})},
      {"MeshMessage",
       object("A message of a mesh peer (X-Mesh-Secret must hold the mesh's secret)",
              {{"id", text()},
               {"from", text()},
               {"to", {{"type", json::array({"string", "null"})}}},
               {"kind",
                {{"type", "string"},
                 {"enum", {"IdentityAnnounce", "RoomSync", "PasteSync", "AvatarSync", "RelayPing", "PortRoute"}}}},
               {"payload", text()},
               {"timestamp", whole()}},
              {"id", "from", "kind", "payload", "timestamp"})},
      {"MeshIdentity",
       object("A peer's identity (X-Mesh-Secret must hold the mesh's secret)",
              {{"id", text()},
               {"name", text()},
               {"display_name", {{"type", json::array({"string", "null"})}}},
               {"avatar_id", {{"type", json::array({"string", "null"})}}},
               {"bio", {{"type", json::array({"string", "null"})}}},
               {"relays", texts()},
               {"created", whole()},
               {"updated", whole()}},
              {"id", "name", "relays", "created", "updated"})},
      {"MintForm",
       object("A picture and what it shows",
              {{"file", binary("The picture")},
               {"title", text()},
               {"description", text()},
               {"creator", text()},
               {"source_cid", text()}},
              {"file"})},
      {"ArchiveForm",
       object("An archive and what it holds",
              {{"file", binary("The archive (zip, tar, tar.gz, \u2026)")}, {"title", text()}, {"description", text()}},
              {"file"})},
      {"UploadForm",
       object("A file to store as a paste (any other body is the file itself)",
              {{"file", binary("The file")},
               {"title", text()},
               {"description", text()},
               {"content", text("Text stored in place of a file")}})},
      {"ArchiveFiles",
       {{"type", "object"},
        {"description", "The entries to take (all when files is absent or empty); every member is a list of texts"},
        {"properties", {{"files", texts()}}},
        {"additionalProperties", texts()}}},
      {"ArchivePattern",
       {{"type", "object"},
        {"description", "A glob over the entries' paths; every member is a text"},
        {"properties", {{"pattern", {{"type", "string"}, {"minLength", 1}}}}},
        {"required", {"pattern"}},
        {"additionalProperties", text()}}},
      {"SplitText",
       object("A text to cut into chunks",
              with({{"content", {{"type", "string"}, {"minLength", 1}}}}, split_settings()), {"content"})},
      {"SplitSource",
       {{"type", "object"},
        {"description", "A stored paste or a text to cut into chunks"},
        {"properties",
         with(with(split_source, split_settings()),
              {{"preview_chars", whole("Characters of each previewed chunk (POST /api/split-paste)")},
               {"preview_chunks", whole("Chunks previewed, 3 when absent (POST /api/split-paste)")},
               {"title", text("The chunk pastes' title (POST /api/split-upload)")}})},
        {"anyOf", json::array({{{"required", {"paste_id"}}}, {{"required", {"id"}}}, {{"required", {"content"}}}})}}},
      {"SplitProfileNew",
       object("A split profile of one's own (a built-in name is refused 409)",
              {{"name", text()},
               {"label", text()},
               {"chunk_size", whole()},
               {"unit", {{"type", "string"}, {"enum", {"byte", "word", "token"}}}},
               {"overlap", whole()},
               {"context_window", whole()},
               {"max_output_tokens", whole()},
               {"split_mode", {{"type", "string"}, {"enum", {"line", "word", "exact"}}}},
               {"description", text()}},
              {"name", "chunk_size"})},
      {"ResultsBundle",
       object("Search results gathered into one paste", {{"results", results()}, {"title", text()}}, {"results"})},
      {"ResultsChunks",
       object("Search results exported as chunk pastes",
              {{"results", results()},
               {"title", text()},
               {"chunk_size", {{"type", "integer"}, {"minimum", 1}, {"description", "Bytes; held to 8000..4000000"}}},
               {"overlap", whole("Held to an eighth of chunk_size")}},
              {"results"})},
      {"SearchConfig",
       object("The search roots and budgets (roots outside the operator's are refused 403)",
              {{"docs", texts()},
               {"git", texts()},
               {"chats", texts()},
               {"budgets",
                object("How much each search reads",
                       {{"git_max_files", whole()},
                        {"git_content_files", whole()},
                        {"git_content_bytes", whole()},
                        {"chat_max_files", whole()},
                        {"chat_max_read", whole()},
                        {"chat_max_bytes", whole()},
                        {"doc_max_files", whole()},
                        {"doc_max_bytes", whole()}},
                       {"git_max_files", "git_content_files", "git_content_bytes", "chat_max_files", "chat_max_read",
                        "chat_max_bytes", "doc_max_files", "doc_max_bytes"})}})},
      {"PasteIds", object("Pastes gathered into one bundle", {{"pastes", texts()}}, {"pastes"})},
      {"PluginParams",
       {{"type", "object"},
        {"description", "The plug-in's parameters, each a text"},
        {"additionalProperties", text()}}},
      {"FlakePath", object("A flake to analyse", {{"path", text("Its folder or flake.nix")}}, {"path"})},
      {"FlakeSearch",
       object("Where to look for flakes",
              {{"directory", text("\"~/tarquel\" when absent")}, {"max_depth", {{"type", "integer"}}}})},
      {"QrConfig", object("The QR transfer's settings; each left out keeps its value", qr_settings)},
      {"QrSplit",
       object("A text cut into QR frames",
              with({{"text", {{"type", "string"}, {"maxLength", 16384}}},
                    {"record", {{"type", "boolean"}, {"description", "Log the event (true)"}}}},
                   qr_settings),
              {"text"})},
      {"QrJoin",
       object("Frames to join: a list, or lines of one text",
              {{"frames", {{"type", json::array({"array", "string"})}, {"items", text()}}}, {"text", text()}})},
      {"QrEvents",
       object("Telemetry events; those that do not read are skipped",
              {{"events", {{"type", "array"}, {"items", {{"type", "object"}}}}}}, {"events"})},
      {"BugReport", object("A bug report", {{"title", text()}, {"description", text()}})},
      {"TaskAttachment",
       object("A paste attached to a task",
              {{"task_id", text()},
               {"paste_id", text()},
               {"cid", text()},
               {"ipfs_cid", text()},
               {"title", text()},
               {"description", text()},
               {"tags", texts()}},
              {"task_id", "title", "tags"})},
      {"PortAssignment",
       object("What an allocation is assigned to", {{"kind", text()}, {"id", text()}, {"note", text()}},
              {"kind", "id"})},
      {"TileToken", object("The deployment token", {{"token", {{"type", "string"}, {"minLength", 1}}}}, {"token"})},
      {"MountDocument",
       object("A tile's mount document; its name, when given, is the path's",
              {{"protocol", text()},
               {"name", text()},
               {"title", text()},
               {"version", text()},
               {"description", text()},
               {"provider",
                object("Who serves the tile: kind builtin (route), cdylib (path), exec (command), http (base) or "
                       "static (dir)",
                       {{"kind", {{"type", "string"}, {"enum", {"builtin", "cdylib", "exec", "http", "static"}}}}},
                       {"kind"})},
               {"tags", texts()},
               {"source", text()},
               {"auth", text()},
               {"forward_auth", flag()}},
              {"provider"})},
      {"Forwarded", {{"description", "Passed on as sent, with its content type"}}},
  };
}

}  // namespace quillory::app
