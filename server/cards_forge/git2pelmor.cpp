// "git2pelmor": inspect what a paste would become as a crate, or publish it.
#include <chrono>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "lib/crypto/crypto.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/text.hpp"
#include "server/cards_forge/crate.hpp"
#include "server/cards_forge/family.hpp"
#include "server/cards_forge/registry.hpp"
#include "server/model/spool.hpp"

namespace quillory::plugins::git2pelmor {

namespace {

using namespace cards_forge;

constexpr Declaration kDeclaration{
    "git2pelmor", "0.1.0",
    "Push a paste's fenced Rust block to the Pelmor registry — inspect the sparse index, or publish the .crate "
    "in-process"};

// The fallback applies only when the key is missing. A key that is present with an empty value
// returns that empty value.
std::string param(const PluginInput& in, const char* key, std::string_view fallback = "") {
  auto it = in.params.find(key);
  return it != in.params.end() ? it->second : std::string(fallback);
}

// The paste text: the input's content, else the stored paste the id names
// ("build/{cid}/..." names {cid}).
std::string paste_text(const PluginInput& in) {
  std::string text = qy::text::utf8_lossy(in.content);
  // Content made only of blanks counts as absent, so the stored paste is used instead.
  if (!qy::text::trim(text).empty()) return text;
  std::string_view key = in.id;
  if (key.starts_with("build/")) {
    key.remove_prefix(6);
    // For "build/42/log" the prefix is cut to leave "42/log", and this keeps "42". With no second
    // slash find returns npos and the whole rest is kept.
    key = key.substr(0, key.find('/'));
  }
  auto stored = storage::load_content(key);
  return stored ? qy::text::utf8_lossy(*stored) : std::string();
}

// Seconds since the epoch, with a clock set before 1970 clamped to zero.
std::int64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Asks the registry's index about this crate name and turns whatever comes back into report text.
// A failed call or an odd status becomes a "could not tell" line and not an error, so the rest of
// the inspection still reaches the reader.
std::string registry_line(const CrateSource& c) {
  auto r = pelmor_call("GET", "/cargo/index/" + index_path_for(c.name), "", "");
  if (!r) return fmt::format("In the registry: could not tell — {}\n", r.error());
  if (r->status == 404) return "In the registry: no — the name is free\n";
  std::string body = qy::text::utf8_lossy(r->body);
  if (r->status != 200)
    return fmt::format("In the registry: could not tell (HTTP {}: {})\n", r->status, qy::text::trim(body));
  auto versions = index_versions(body);
  // An index entry can exist and yet yield no versions, which is reported apart from the 404 case.
  if (versions.empty()) return "In the registry: no — published versions: none\n";
  std::string out = fmt::format("In the registry: yes — published versions: {}\n", fmt::join(versions, ", "));
  for (const auto& v : versions)
    if (v == c.version) {
      out += fmt::format("  {} {} is already there: publishing again will be refused by the\n", c.name, c.version);
      out += "  registry unless the version is bumped.\n";
      // One warning is enough even if the version is listed more than once.
      break;
    }
  return out;
}

// Collects facts about the paste without publishing. A paste that gives no crate is still a valid
// report: the reason from crate_from goes on the Crate line and the caller answers "ok". The
// registry is asked only when there is a crate name to ask about.
std::string inspect_report(const PluginInput& in, const SplitPaste& p, std::string_view body) {
  std::string out = fmt::format("Paste: {}\n", in.id);
  auto title = p.header.find("Title");
  out += fmt::format("Title: {}\n", title != p.header.end() ? title->second : "N/A");
  out += fmt::format("Size: {} lines, {} bytes\n", count_lines(body), body.size());
  out += fmt::format("Registry: {}\n", pelmor_url());
  auto crate = crate_from(in.id, p.header, body);
  if (!crate) {
    out += fmt::format("Crate: none — {}\n", crate.error());
  } else {
    // Without a fence language there is no fence to describe, and the suffix stays empty.
    std::string fence = crate->fence_language
                            ? fmt::format("  (from a ```{} fence, {} lines)", *crate->fence_language, crate->source_lines)
                            : "";
    out += fmt::format("Crate: {} {}{}\n", crate->name, crate->version, fence);
    out += fmt::format("Manifest: {}\n", crate->manifest_from_paste ? "from the paste's ```toml fence"
                                                                    : "generated (name, version, edition 2021)");
    out += registry_line(*crate);
  }
  std::string_view t = qy::text::trim(body);
  // A leading URL only adds a remark to the last line; it does not affect whether the body counts
  // as a crate.
  bool git_url = t.starts_with("https://") || t.starts_with("git@") || t.starts_with("http://");
  out += fmt::format("Reads as: {} ({} bytes of body{})\n",
                     is_crate_cargo_toml(body) || is_rust_source(body) ? "a publishable crate" : "not a crate",
                     body.size(), git_url ? ", and a git URL" : "");
  return out;
}

// Goes from crate to archive to upload and stops at the first step that fails, with that step's
// message as the answer. Nothing is sent until the archive has been built.
PluginOutput publish(const PluginInput& in, const SplitPaste& p, std::string_view body) {
  auto crate = crate_from(in.id, p.header, body);
  if (!crate) return status_output("error", crate.error());
  auto archive = build_crate_archive(*crate, now_seconds());
  if (!archive) return status_output("error", archive.error());
  // Hashed from the very bytes that are uploaded, so the digest shown to the user can be compared
  // with what the registry stores.
  std::string digest = qy::crypto::sha256_hex(*archive);
  auto r = pelmor_call("PUT", "/cargo/api/v1/crates/new", "application/octet-stream",
                       publish_body(crate->name, crate->version, in.id, *archive));
  if (!r) return status_output("error", r.error());
  std::string answer(qy::text::trim(qy::text::utf8_lossy(r->body)));
  // Only 200 counts as success; even another 2xx status such as 201 is reported as a refusal.
  if (r->status != 200)
    return status_output("error", fmt::format("the registry refused {} {} with HTTP {}: {}", crate->name,
                                              crate->version, r->status, answer));
  return status_output("ok", fmt::format("published {} {}\n  .crate: {} B, sha256 {}\n  indexed: GET {}/cargo/index/{}\n"
                                         "  answer: {}",
                                         crate->name, crate->version, archive->size(), digest, pelmor_url(),
                                         index_path_for(crate->name), answer.empty() ? "200 OK" : answer));
}

PluginResult execute(const PluginInput& in) {
  std::string action = param(in, "action", "detect");
  // Loaded before the action is looked at, since detect, inspect and publish all work on it.
  std::string text = paste_text(in);
  if (action == "detect") {
    bool toml = is_crate_cargo_toml(text);
    bool rust = is_rust_source(text);
    PluginOutput out{{"is_publishable", toml || rust ? "true" : "false"},
                     {"detected_type", toml ? "cargo_toml" : rust ? "rust_source" : "unknown"}};
    if (toml || rust) out["tile_html"] = render_git2pelmor_tile_html(in.id, param(in, "base_path"));
    return out;
  }
  // Unknown actions are turned away here, so below this line the action is either inspect or
  // publish.
  if (action != "inspect" && action != "publish") return unknown_action(action);
  SplitPaste p = split_paste(text);
  std::string body = without_sheaf_section(p.body);
  // The check comes after splitting, so a paste with headers but no body is caught as well. The
  // message names the id because a card opened under another id may have no stored paste behind
  // it.
  if (qy::text::trim(body).empty())
    return status_output("error", fmt::format("this card's id is {}, and no paste body was found for it — open the "
                                              "paste itself and press {} there",
                                              in.id, action));
  if (action == "inspect") return status_output("ok", inspect_report(in, p, body));
  return publish(in, p, body);
}

}  // namespace

std::unique_ptr<plugin::Plugin> make_plugin() { return make_card_plugin(kDeclaration, execute); }

// The id is needed in two encodings: attr sits in a quoted script string inside onclick, html_id
// in an element id. The browser decodes both to the same text, which is how the script finds its
// output box. The prefix stands unquoted in the template, so js_string has to bring its own
// quotes.
std::string render_git2pelmor_tile_html(std::string_view id, std::string_view base_path) {
  std::string attr = qy::text::js_attr(id);
  std::string html_id = qy::text::html_escape(id);
  std::string prefix = qy::text::js_string(without_trailing_slashes(base_path));
  // This text is a format string, so each brace of the script is doubled; a single one would be
  // taken as a replacement field.
  return fmt::format(
      R"HTML(<div class="git2pelmor-tile" style="background:#1a1a2e;border:1px solid #f90;border-radius:8px;padding:15px;margin:15px 0;font-family:monospace">
<h3 style="color:#f90;margin:0 0 10px 0">📦 Push to Pelmor</h3>
<p style="color:#ccc;font-size:13px;margin:0 0 10px 0">Publish this crate to the local Pelmor artifact registry</p>
<div style="display:flex;gap:10px;flex-wrap:wrap">
<button class="git2pelmor-btn" onclick="git2pelmorAction('{0}','inspect')" style="background:#f90;color:#000;border:none;padding:8px 16px;border-radius:4px;cursor:pointer">🔍 Inspect</button>
<button class="git2pelmor-btn" onclick="git2pelmorAction('{0}','publish')" style="background:#ff6600;color:#fff;border:none;padding:8px 16px;border-radius:4px;cursor:pointer">🚀 Publish to Pelmor</button>
</div>
<pre id="git2pelmor-output-{1}" style="background:#0d0d1a;padding:10px;border-radius:4px;margin-top:10px;max-height:300px;overflow:auto;font-size:12px;display:none;white-space:pre-wrap"></pre>
</div>
<script>
function git2pelmorAction(id,action){{
  const prefix={2};
  const pre=document.getElementById('git2pelmor-output-'+id);
  if(!pre)return;
  pre.style.display='block';
  pre.textContent='⏳ '+action+'...';
  fetch(prefix+'/plugin/git2pelmor/'+encodeURIComponent(id),{{method:'POST',headers:{{'Content-Type':'application/json'}},body:JSON.stringify({{action:action}})}})
  .then(r=>r.json())
  .then(data=>{{pre.textContent=data.status==='ok'?'✅ OK\n'+data.output:'❌ Error\n'+data.output;}})
  .catch(err=>{{pre.textContent='❌ '+err;}});
}}
</script>)HTML",
      attr, html_id, prefix);
}

}  // namespace quillory::plugins::git2pelmor
