/*
 * Obtains the real token values and searches text for them. load_real_tokens has sops decrypt the
 * registry and passes the output, held in memory, to tokens_of_registry, which picks out the
 * usable values. find_leak then takes that list and looks first for exact values, then for
 * anything shaped like a token. Because loading returns an empty list for every kind of failure,
 * registry_lack exists to name the two causes that can be tested beforehand.
 */
#include "marrowcap/engine/registry.hpp"

#include <sys/stat.h>

#include <cctype>

#include "lib/cli/cli.hpp"
#include "lib/cli/start.hpp"
#include "lib/json/value.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"

#ifndef MARROWCAP_TOKEN_PREFIX
// Applies only when the build has not defined the prefix itself; token_prefix() hands on whichever
// value is in force.
#define MARROWCAP_TOKEN_PREFIX ""
#endif

namespace marrowcap::engine {

namespace {

// The parameter is unsigned char because isalnum is undefined for negative values, which bytes
// above 127 have where char is signed. The hyphen counts inside a token but not as a word
// character, so a prefix right after a hyphen is still examined.
bool token_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }
bool word_char(unsigned char c) { return std::isalnum(c) || c == '_'; }

}  // namespace

// Every level is checked for presence and kind before going deeper, so a document of another shape
// gives an empty list and not an exception.
std::vector<std::string> tokens_of_registry(std::string_view json_text) {
  std::vector<std::string> out;
  auto doc = qy::json::parse(qy::text::utf8_lossy(json_text));
  if (!doc || !doc->is_object()) return out;
  auto cf = doc->find("cloudflare");
  if (cf == doc->end() || !cf->is_object()) return out;
  auto named = cf->find("named");
  if (named == cf->end() || !named->is_object()) return out;
  // nlohmann::json keeps object members in ascending byte order of names.
  for (const auto& [name, cred] : named->items()) {
    if (!cred.is_object()) continue;
    // The order is a precedence. If api_token is present but shorter than 16 bytes, the entry
    // gives nothing, even when its token member is long enough.
    for (const char* member : {"api_token", "apiToken", "token"}) {
      auto v = cred.find(member);
      if (v == cred.end()) continue;
      if (v->is_string() && v->get_ref<const std::string&>().size() >= kMinTokenBytes)
        out.push_back(v->get<std::string>());
      break;  // the first present member decides
    }
  }
  return out;
}

std::vector<std::string> load_real_tokens(const std::string& path, const std::optional<std::string>& key_file,
                                          const SopsRun& sops) {
  // A missing file ends here, before a sops process is started.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::string key;
  if (key_file) {
    key = *key_file;
  } else if (auto own = qy::cli::process_env("SOPS_AGE_KEY_FILE")) {
    key = *own;
  } else {
    key = qy::cli::process_env("HOME").value_or("") + "/.config/sops/age/keys.txt";
  }
  qy::proc::Command cmd(sops.program, {"--decrypt", path});
  // "sops" is looked up in PATH, while a program given with a slash, such as "/opt/bin/sops", is
  // run from that path.
  cmd.search_path = sops.program.find('/') == std::string::npos;
  cmd.env.set("SOPS_AGE_KEY_FILE", key);
  qy::proc::RunOptions opts;
  opts.timeout = sops.timeout;
  opts.stdout_cap = 16u << 20;
  opts.stderr_cap = 64u << 10;
  auto out = qy::proc::run(cmd, opts);
  // Output over the 16 MiB cap is dropped whole, since a document cut short cannot be relied on to
  // list every token.
  if (!out || !out->success() || out->out.truncated) return {};
  return tokens_of_registry(out->out.bytes);
}

// The file is tested before the program, so when both are lacking only the file is named. No
// reason returned does not promise that decryption will succeed.
std::optional<std::string> registry_lack(const std::string& path, const SopsRun& sops) {
  if (auto why = qy::cli::missing_reason(path, qy::cli::Needs::file)) return path + ": " + *why;
  if (auto why = qy::cli::missing_reason(sops.program, qy::cli::Needs::program)) return sops.program + ": " + *why;
  return std::nullopt;
}

std::string_view token_prefix() { return MARROWCAP_TOKEN_PREFIX; }

std::optional<std::string> find_leak(std::string_view text, const std::vector<std::string>& tokens,
                                     std::string_view prefix) {
  for (const auto& t : tokens) {
    // An empty token must be skipped because find("") matches any text at position 0.
    if (t.empty() || text.find(t) == std::string_view::npos) continue;
    return "token(" + std::to_string(t.size()) + "ch," + std::string(qy::text::cut_bytes(t, 4)) + "\u2026) present";
  }
  if (prefix.empty()) return std::nullopt;
  // Written as a sum because text.size() - prefix.size() would wrap around for a text shorter than
  // the prefix.
  for (std::size_t i = 0; i + prefix.size() <= text.size(); ++i) {
    if (text.compare(i, prefix.size(), prefix) != 0) continue;
    // A letter, digit or underscore just before the prefix means it sits inside a longer word, so
    // this position is passed over.
    if (i > 0 && word_char(static_cast<unsigned char>(text[i - 1]))) continue;
    std::size_t n = 0;
    // Counts the token characters that follow the prefix: 29 of them are not a hit, 30 are.
    for (std::size_t j = i + prefix.size(); j < text.size() && token_char(static_cast<unsigned char>(text[j])); ++j) ++n;
    if (n >= 30) return std::string(prefix) + "-shaped token present";
  }
  return std::nullopt;
}

std::optional<std::string> find_leak(std::string_view text, const std::vector<std::string>& tokens) {
  return find_leak(text, tokens, token_prefix());
}

}  // namespace marrowcap::engine
