/*
 * Builds needs and promises as JSON text, finds out whether a Cloudflare credential is available,
 * asks another plug-in for its needs and promises, and strips token values from output. The
 * builders join raw pieces and pass each inserted string through q(), so an entry is finished JSON
 * before an answer lists it. Redaction takes two steps: token_values() collects the secrets, and
 * scrub() replaces them in the order given.
 */
#include "plugins/common/kit/needs.hpp"

#include <algorithm>

#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "plugins/common/kit/kit.hpp"

namespace qy::plugin::kit {

std::string predicate_need(std::string_view predicate, std::string_view subject, bool satisfied,
                           std::string_view evidence) {
  return R"({"kind":"need","predicate":)" + q(predicate) + R"(,"subject":)" + q(subject) + R"(,"satisfied":)" +
         (satisfied ? "true" : "false") + R"(,"evidence":)" + q(evidence) + "}";
}

std::string predicate_promise(std::string_view predicate, std::string_view subject, std::string_view operation,
                              bool requires_write) {
  return R"({"kind":"promise","predicate":)" + q(predicate) + R"(,"subject":)" + q(subject) +
         R"(,"operation":)" + q(operation) + R"(,"requires_write":)" + (requires_write ? "true" : "false") +
         R"(,"satisfied":true})";
}


// The entries go in without quoting, so each must be a finished object such as predicate_need()
// returns; an empty list gives "needs":[].
std::string needs_answer(std::string_view plugin, const std::vector<std::string>& needs) {
  return R"({"ok":true,"plugin":)" + q(plugin) + R"(,"kind":"needs","needs":[)" + qy::text::join(needs, ",") + "]}";
}

std::string promises_answer(std::string_view plugin, const std::vector<std::string>& promises) {
  return R"({"ok":true,"plugin":)" + q(plugin) + R"(,"kind":"promises","promises":[)" + qy::text::join(promises, ",") + "]}";
}

bool sops_works() {
  qy::proc::Command cmd("sops", {"--version"});
  cmd.search_path = true;
  // The deadline is worked out from an empty object, so the caller's configuration has no part in
  // it. A child that gives no result counts the same as one that fails.
  auto ran = run_child(cmd, deadline_for(Wait::probe, "{}"));
  return ran && ran->exit == 0;
}

std::string age_key_path(std::string_view config) {
  std::string key = config_string(config, "sops_age_key", "");
  if (!key.empty()) return key;
  return join_path(home_dir(), ".config/sops/age/keys.txt");
}

Credential credential_state(std::string_view config) {
  // No fallback from a set but blank CLOUDFLARE_API_TOKEN here.
  std::optional<std::string> token = env_text("CLOUDFLARE_API_TOKEN");
  if (!token) token = env_text("CF_API_TOKEN");
  if (token && !qy::text::trim(*token).empty())
    return {true, "CLOUDFLARE_API_TOKEN/CF_API_TOKEN present in environment"};
  std::string registry = config_string(config, "sops_registry", kDefaultSopsRegistry);
  std::string age = age_key_path(config);
  // This runs a child process, so it comes after the token check has had its chance to return. The
  // two file tests run whatever it finds, which lets the evidence name each result, as in
  // "sops=true registry=false age_key=true".
  bool sops = sops_works();
  bool reg = is_regular_file(registry);
  bool key = is_regular_file(age);
  if (sops && reg && key)
    return {true, "sops registry " + registry + " and age key " + age + " present; token decrypted only on publish"};
  auto word = [](bool b) { return b ? "true" : "false"; };
  return {false, std::string("no environment token; sops=") + word(sops) + " registry=" + word(reg) +
                     " age_key=" + word(key)};
}

namespace {

// A target that could reach `yeb` as an option or split into words.
bool unsafe_target(std::string_view t) {
  if (!t.empty() && t.front() == '-') return true;
  std::size_t pos = 0;
  while (pos < t.size()) {
    char32_t cp = qy::text::next_code_point(t, pos);
    if (qy::text::is_unicode_space(cp) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

std::string json_probe(std::string_view plugin, std::string_view args, std::chrono::seconds deadline) {
  Json a = Json::parse(args);
  std::string target = std::string(qy::text::trim(a.get_str("target").value_or("")));
  if (target.empty() || unsafe_target(target)) return json_error(kNameATarget);
  // The two calls run one after the other, each with the full deadline, so 60 seconds can become
  // 120 in total. A failure of the first ends the probe.
  auto needs_doc = call_yeb_json(target, "yeb_needs", deadline);
  if (!needs_doc) return json_error(needs_doc.error());
  auto promises_doc = call_yeb_json(target, "yeb_promises", deadline);
  if (!promises_doc) return json_error(promises_doc.error());
  Json needs = needs_doc->get("needs");
  Json promises = promises_doc->get("promises");

  std::vector<std::string> missing;
  if (needs.kind() == Json::Kind::Array) {
    for (const Json& n : needs.items()) {
      // Only a JSON true counts as met; an absent field or the string "true" puts the need in
      // missing.
      if (n.get("satisfied").is_true()) continue;
      missing.push_back(R"({"predicate":)" + q(n.get_str("predicate").value_or("")) + R"(,"subject":)" +
                        q(n.get_str("subject").value_or("")) + "}");
    }
  }
  std::string predicate = std::string(qy::text::trim(a.get_str("predicate").value_or("")));
  // Without a predicate there is nothing to look for, so promised starts true and the verdict
  // rests on the needs alone.
  bool promised = predicate.empty();
  if (!promised && promises.kind() == Json::Kind::Array) {
    promised = std::any_of(promises.items().begin(), promises.items().end(),
                           [&](const Json& p) { return p.get_str("predicate") == predicate; });
  }
  bool needs_ok = missing.empty();
  auto b = [](bool v) { return v ? "true" : "false"; };
  // "ok" says that the probe itself ran; the verdict is "satisfied", which is false when the
  // predicate is promised but one need is missing.
  std::string out = R"({"ok":true,"plugin":)" + q(plugin) + R"(,"target":)" + q(target) + R"(,"predicate":)" +
                    (predicate.empty() ? std::string("null") : q(predicate)) + R"(,"promised":)" + b(promised) +
                    R"(,"needs_satisfied":)" + b(needs_ok) + R"(,"satisfied":)" + b(promised && needs_ok) +
                    R"(,"needs":)" + needs.json() + R"(,"promises":)" + promises.json() + R"(,"missing":[)";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) out.push_back(',');
    out += missing[i];
  }
  return out + "]}";
}

std::vector<std::string> token_values() {
  std::vector<std::string> out;
  for (const char* name : {"CLOUDFLARE_API_TOKEN", "CF_API_TOKEN"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    std::string raw(v);
    std::string trimmed(qy::text::trim(raw));
    if (trimmed.empty()) continue;
    // Both forms are kept, since output may show the token with or without its outer white space:
    // " abc" adds " abc" and "abc".
    out.push_back(raw);
    if (trimmed != raw) out.push_back(trimmed);
  }
  // Longer values first, so a value holding another is replaced whole.
  std::sort(out.begin(), out.end(), [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  return out;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  static constexpr std::string_view kMark = "[redacted]";
  for (const std::string& s : secrets) {
    // An empty secret would match at every position and make the text grow without end.
    if (s.empty()) continue;
    std::size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), kMark);
      // Resuming after the mark keeps a secret that is itself part of "[redacted]", such as "red",
      // from being found again for ever.
      pos += kMark.size();
    }
  }
  // Kept output is the tail of what a child wrote, so it can begin inside a
  // secret: a leading piece of four or more of its last bytes goes too.
  for (const std::string& s : secrets) {
    // The longest piece is tried first, so the whole remainder goes: with secret "abcdefgh" and
    // text "efgh ok", n runs 7, 6, 5, 4 and matches at 4, giving "[redacted] ok". For an empty
    // secret, size() - 1 wraps to a huge number and n < s.size() ends the loop at once.
    for (std::size_t n = s.size() - 1; n >= 4 && n < s.size(); --n) {
      if (text.starts_with(std::string_view(s).substr(s.size() - n))) {
        text.replace(0, n, kMark);
        return text;
      }
    }
  }
  return text;
}

}  // namespace qy::plugin::kit
