#include "server/modes/views/outside.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/cli/cli.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/client.hpp"
#include "lib/json/record.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/local_time.hpp"
#include "lib/text/text.hpp"
#include "server/core/paste_work.hpp"
#include "server/intake/create_paste.hpp"
#include "server/model/paste_id.hpp"
#include "server/model/spool.hpp"
#include "server/modes/views/modes.hpp"

namespace quillory::modes {

namespace {

qy::log::Logger& log() {
  static qy::log::Logger l{"quillory::modes"};
  return l;
}

qy::http::Response error(int status, std::string_view text) {
  std::string body = "{\"error\":";
  qy::json::append_quoted(body, text);
  body += "}";
  return qy::http::Response::json(status, std::move(body));
}

// {"error":…,"paste":id|null} for the failures after the message was kept.
qy::http::Response error_with_paste(int status, std::string_view text, const std::optional<std::string>& paste) {
  nlohmann::json j = {{"error", std::string(text)}, {"paste", paste ? nlohmann::json(*paste) : nlohmann::json(nullptr)}};
  return qy::http::Response::json(status, qy::json::dump(j));
}

std::string env_or(const char* name, std::string_view fallback) {
  return qy::cli::process_env(name).value_or(std::string(fallback));
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0, k = 0;
  while (pos < s.size() && k < n) {
    qy::text::next_code_point(s, pos);
    ++k;
  }
  return std::string(s.substr(0, pos));
}

qy::http::ClientResult<qy::http::ClientResponse> post_json(const std::string& url, std::string body,
                                                          std::chrono::milliseconds timeout) {
  qy::http::ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  r.timeout = timeout;
  r.connect_timeout = std::min(timeout, std::chrono::milliseconds(10000));
  r.max_declared_length = kReplyCap;
  r.max_body_length = kReplyCap;
  return qy::http::Client().send(r);
}

}  // namespace

std::expected<RunCell, std::string> read_run_cell(std::string_view json) {
  static const qy::json::Record<RunCell> r{"RunCell",
                                           {qy::json::required("id", &RunCell::id), qy::json::required("cell", &RunCell::cell)},
                                           qy::json::ArrayForm::exact};
  return r.read(json);
}

std::expected<ChatSend, std::string> read_chat_send(std::string_view json) {
  static const qy::json::Record<ChatSend> r{
      "ChatSend", {qy::json::required("id", &ChatSend::id), qy::json::required("message", &ChatSend::message)},
      qy::json::ArrayForm::exact};
  return r.read(json);
}

std::string runner_base() { return env_or("NOTEBOOK_RUNNER_URL", "http://127.0.0.1:8765"); }
std::string chat_base() { return env_or("PI_CHAT_URL", "http://127.0.0.1:8766"); }

OutsideTimeouts& outside_timeouts() {
  static OutsideTimeouts t;
  return t;
}

qy::http::Response notebook_run(const qy::http::Request& req, accounts::Sessions& sessions, const RunCell& body) {
  auto agent = gate(req, sessions);
  if (!agent) return agent.error();
  std::string id(qy::text::trim(body.id));
  if (!model::valid_paste_id(id)) return error(400, "invalid paste id");
  std::string path = spool() + "/" + id + ".txt";
  // The text, its cut body and the cells: a share of the whole-paste budget
  // before it is read.
  constexpr std::uint64_t kNotebookWorkPerByte = 3;
  std::uint64_t size = 0;
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    size = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), 64u << 20);
  auto work = core::take_paste_work(req, kNotebookWorkPerByte * size);
  if (!work) return std::move(work.error());
  auto text = qy::fs::read_file(path, 64u << 20);
  if (text && !qy::text::is_valid_utf8(*text)) text = std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (!text) return error(404, fmt::format("cannot read {}: {}", path, text.error()));

  // The cells of the page: the page numbers them over the text without the
  // sheaf section and the page markers, so the route does too (the last
  // cell would otherwise carry the section's markup to the runner).
  auto list = cells(strip_page_markers(without_sheaf(handlers::paste_body(*text))));
  if (body.cell >= list.size())
    return error(400, fmt::format("cell {} does not exist; this notebook has {} cell(s)", body.cell, list.size()));
  const Cell& cell = list[body.cell];
  if (cell.language == "markdown") return error(400, "that cell is prose, not code");
  if (cell.language != "py" && cell.language != "python" && cell.language != "python3")
    return error(400, fmt::format("the runner executes python only, not {}", cell.language));
  if (cell.source.size() > 65536) return error(400, "cell is over 64 KiB");

  std::string request = "{\"code\":";
  qy::json::append_quoted(request, cell.source);
  request += ",\"lang\":\"python\",\"who\":";
  qy::json::append_quoted(request, *agent);
  request += "}";
  std::string url = runner_base() + "/run";
  auto answer = post_json(url, std::move(request), outside_timeouts().runner);
  if (!answer) return error(502, fmt::format("notebook runner unreachable at {}: {}", url, answer.error().message));
  auto value = qy::json::parse(answer->body);
  if (!value)
    return error(502, fmt::format("runner answered {} unreadably: {}", qy::http::status_line(answer->status), value.error()));
  if (answer->status >= 200 && answer->status < 300) return qy::http::Response::json(200, qy::json::dump(*value));
  nlohmann::json wrapped = {{"error", *value}};
  return qy::http::Response::json(502, qy::json::dump(wrapped));
}

