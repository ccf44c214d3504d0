// POST "/share": the pane's log (or the telemetry summary) as a paste on
// the paste server, posted by one curl run from a private staging
// directory, answered with a link only when the server gave one.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "harrowell/src/main/curl_runner.hpp"
#include "harrowell/src/main/handlers.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

namespace harrowell {

namespace {

// Bytes, not characters, since it is compared with content.size(): a log of exactly 200000 bytes
// passes and one of 200001 gets the 413.
constexpr std::size_t kMaxContent = 200000;
// The size on disk is held against this before the reply is read, so an oversized reply is refused
// rather than cut into JSON that no longer parses.
constexpr std::uintmax_t kMaxReply = 1048576;
// Both limits below count characters, unlike the two byte limits above.
constexpr std::size_t kErrorChars = 600;
constexpr std::size_t kExcerptChars = 300;

// A clock set before 1970 would give a negative count, which is raised to 0 so names and titles
// never carry a minus sign.
std::int64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Process 4242 at second 1700000000 gives "stem-4242-1700000000.json". Two requests in the same
// second get the same name, so uniqueness rests on each request having its own staging directory.
std::string staged_name(std::string_view stem, std::string_view ext) {
  return fmt::format("{}-{}-{}.{}", stem, static_cast<long>(::getpid()), unix_seconds(), ext);
}

// A run without an exit code is reported as null, which keeps it apart from a real 0.
nlohmann::json code_of(const CurlRun& r) { return r.exit_code ? nlohmann::json(*r.exit_code) : nlohmann::json(nullptr); }

qy::http::Response error(int status, std::string message) { return json_response(status, {{"error", std::move(message)}}); }

// "status" is curl's exit code, not an HTTP status: a run that ended well but brought an unusable
// reply is a 502 with status 0.
qy::http::Response failed(std::string message, const CurlRun& r) {
  return json_response(502, {{"error", std::move(message)}, {"status", code_of(r)}});
}

std::string without_token_hint(const App& app) {
  return app.paste_token ? "" : " (no agent token: set ONBOARD_PASTE_TOKEN_FILE)";
}

// The pointer looks into j and is valid only while j lives unchanged; a non-object, a missing name
// and a value of another type all give null.
const std::string* text_member(const nlohmann::json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

qy::http::Response share(const AppPtr& app, const Input& in) {
  if (auto no = refuse_cross_site(*app, in.request)) return *no;
  const FormMap form = form_map(in.body);
  std::string content;
  if (auto it = form.find("content"); it != form.end()) content = it->second;
  // Trimming serves only this test: the log is posted with its outer whitespace intact.
  if (qy::text::trim(content).empty()) return error(400, "nothing to share");
  if (content.size() > kMaxContent)
    return error(413, fmt::format("{} bytes is the most a shared log may be", kMaxContent));

  std::string title;
  if (auto it = form.find("title"); it != form.end()) title = std::string(qy::text::trim(it->second));
  // Tested after the trim, so a title of blanks also gets the dated default.
  if (title.empty()) title = fmt::format("onboard log {}", unix_seconds());
  nlohmann::json doc = {
      {"content", std::move(content)},
      {"description", "harrowell action log \xE2\x80\x94 pasted from the tile's output pane"},
      {"keywords", {"onboard", "log", "harrowell"}},
      {"title", std::move(title)},
  };

  // One private directory per request: no other request or local user can
  // read the log or the token, or plant a file under our names. It goes,
  // with everything in it, on every way out of this function.
  auto stage = CurlStage::create("onboard-share");
  if (!stage) return error(500, "could not stage the log: " + stage.error());
  auto payload = stage->write(staged_name("onboard-share", "json"), qy::json::dump(doc));
  if (!payload) return error(500, "could not stage the log: " + payload.error());
  // curl itself fills these two files, through --output and --stderr, which keeps its own messages
  // out of the reply body.
  const auto reply = stage->file(staged_name("onboard-share-reply", "json"));
  const auto err = stage->file(staged_name("onboard-share-err", "txt"));

  // -sS drops the progress meter but keeps error messages. There is no --fail, so an HTTP error
  // status still delivers its body, and the server's "error" text can be read below.
  std::vector<std::string> args = {"-sS", "--max-time", std::to_string(app->share_limits.curl_max_time.count()),
                                   "-H",  "Content-Type: application/json"};
  if (app->paste_token) {
    // The token goes through a file, never argv (any local user can read
    // a process's arguments).
    auto header = stage->header_file("Authorization: Bearer " + *app->paste_token);
    if (!header) return error(500, "could not stage the log: " + header.error());
    args.insert(args.end(), header->begin(), header->end());
  }
  // --data-binary sends the staged file byte for byte, where plain --data would strip its
  // newlines.
  args.insert(args.end(), {"-X", "POST", "--data-binary", "@" + payload->string(), "--output", reply.string(),
                           "--stderr", err.string(), app->paste_api});

  const auto wait = app->share_limits.wait;
  // The callback lets the run end early once the client has hung up; that case comes back as
  // cancelled.
  auto run = run_curl(args, wait, [&in] { return in.request.peer_gone(); });
  // Only a failed start, a timeout and a cancelled run end here. A non-zero exit code goes on to
  // the reply parse and surfaces there with curl's message.
  if (!run) return error(502, "could not run curl: " + run.error());
  if (run->timed_out)
    return error(504, fmt::format("the pastebin did not answer in {} s",
                                  std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  if (run->cancelled) return error(504, "the request was dropped before the pastebin answered");

  const std::string curl_error = curl_error_text(err, kErrorChars);
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(reply, ec);
  // When curl wrote no reply file the size counts as 0, the bytes stay empty, the parse fails, and
  // curl's message becomes the answer.
  if (ec) size = 0;
  if (size > kMaxReply)
    return failed(fmt::format("the pastebin answered {} bytes; only {} would be read", size, kMaxReply), *run);
  std::string bytes = qy::fs::read_regular_prefix(reply, kMaxReply).value_or("");

  auto parsed = qy::json::parse(bytes);
  if (!parsed) {
    std::string_view said = qy::text::trim(curl_error);
    if (!said.empty()) return failed(std::string(said), *run);
    // A UTF-8 character takes at most 4 bytes, so 1200 bytes hold at least 300 characters of valid
    // text; one split by the byte cut lies beyond the 300 that are kept.
    std::string lossy = qy::text::utf8_lossy(bytes.substr(0, kExcerptChars * 4));
    return failed("pastebin said: " + std::string(qy::text::cut_chars(lossy, kExcerptChars)), *run);
  }
  const nlohmann::json& j = *parsed;
  const std::string* id = text_member(j, "id");
  const std::string* url = text_member(j, "url");
  if (id && url && !id->empty() && !url->empty()) {
    // Optional: passed on with whatever JSON type the server gave it, or null when absent.
    nlohmann::json cid = nullptr;
    if (auto it = j.find("cid"); it != j.end()) cid = *it;
    return json_response(200, {{"cid", std::move(cid)}, {"id", *id}, {"url", app->paste_public + *url}});
  }
  // A refusal (or a reply without a link) is a failure, not an empty link.
  std::string message;
  if (const std::string* said = text_member(j, "error"))
    message = "pastebin refused the paste: " + std::string(qy::text::cut_chars(*said, kExcerptChars));
  else
    message = "pastebin answered without a paste link";
  return failed(message + without_token_hint(*app), *run);
}

}  // namespace harrowell
