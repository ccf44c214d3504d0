#include "lumbrel/approvals.hpp"

#include <algorithm>

#include "lib/json/writer.hpp"
#include "lumbrel/catalogue.hpp"
#include "lumbrel/page.hpp"
#include "lumbrel/publish.hpp"

namespace lumbrel {

namespace {

std::string text_member(const nlohmann::json& rec, const char* key) {
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_pending(const nlohmann::json& rec) { return text_member(rec, "state") == "pending"; }

bool is_consumed(const nlohmann::json& rec) {
  auto it = rec.find("consumed");
  return it != rec.end() && it->is_boolean() && it->get<bool>();
}

// Makes room for one more record; false when every record is pending.
bool make_room(App& app) {
  if (app.approvals.size() < app.approval_cap) return true;
  auto oldest = [&](auto pred) {
    auto best = app.approvals.end();
    for (auto it = app.approvals.begin(); it != app.approvals.end(); ++it)
      if (pred(it->second) && (best == app.approvals.end() || created_of(it->second) < created_of(best->second)))
        best = it;
    return best;
  };
  while (app.approvals.size() >= app.approval_cap) {
    auto victim = oldest([](const nlohmann::json& r) { return !is_pending(r) && is_consumed(r); });
    if (victim == app.approvals.end()) victim = oldest([](const nlohmann::json& r) { return !is_pending(r); });
    if (victim == app.approvals.end()) return false;
    app.approval_text.erase(victim->first);
    app.approvals.erase(victim);
  }
  return true;
}

qy::http::Response too_many() { return json_response(503, {{"error", "too many pending approvals"}}); }

}  // namespace

std::pair<int, nlohmann::json> App::decide(const std::string& id, const std::string& decision,
                                           const std::string& note) {
  std::string word;
  if (decision == "approve" || decision == "approved" || decision == "yes") word = "approved";
  else if (decision == "deny" || decision == "denied" || decision == "no") word = "denied";
  else return {400, {{"error", "decision must be approve or deny"}, {"got", decision}}};
  std::lock_guard lock(approvals_mu);
  auto it = approvals.find(id);
  if (it == approvals.end()) return {404, {{"error", "gone"}}};
  if (!is_pending(it->second)) return {409, {{"approval", it->second}, {"error", "already decided"}}};
  approval_text.erase(id);
  it->second["state"] = word;
  it->second["decided"] = now_seconds();
  it->second["note"] = note;
  return {200, it->second};
}

nlohmann::json approval_paste(const std::string& pipeline, const std::string& id, const std::string& question,
                              const std::string& detail) {
  // Values that come from callers stay on their own line and inside their quotes.
  auto one_line = [](std::string s) {
    std::replace(s.begin(), s.end(), '"', '\'');
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
  };
  std::string content = "[[approval]]\nid = \"" + id + "\"\npipeline = \"" + one_line(pipeline) +
                        "\"\nquestion = \"" + one_line(question) + "\"\n\n" + detail + "\n";
  return {{"content", content},
          {"description", "lumbrel asks; the tile records the answer at /pastebin/pipeline-api/approvals/"},
          {"title", "approval: " + pipeline}};
}

std::string approval_card(const nlohmann::json& rec) {
  std::string id = text_member(rec, "id");
  std::string out = "<div class=\"ap\"><div class=\"meta\">" + esc_text(text_member(rec, "kind")) + " \u00b7 " +
                    esc_text(text_member(rec, "pipeline")) + " \u00b7 " + esc_text(id) + "</div><div class=\"q\">" +
                    esc_text(text_member(rec, "question")) + "</div>";
  if (auto plan = rec.find("plan"); plan != rec.end()) {
    auto steps = plan->is_object() ? plan->find("steps") : plan->end();
    auto error = plan->is_object() ? plan->find("error") : plan->end();
    if (steps != plan->end() && steps->is_array() && !steps->empty()) {
      out += "<ol class=\"steps\">";
      for (const auto& step : *steps) {
        out += "<li>";
        out += esc_text(step.is_object() ? text_member(step, "name") : std::string());
        auto cmds = step.is_object() ? step.find("commands") : step.end();
        if (step.is_object() && cmds != step.end() && cmds->is_array() && !cmds->empty()) {
          std::string joined;
          bool first = true;
          for (const auto& c : *cmds) {
            if (!first) joined += "\n";
            first = false;
            if (c.is_string()) joined += c.get<std::string>();
          }
          out += "<pre>" + esc_text(joined) + "</pre>";
        }
        out += "</li>";
      }
      out += "</ol>";
    } else if (error != plan->end() && error->is_string()) {
      out += "<div class=\"meta\">plan: " + esc_text(error->get<std::string>()) + "</div>";
    }
  }
  if (auto paste = rec.find("paste"); paste != rec.end() && paste->is_string())
    out += "<div><a href=\"" + esc_attr(paste->get<std::string>()) + "\">approval paste</a></div>";
  out += "<form method=\"post\" action=\"?decide=" + esc_attr(url_encode(id)) +
         "\" class=\"row\"><input name=\"note\" placeholder=\"note (optional)\"><button class=\"ok\" "
         "name=\"decision\" value=\"approve\">approve</button><button name=\"decision\" "
         "value=\"deny\">deny</button></form></div>";
  return out;
}

double created_of(const nlohmann::json& rec) {
  auto it = rec.find("created");
  return it != rec.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::vector<nlohmann::json> sorted_approvals(const App& app) {
  std::vector<nlohmann::json> all;
  {
    std::lock_guard lock(app.approvals_mu);
    all.reserve(app.approvals.size());
    for (const auto& [id, rec] : app.approvals) all.push_back(rec);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) { return created_of(a) > created_of(b); });
  return all;
}

qy::http::Response approval_list(const App& app) {
  // Written from the table under its lock (no wait inside), each record's
  // text kept until the record changes: 10,000 records are listed in a few
  // milliseconds.
  std::string out;
  qy::json::Writer w(out, qy::json::Style::pretty);
  w.begin_object();
  w.key("approvals");
  w.begin_array();
  {
    std::lock_guard lock(app.approvals_mu);
    using Entry = std::pair<const std::string, nlohmann::json>;
    std::vector<std::pair<double, const Entry*>> order;
    order.reserve(app.approvals.size());
    for (const auto& entry : app.approvals) order.emplace_back(created_of(entry.second), &entry);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    out.reserve(order.size() * 320);
    for (const auto& [created, entry] : order) {
      auto& text = app.approval_text[entry->first];
      if (text.empty()) {
        // Nested two levels deep: every line after the first moves by four
        // blanks (JSON strings hold no raw line feed).
        std::string flat = qy::json::dump(entry->second, qy::json::Style::pretty);
        text.reserve(flat.size() + 64);
        for (char c : flat) {
          text.push_back(c);
          if (c == '\n') text.append(4, ' ');
        }
      }
      w.raw(text);
    }
  }
  w.end_array();
  w.key("publisher");
  if (app.pastebin) w.string(*app.pastebin);
  else w.null();
  w.key("require_approval");
  w.value(nlohmann::json(app.approve));
  w.end_object();
  qy::http::Response res(200);
  res.set_header("content-type", "application/json; charset=utf-8");
  res.body = std::move(out);
  return res;
}

qy::http::Response create_approval(App& app, const Incoming& in) {
  nlohmann::json body = json_body(in.body);
  std::string kind = str_field(body, "kind");
  if (kind.empty()) kind = "pipeline";
  if (kind != "pipeline" && kind != "agent")
    return json_response(400, {{"error", "kind must be pipeline or agent"}, {"got", str_field(body, "kind")}});
  std::string pipeline = str_field(body, "pipeline");
  if (pipeline.empty() && kind == "agent") pipeline = "pi agent";
  if (kind == "pipeline" && std::find(app.declared.begin(), app.declared.end(), pipeline) == app.declared.end())
    return json_response(404, {{"declared", app.declared}, {"error", "no pipeline named " + py_repr(pipeline)}});
  {
    // Refuse before running pipelight or posting when nothing could make room.
    std::lock_guard lock(app.approvals_mu);
    if (app.approvals.size() >= app.approval_cap &&
        std::all_of(app.approvals.begin(), app.approvals.end(), [](const auto& kv) { return is_pending(kv.second); }))
      return too_many();
  }
  std::string question = str_field(body, "question");
  if (question.empty()) question = kind == "agent" ? "allow this call?" : "run pipeline " + pipeline + "?";
  std::string id = run_id();
  nlohmann::json rec = {{"consumed", false}, {"created", now_seconds()}, {"decided", nullptr},
                        {"id", id},          {"kind", kind},           {"note", ""},
                        {"pipeline", pipeline}, {"question", question}, {"state", "pending"}};
  if (kind == "pipeline") rec["plan"] = inspect_plan(app, pipeline);
  if (app.pastebin) {
    std::string detail = str_field(body, "detail");
    if (detail.empty() && kind == "pipeline") detail = plan_text(rec["plan"]);
    auto posted = http_post_json(*app.pastebin, app.pastebin_token, "/paste",
                                 approval_paste(pipeline, id, question, detail));
    if (!posted) {
      rec["paste_error"] = posted.error();
    } else {
      auto [status, text] = *posted;
      std::string s = std::to_string(status);
      if (status >= 200 && status <= 299) {
        nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        auto pid = doc.is_object() ? doc.find("id") : doc.end();
        if (doc.is_object() && pid != doc.end() && pid->is_string()) {
          rec["paste_id"] = pid->get<std::string>();
          rec["paste"] = paste_link(app, pid->get<std::string>());
        } else {
          rec["paste_error"] = "pastebin answered " + s + " without an id: " + tail(text, 300);
        }
      } else {
        rec["paste_error"] = "pastebin answered " + s + ": " + tail(text, 300);
      }
    }
  }
  {
    std::lock_guard lock(app.approvals_mu);
    if (!make_room(app)) return too_many();
    app.approval_text.erase(id);
    app.approvals[id] = rec;
  }
  return json_response(201, rec);
}

}  // namespace lumbrel
