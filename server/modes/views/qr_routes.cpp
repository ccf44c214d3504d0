// The QR forge routes (rows 157-162): settings, split, join and telemetry.
// The answers' objects list members by name except the split and join
// records, which keep their declared order.
#include <fmt/format.h>
#include <sys/stat.h>

#include "lib/http/body.hpp"
#include "lib/json/reader.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "server/core/slot_gate.hpp"
#include "server/modes/qr_codec.hpp"
#include "server/modes/qr_config.hpp"
#include "server/modes/qr_summary.hpp"
#include "server/modes/qr_telemetry.hpp"
#include "server/modes/views/modes.hpp"
#include "server/modes/views/routes.hpp"

namespace quillory::handlers {

namespace qf = quillory::qr_forge;
namespace qt = quillory::qr_telemetry;

namespace {

// The static local is built on first use, and C++ makes that first construction thread-safe, so
// request threads may call this without a lock.
const qy::log::Logger& qr_log() {
  static const qy::log::Logger l{"quillory::handlers"};
  return l;
}

// Builds the body by hand but sends the message through append_quoted, so a text holding quotes
// still gives valid JSON: a message naming the label "a|b" goes out with its quotes escaped.
qy::http::Response json_error(int status, std::string_view text) {
  std::string body = "{\"error\":";
  qy::json::append_quoted(body, text);
  body += "}";
  return qy::http::Response::json(status, std::move(body));
}

// Shared by the config and telemetry answers, so a setting added here shows up in both.
nlohmann::json config_value(const qf::Config& c) {
  return {{"chunk_size", c.chunk_size}, {"ec", c.ec}, {"label", c.label}};
}

// Starts from an explicit array because a default nlohmann value is null: an empty list must come
// out as [] and not as null.
nlohmann::json list_of(std::span<const std::string_view> items) {
  nlohmann::json a = nlohmann::json::array();
  for (auto s : items) a.push_back(std::string(s));
  return a;
}

// The body as a generic value; not JSON is the extractor's 400.
std::expected<std::pair<std::string, nlohmann::json>, qy::http::Response> json_value(qy::http::Request& req) {
  // The raw text is returned beside the parsed value because parsing merges a repeated member into
  // one; qr_telemetry_post goes back to the text to see such repeats.
  auto text = qy::http::json_text(req);
  if (!text) return std::unexpected(std::move(text.error()));
  auto v = qy::json::parse(*text);
  if (!v) return std::unexpected(qy::http::refusal::json_deserialize(v.error()));
  return std::pair{std::move(*text), std::move(*v)};
}

// Returns a pointer into v, so v must outlive it unchanged. A body that is no object, such as [1],
// looks like one without members. A member holding JSON null still gives a non-null pointer, which
// is why callers test the type as well.
const nlohmann::json* member(const nlohmann::json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// A member of the wrong type is passed over, not refused: {"chunk_size":12.5,"ec":7} leaves both
// settings as they were. The result is sanitized even when nothing was overridden, so a chunk_size
// of 20 comes back as 48 and "h" as "H".
qf::Config with_overrides(qf::Config c, const nlohmann::json& body) {
  if (auto* m = member(body, "chunk_size"); m && m->is_number_unsigned()) c.chunk_size = m->get<std::uint64_t>();
  // The library counts unsigned numbers as integers too, so the unsigned case is excluded here.
  // What is left is a signed value, taken when it is zero or more; a negative one leaves the
  // setting alone rather than wrapping to a huge size.
  if (auto* m = member(body, "chunk_size"); m && m->is_number_integer() && !m->is_number_unsigned() && m->get<std::int64_t>() >= 0)
    c.chunk_size = static_cast<std::uint64_t>(m->get<std::int64_t>());
  if (auto* m = member(body, "ec"); m && m->is_string()) c.ec = m->get<std::string>();
  if (auto* m = member(body, "label"); m && m->is_string()) c.label = m->get<std::string>();
  return qf::Config::sanitized(c);
}

// Side-effect events: a failure to append changes no answer.
void record(const std::filesystem::path& dir, qt::Event e) {
  // An event that sanitized turns down is dropped without a trace, since the caller has no use for
  // the outcome.
  auto clean = qt::sanitized(std::move(e), qt::now_ms());
  if (!clean) return;
  if (auto r = qt::append(dir, {*clean}); !r) qr_log().debug("qr telemetry append failed: {}", r.error());
}

// Lines at "\n" (a "\r" before it removed); a final line feed adds none.
void add_lines(std::vector<std::string>& out, std::string_view text) {
  // "a\r\nb\n" gives "a" and "b", and "a\n\nb" keeps the empty line in the middle. Empty text adds
  // nothing, which is how qr_join comes to refuse {"frames":""}.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Only a "\r" directly before a line feed belongs to the line end; one that closes a last line
    // without "\n" stays in the text.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// The raw texts of the elements of the top-level "events" array, so each
// is read with the event's own rules (a repeated member included); none
// when "events" is not an array.
std::optional<std::vector<std::string_view>> event_texts(std::string_view body) {
  // The returned views point into body, so the caller must keep that string alive and unmoved
  // while it uses them.
  qy::json::Reader r(body);
  if (r.peek() != qy::json::Kind::object || !r.begin_object()) return std::nullopt;
  std::optional<std::vector<std::string_view>> found;
  std::string_view key;
  while (r.next_key(key)) {
    bool events = key == "events";
    if (!r.colon()) break;
    if (events && r.peek() == qy::json::Kind::array) {
      std::vector<std::string_view> items;
      r.begin_array();
      while (r.next_element()) {
        r.peek();
        std::size_t from = r.offset();
        if (!r.skip_value()) break;
        items.push_back(body.substr(from, r.offset() - from));
      }
      r.end_array();
      found = std::move(items);
    } else {
      // With "events" repeated the last one decides: an array followed by {"events":{}} in the
      // same object drops the items already found.
      if (events) found.reset();
      r.skip_value();
    }
  }
  r.end_object();
  // The loops above simply break on trouble and leave the verdict to this check, so a syntax error
  // late in the body also discards elements that were read well.
  if (r.failed()) return std::nullopt;
  return found;
}

// Runs the work of a route and turns a thrown std::exception into a 500 in plain text, unlike
// json_error's JSON. What a route does before calling it, such as reading the body or taking a
// slot, is outside this net.
template <class F>
qy::http::Response guarded(std::string_view what, F&& work) {
  try {
    return work();
  } catch (const std::exception& ex) {
    qr_log().error("{}{}", what, ex.what());
    return qy::http::Response::text(500, fmt::format("{}{}", what, ex.what()));
  }
}

}  // namespace

// One gate for the whole process: the route and the test that fills it count against the same
// slots.
core::SlotGate& qr_split_gate() {
  // The largest split takes about a second.
  static core::SlotGate gate(core::SlotGate::per_cpu());
  return gate;
}

qy::http::Response qr_config_get(qy::http::Request&) {
  return guarded("config read: ", [] {
    auto dir = qf::state_dir();
    nlohmann::json out = {{"config", config_value(qf::load_config_from(dir))},
                          {"default_chunk", qf::kDefaultChunk},
                          {"ec_levels", list_of(qf::kLevels)},
                          {"kinds", list_of(qt::kKinds)},
                          {"max_chunk", qf::kMaxChunk},
                          {"max_text", qf::kMaxText},
                          {"min_chunk", qf::kMinChunk},
                          {"state_dir", dir.string()}};
    return qy::http::Response::json(200, qy::json::dump(out));
  });
}

// Loads the stored settings, lays the posted members over them, checks the label, saves, then
// logs. Members left out keep their stored value, so posting {} answers the current settings and
// still counts as a change in the log.
qy::http::Response qr_config_post(qy::http::Request& req, accounts::Sessions* sessions) {
  auto body = json_value(req);
  if (!body) return body.error();
  // The settings are the whole server's: only an identified agent changes them.
  if (!sessions) return modes::login_refusal();
  if (auto agent = modes::gate(req, *sessions); !agent) return agent.error();
  return guarded("config write: ", [&] {
    auto dir = qf::state_dir();
    qf::Config c = with_overrides(qf::load_config_from(dir), body->second);
    // Checked before saving, so a refused label leaves both the file and the event log untouched.
    if (auto problem = qf::label_problem(c.label); !problem.empty()) return json_error(400, problem);
    if (auto saved = qf::save_config_to(dir, c); !saved) return json_error(500, "cannot write the config: " + saved.error());
    qt::Event e;
    e.kind = "config";
    e.chunk_size = c.chunk_size;
    e.ec = c.ec;
    // Logged after the save has succeeded, so the log holds no change that was not stored.
    record(dir, std::move(e));
    return qy::http::Response::json(200, qy::json::dump(nlohmann::json{{"config", config_value(c)}}));
  });
}

qy::http::Response qr_split(qy::http::Request& req) {
  auto body = json_value(req);
  if (!body) return body.error();
  const nlohmann::json& v = body->second;
  auto* text = member(v, "text");
  if (!text || !text->is_string()) return json_error(400, "text is required");
  // Taken after the body checks, so a malformed request uses up no slot. The slot lives until the
  // function returns and is given back on each path out, a thrown exception included.
  core::SlotGate::Slot slot(qr_split_gate());
  if (!slot) {
    auto r = json_error(503, "server busy: every QR split slot is in use; try again");
    r.set_header("Retry-After", "1");
    return r;
  }
  return guarded("split: ", [&] {
    auto dir = qf::state_dir();
    bool keep = true;
    // Only a JSON false turns recording off; "record":"no" is not a boolean and the split is still
    // logged.
    if (auto* m = member(v, "record"); m && m->is_boolean()) keep = m->get<bool>();
    // The overrides hold for this one split and are not saved; the stored settings fill in what
    // the body leaves out.
    qf::Config c = with_overrides(qf::load_config_from(dir), v);
    auto s = qf::split(text->get_ref<const std::string&>(), c);
    if (!s) return json_error(400, s.error());
    if (keep) {
      qt::Event e;
      e.kind = "split";
      e.bytes = s->bytes;
      e.chunks = s->total;
      e.chunk_size = s->chunk_size;
      e.ec = s->ec;
      e.label = s->label;
      e.detail = "crc " + s->crc32;
      // A QR symbol of version v is 17 + 4v modules wide, so width 21 gives version 1 and 177
      // gives 40. The sum is done in signed numbers: a width below 17 goes negative and is clamped
      // to 1 instead of wrapping.
      for (const auto& ch : s->chunks)
        e.qr_versions.push_back(static_cast<std::uint8_t>(std::clamp<std::int64_t>((static_cast<std::int64_t>(ch.width) - 17) / 4, 1, 40)));
      record(dir, std::move(e));
    }
    return qy::http::Response::json(200, qf::split_json(*s));
  });
}

qy::http::Response qr_join(qy::http::Request& req) {
  auto body = json_value(req);
  if (!body) return body.error();
  const nlohmann::json& v = body->second;
  std::vector<std::string> frames;
  if (auto* f = member(v, "frames")) {
    if (f->is_string()) add_lines(frames, f->get_ref<const std::string&>());
    else if (f->is_array())
      for (const auto& el : *f)
        if (el.is_string()) frames.push_back(el.get<std::string>());
  }
  // Lines of "text" are added after those of "frames"; either member alone is enough, and an empty
  // "frames" array beside a filled "text" is accepted.
  if (auto* t = member(v, "text"); t && t->is_string()) add_lines(frames, t->get_ref<const std::string&>());
  // Counts entries, not content: ["  ",""] passes here and gets its "no frames in the input" from
  // join, with status 200.
  if (frames.empty()) return json_error(400, "frames or text is required");
  return guarded("join: ", [&] {
    auto dir = qf::state_dir();
    // An incomplete set is a normal result: join reports it through ok and error in its record, so
    // the route answers 200 and logs the same outcome.
    qf::Joined j = qf::join(frames);
    qt::Event e;
    e.kind = "verify";
    e.bytes = j.bytes;
    e.chunks = j.received;
    e.detail = j.error.value_or("");
    e.ok = j.ok;
    record(dir, std::move(e));
    return qy::http::Response::json(200, qf::joined_json(j));
  });
}

qy::http::Response qr_telemetry_get(qy::http::Request&) {
  return guarded("telemetry read: ", [] {
    auto dir = qf::state_dir();
    auto summary = qt::summarize(qt::read_events(dir));
    struct stat st{};
    // A log that does not exist yet counts as 0 bytes rather than failing the request.
    std::uint64_t size = ::stat(qt::log_path(dir).c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    nlohmann::json out = {{"config", config_value(qf::load_config_from(dir))},
                          {"kinds", list_of(qt::kKinds)},
                          {"log_bytes", size},
                          {"summary", qt::to_json(summary)}};
    return qy::http::Response::json(200, qy::json::dump(out));
  });
}

qy::http::Response qr_telemetry_post(qy::http::Request& req) {
  auto body = json_value(req);
  if (!body) return body.error();
  auto texts = event_texts(body->first);
  if (!texts) return json_error(400, "events[] is required");
  return guarded("telemetry: ", [&] {
    std::int64_t now = qt::now_ms();
    std::vector<qt::Event> accepted;
    std::size_t skipped = 0;
    // Elements past kMaxAppend are not looked at and appear in neither count: 70 good events give
    // accepted 64 and skipped 0.
    for (std::size_t k = 0; k < texts->size() && k < qt::kMaxAppend; ++k) {
      auto e = qt::read_event((*texts)[k]);
      std::optional<qt::Event> clean;
      if (e) clean = qt::sanitized(std::move(*e), now);
      if (clean) accepted.push_back(std::move(*clean));
      else ++skipped;
    }
    // Here writing is the purpose of the call, so a failed append is answered with 500, whereas
    // record() only notes it in the debug log.
    auto written = qt::append(qf::state_dir(), accepted);
    if (!written) return qy::http::Response::text(500, "telemetry write: " + written.error());
    nlohmann::json out = {{"accepted", accepted.size()}, {"skipped", skipped}, {"written", *written}};
    return qy::http::Response::json(200, qy::json::dump(out));
  });
}

}  // namespace quillory::handlers