std::optional<std::string> post_message(const std::string& spool_dir, const std::string& chat_id,
                                        const std::optional<std::string>& agent, const std::string& text,
                                        const std::string& who) {
  std::string title = fmt::format("chat {} {}", who, qy::text::local_stamp_now("%Y%m%d_%H%M%S_%f"));
  model::Paste paste;
  paste.content = text;
  paste.title = title;
  paste.description = first_chars(text, 160);
  paste.keywords = std::vector<std::string>{"chat", "mode:chat-msg", who};
  paste.reply_to = chat_id;
  // A message is a message: "Q42" typed in a chat is not a QID request.
  auto r = handlers::create_paste_as(paste, spool_dir, agent, handlers::CreateOptions{.qid_hand_off = false});
  auto parsed = qy::json::parse(r.body);
  if (r.status != 200) {
    std::string why = r.body;
    if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
      why = (*parsed)["error"].get<std::string>();
    log().warn("chat: could not record {} message: {}", who, why);
    return std::nullopt;
  }
  // The intake's answer names the paste, also when the text was already
  // stored under another title.
  // (A lookup by title would miss it then, or find another paste.)
  if (parsed && parsed->is_object() && parsed->contains("id") && (*parsed)["id"].is_string())
    return (*parsed)["id"].get<std::string>();
  log().warn("chat: could not record {} message: the intake's answer names no paste", who);
  return std::nullopt;
}

qy::http::Response chat_send(const qy::http::Request& req, accounts::Sessions& sessions, const ChatSend& body) {
  auto agent = gate(req, sessions);
  if (!agent) return agent.error();
  std::string id(qy::text::trim(body.id));
  if (!model::valid_paste_id(id)) return error(400, "invalid paste id");
  std::string dir = spool();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir + "/" + id + ".txt", ec)) return error(404, "no such chat paste");
  std::string message(qy::text::trim(body.message));
  if (message.empty()) return error(400, "empty message");
  if (message.size() > 16384) return error(413, "message is over 16 KiB");

  std::optional<std::string> paste = post_message(dir, id, *agent, message, "you");

  std::string request = "{\"message\":";
  qy::json::append_quoted(request, message);
  request += ",\"session\":";
  qy::json::append_quoted(request, id);
  request += "}";
  std::string url = chat_base() + "/chat";
  auto start = std::chrono::steady_clock::now();
  auto answer = post_json(url, std::move(request), outside_timeouts().chat);
  if (!answer) return error_with_paste(502, fmt::format("pi chat bridge unreachable at {}: {}", url, answer.error().message), paste);
  auto value = qy::json::parse(answer->body);
  if (!value)
    return error_with_paste(502, fmt::format("bridge answered {} unreadably: {}", qy::http::status_line(answer->status), value.error()),
                            paste);
  if (answer->status < 200 || answer->status >= 300) {
    std::string why = "pi chat bridge refused";
    if (value->is_object() && value->contains("error") && (*value)["error"].is_string()) why = (*value)["error"].get<std::string>();
    return error_with_paste(502, why, paste);
  }
  std::string reply;
  if (value->is_object() && value->contains("reply") && (*value)["reply"].is_string())
    reply = std::string(qy::text::trim((*value)["reply"].get<std::string>()));
  std::optional<std::string> reply_paste;
  if (!reply.empty()) reply_paste = post_message(dir, id, std::string("pi"), reply, "pi");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::string out = "{\"paste\":";
  if (paste) qy::json::append_quoted(out, *paste);
  else out += "null";
  out += ",\"reply\":";
  qy::json::append_quoted(out, reply);
  out += ",\"reply_paste\":";
  if (reply_paste) qy::json::append_quoted(out, *reply_paste);
  else out += "null";
  out += ",\"seconds\":" + qy::json::format_f64(seconds) + "}";
  return qy::http::Response::json(200, std::move(out));
}

}  // namespace quillory::modes
