#include "lumbrel/catalogue.hpp"

#include <cerrno>
#include <cstdio>

#include "lib/http/outbound.hpp"
#include "lib/json/writer.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "lumbrel/front.hpp"

namespace lumbrel {

namespace {

// Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s) {
  auto space_at = [&](std::size_t pos, std::size_t& len) {
    std::size_t p = pos;
    char32_t cp = qy::text::next_code_point(s, p);
    len = p - pos;
    return qy::text::is_unicode_space(cp);
  };
  std::size_t b = 0, len = 0;
  while (b < s.size() && space_at(b, len)) b += len;
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!space_at(start, len) || start + len != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Lines at "\n", a "\r" before it dropped, no extra line after a final "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool is_space_ws(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> declared_from_text(std::string_view text) {
  std::vector<std::string> names;
  bool inside = false;
  for (std::string_view raw : lines_of(text)) {
    std::string_view line = trim_unicode(raw);
    if (line.starts_with("[[pipelines]]")) {
      inside = true;
      continue;
    }
    if (!inside || line.empty()) continue;
    if (line.front() == '[') {
      inside = false;
      continue;
    }
    if (!line.starts_with("name")) continue;
    std::string_view rest = line.substr(4);
    std::size_t i = 0;
    while (i < rest.size() && qy::text::is_ascii_space(rest[i])) ++i;
    if (i >= rest.size() || rest[i] != '=') continue;
    ++i;
    while (i < rest.size() && qy::text::is_ascii_space(rest[i])) ++i;
    if (i >= rest.size() || rest[i] != '"') continue;
    auto close = rest.find('"', i + 1);
    if (close == std::string_view::npos) continue;
    names.emplace_back(rest.substr(i + 1, close - i - 1));
    inside = false;
  }
  return names;
}

Declared read_declared(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {{}, qy::text::os_error_text(errno)};
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const int read_error = std::ferror(f) ? (errno ? errno : EIO) : 0;
  std::fclose(f);
  if (read_error) return {{}, qy::text::os_error_text(read_error)};
  if (!qy::text::is_valid_utf8(text)) return {{}, "not valid UTF-8"};
  Declared d{declared_from_text(text), {}};
  if (d.names.empty()) d.problem = "declares no pipeline (no [[pipelines]] table with a name = \"\u2026\" line)";
  return d;
}

std::vector<std::string> declared_pipelines(const std::filesystem::path& path) { return read_declared(path).names; }

nlohmann::json inspect_plan(const App& app, const std::string& name) {
  qy::proc::Command cmd(app.pipelight_bin, {"inspect", name, "--json"});
  cmd.cwd = app.root;
  for (const auto& v : removed_variables()) cmd.env.unset(v);
  qy::proc::RunOptions opts;
  opts.timeout = app.inspect_timeout;
  opts.stdout_cap = 16u << 20;
  opts.stderr_cap = 16u << 20;
  // A wait on a child: off the request pool.
  qy::http::OutboundWait lent(qy::http::OnFull::wait_here);
  auto out = qy::proc::run(cmd, opts);
  if (!out) return {{"error", "could not run pipelight inspect: " + out.error()}};
  if (out->timed_out) {
    auto ms = app.inspect_timeout.count();
    std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) : qy::json::display_f64(static_cast<double>(ms) / 1000.0);
    return {{"error", "pipelight inspect exited None: timed out after " + limit + " s"}};
  }
  if (!out->status.success()) {
    std::string code = out->status.code ? "Some(" + std::to_string(*out->status.code) + ")" : "None";
    std::string err = qy::text::utf8_lossy(out->err.bytes);
    return {{"error", "pipelight inspect exited " + code + ": " + tail(trim_unicode(err), 200)}};
  }
  std::string text = qy::text::utf8_lossy(out->out.bytes);
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return {{"error", "inspect --json did not parse: " + tail(trim_unicode(text), 200)}};
  nlohmann::json steps = nlohmann::json::array();
  if (doc.is_object() && doc.contains("steps") && doc["steps"].is_array()) {
    for (const auto& el : doc["steps"]) {
      nlohmann::json step = {{"commands", nlohmann::json::array()}, {"name", nullptr}};
      if (el.is_object()) {
        if (el.contains("name")) step["name"] = el["name"];
        if (el.contains("commands") && el["commands"].is_array()) {
          for (const auto& c : el["commands"]) {
            std::string cmdtext;
            if (c.is_string()) {
              cmdtext = c.get<std::string>();
            } else {
              static const nlohmann::json::json_pointer ptr("/process/io/stdin");
              if (c.is_object() && c.contains(ptr) && c[ptr].is_string()) cmdtext = c[ptr].get<std::string>();
            }
            step["commands"].push_back(head(trim_unicode(cmdtext), 2000));
          }
        }
      }
      steps.push_back(std::move(step));
    }
  }
  return {{"count", steps.size()}, {"steps", steps}};
}

std::string plan_text(const nlohmann::json& plan) {
  if (plan.is_object() && plan.contains("error") && plan["error"].is_string())
    return "could not read the plan: " + plan["error"].get<std::string>();
  if (!plan.is_object() || !plan.contains("steps") || !plan["steps"].is_array() || plan["steps"].empty())
    return "this pipeline declares no steps";
  const auto& steps = plan["steps"];
  std::string out = std::to_string(steps.size()) + " steps:";
  std::size_t i = 0;
  for (const auto& step : steps) {
    ++i;
    out += "\n\n" + std::to_string(i) + ". ";
    out += (step.is_object() && step.contains("name") && step["name"].is_string()) ? step["name"].get<std::string>()
                                                                                    : std::string("?");
    if (step.is_object() && step.contains("commands") && step["commands"].is_array()) {
      for (const auto& c : step["commands"]) {
        std::string text = c.is_string() ? c.get<std::string>() : c.dump();
        for (std::string_view line : lines_of(text)) {
          out += "\n    ";
          out += line;
        }
      }
    }
  }
  return out;
}

}  // namespace lumbrel
