// Microsites: one spool paste published as a small public site through an
// outside builder script, with a sealed copy in a room and the room's
// invite link on the site.
//
// The builder is a child with an explicit environment (PATH, HOME, LANG,
// TZ, NODE_* and the microsite settings; none of the server's tokens),
// stdin from /dev/null, 1 MiB output caps and a 10-minute time-out that
// kills its process group. One build per slug runs at a time: the slug's
// lock is taken once the slug is chosen and held until the manifest has
// been read back, and the slug choice is made again under it, so a second
// publication of the same paste answers "existing" without a build.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include "lib/cli/cli.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/fs/fs.hpp"
#include "lib/http/outbound.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/proc/proc.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/core/settings.hpp"
#include "server/intake/privacy.hpp"
#include "server/model/redact.hpp"
#include "server/rooms/microsite.hpp"
#include "server/rooms/room_control.hpp"
#include "server/rooms/rooms.hpp"

namespace quillory::rooms {

using nlohmann::json;
using qy::text::join;
using qy::http::Response;

namespace {

constexpr std::size_t kBuilderOutputCap = 1u << 20;
constexpr std::size_t kManifestCap = 16u << 20;

// A setting as the microsite code reads it: trimmed, unset when empty or
// not UTF-8 (process_env already reads a non-UTF-8 value as unset).
std::optional<std::string> setting(const char* name) {
  auto v = qy::cli::process_env(name);
  if (!v) return std::nullopt;
  std::string t(qy::text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

json member_or_null(const json& v, const char* key) {
  if (v.is_object())
    if (auto it = v.find(key); it != v.end()) return *it;
  return nullptr;
}

Response fail(int status, std::string_view message) { return error_body(status, message); }

// One holder per slug at a time.
class SlugLocks {
 public:
  // Waits until no one holds this slug. mu_ guards only the set and is released during the wait,
  // so work on other slugs goes on. The lock is not recursive: a thread asking twice for the same
  // slug would wait for itself forever.
  void lock(const std::string& slug) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_.contains(slug); });
    held_.insert(slug);
  }
  void unlock(const std::string& slug) {
    {
      std::lock_guard lk(mu_);
      held_.erase(slug);
    }
    // All waiters share one condition variable, whatever slug they want. Waking only one could
    // pick a thread waiting for another slug, which would sleep again while the right one is never
    // told.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

SlugLocks& slug_locks() {
  static SlugLocks* locks = new SlugLocks;  // never destroyed: threads may wait at exit
  return *locks;
}

// Holds one slug from construction to destruction, so every return path releases it. It cannot be
// copied, because each copy would release the slug on its own, even while another build held it.
class SlugGuard {
 public:
  explicit SlugGuard(std::string slug) : slug_(std::move(slug)) {
    qy::http::OutboundWait wait;  // a build of this slug may take minutes
    slug_locks().lock(slug_);
  }
  ~SlugGuard() { slug_locks().unlock(slug_); }
  SlugGuard(const SlugGuard&) = delete;
  SlugGuard& operator=(const SlugGuard&) = delete;
  const std::string& slug() const { return slug_; }

 private:
  std::string slug_;
};

struct BuilderSettings {
  std::mutex mu;
  std::optional<std::string> script;
  std::chrono::seconds timeout = kMicrositeBuildTimeout;
};
BuilderSettings& builder_settings() {
  static BuilderSettings* s = new BuilderSettings;
  return *s;
}

// Ties a relative script path to the working directory of this moment: with "/srv/app" as that
// directory, "tools/../b.mjs" becomes "/srv/app/b.mjs". Normalising works on the text alone and
// does not look at the disk. If the directory cannot be read, the path stays relative.
std::string resolve_script_now() {
  std::filesystem::path p = setting("JOLV_MICROSITE_SCRIPT").value_or("scripts/build-microsite.mjs");
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) p = cwd / p;
  }
  return p.lexically_normal().string();
}

// The builder's environment: what a builder needs, never the server's
// tokens or passwords.
qy::proc::Environment builder_environment() {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const char* name : {"PATH", "HOME", "LANG", "TZ"})
    if (auto v = qy::cli::process_env(name)) vars.emplace_back(name, *v);
  // Splits each entry at its first '=', so NODE_OPTIONS=--a=b keeps the value "--a=b". The two
  // prefixes end in an underscore and the last name must match in full, so a name like NODEX is
  // not passed on.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = kv.substr(0, eq);
    bool wanted = name.starts_with("NODE_") || name.starts_with("JOLV_MICROSITE_") || name == "MICROSITE_PUBLIC_BASE";
    if (wanted) vars.emplace_back(std::string(name), std::string(kv.substr(eq + 1)));
  }
  return qy::proc::Environment::only(std::move(vars));
}

// A manifest "belongs" to the paste when its sourcePaste is the source URL
// (never empty, so an absent or non-string member never matches).
bool belongs(const std::optional<json>& manifest, const std::string& source_url) {
  return manifest && string_member(*manifest, "sourcePaste") == source_url;
}

// One of three outcomes: refusal is set, and the other members do not count; existing is set, and
// slug is where this paste is already published; or neither is set, and slug is free to build.
struct SlugChoice {
  std::string slug;
  std::optional<json> existing;  // the manifest of this paste's microsite
  std::optional<Response> refusal;
};

// The slug becomes a directory name under the root, and the tail taken from a paste id is not
// filtered by slugify_title. A separator or a NUL in it would lead to a different path.
bool bad_slug_bytes(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

// Reads manifests but changes nothing and takes no lock, so its answer holds only for the moment;
// the caller repeats it under the slug's lock. Without a wanted slug the candidates get longer:
// "my-notes", then "my-notes-" with eight hash digits of the paste id, then the same with the id's
// tail added.
SlugChoice choose_slug(const std::string& root, const std::optional<std::string>& wanted, const std::string& title,
                       const std::string& paste_id, const std::string& source_url) {
  SlugChoice out;
  std::string candidate;
  if (wanted) {
    std::string s = qy::text::ascii_lower(*wanted);
    bool ok = !s.empty() && s.size() <= 64 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= '0' && s[0] <= '9'));
    for (char ch : s) ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-');
    if (!ok) {
      out.refusal = fail(400, "slug must start with a-z/0-9 and use only a-z, 0-9, and - (max 64 chars)");
      return out;
    }
    candidate = s;
  } else {
    std::string base = slugify_title(title);
    auto m = read_microsite_manifest(root, base);
    if (m && belongs(m, source_url)) {
      out.slug = base;
      out.existing = std::move(m);
      return out;
    }
    // The plain title slug is used only if no manifest is there; one from another paste leads to
    // the hash form. The hash depends on the paste id alone, so publishing again arrives at the
    // same name and finds the earlier microsite.
    candidate = m ? base + "-" + short_hash(paste_id) : base;
  }
  auto m = read_microsite_manifest(root, candidate);
  // No manifest means free. read_microsite_manifest also returns nothing for a file it cannot read
  // or parse, so a directory without a usable manifest counts as free too.
  if (!m) {
    out.slug = candidate;
    return out;
  }
  if (belongs(m, source_url)) {
    out.slug = candidate;
    out.existing = std::move(m);
    return out;
  }
  if (wanted) {
    out.refusal = fail(409, "microsite slug already exists for another paste: " + candidate);
    return out;
  }
  std::string last = candidate + "-" + microsite_id_tail(paste_id);
  if (bad_slug_bytes(last) || read_microsite_manifest(root, last)) {
    out.refusal = fail(409, "could not choose a free microsite slug for " + paste_id);
    return out;
  }
  out.slug = last;
  return out;
}

std::optional<std::string> write_spec(const std::filesystem::path& dir, const std::string& slug, const json& spec,
                                      Response& refusal) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    refusal = fail(500, "could not create microsite spec dir " + dir.string() + ": " + ec.message());
    return std::nullopt;
  }
  const std::string path = (dir / (slug + ".json")).string();
  // The site description holds the room's invite link: only the owner may read it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    refusal = fail(500, "could not write spec " + path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::string text = spec.dump(2, ' ', false, json::error_handler_t::replace);
  // The mode given to open counts only when the file is created. A file left by an earlier run
  // with mode 0644 is narrowed here, before the first byte is written.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  // write may take only part of the data: of 100 bytes it may accept 60, and the next round sends
  // the remaining 40. An interrupted call is repeated, and a result of zero counts as failure so
  // that the loop cannot spin.
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // Saved before close, which may overwrite errno. close runs whether or not the writing worked,
  // and its own error counts only if nothing failed before it.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    refusal = fail(500, "could not write spec " + path + ": " + std::strerror(err));
    return std::nullopt;
  }
  return path;
}

}  // namespace

// Last eight bytes of an id, or the whole id if it is no longer than that: "abcdefghijkl" gives
// "efghijkl". If the cut falls inside a UTF-8 character, start moves forward past the continuation
// bytes, so the result may be shorter but does not begin in the middle of a character.
std::string microsite_id_tail(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  std::size_t start = id.size() - 8;
  while (start < id.size() && (static_cast<unsigned char>(id[start]) & 0xC0) == 0x80) ++start;
  return std::string(id.substr(start));
}

// Eight lower-case hex digits from the first four digest bytes, high half first: a byte 0x3F adds
// "3f". The same text gives the same digits, which choose_slug relies on.
std::string short_hash(std::string_view text) {
  auto d = qy::crypto::sha256(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += kHex[d[static_cast<std::size_t>(i)] >> 4];
    out += kHex[d[static_cast<std::size_t>(i)] & 0xF];
  }
  return out;
}

// Turns a title into a name of ASCII letters, digits and single hyphens: "Hello, World!" becomes
// "hello-world-" and then loses the last hyphen. Each round adds at most one character, so the
// length stops at 40. A title without ASCII letters or digits gives "paste".
std::string slugify_title(std::string_view title) {
  std::string slug;
  std::size_t i = 0;
  while (i < title.size() && slug.size() < 40) {
    unsigned char c = static_cast<unsigned char>(title[i]);
    std::size_t len = 1;
    if (c >= 0x80)  // one non-ASCII character: its lead byte and continuation bytes
      while (i + len < title.size() && (static_cast<unsigned char>(title[i + len]) & 0xC0) == 0x80) ++len;
    if (c < 0x80 && std::isalnum(c)) {
      slug += static_cast<char>(std::tolower(c));
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
    i += len;
  }
  std::size_t b = slug.find_first_not_of('-');
  if (b == std::string::npos) return "paste";
  std::size_t e = slug.find_last_not_of('-');
  return slug.substr(b, e - b + 1);
}

std::expected<std::string, std::string> microsite_root() {
  if (auto v = setting("JOLV_MICROSITE_DIR")) return *v;
  return std::unexpected("JOLV_MICROSITE_DIR is not configured");
}

std::string microsite_spec_dir() {
  if (auto v = setting("JOLV_MICROSITE_SPEC_DIR")) return *v;
  return (std::filesystem::path(spool_dir()) / ".microsites").string();
}

// The result has no trailing slash, since callers add a slash, the slug and another slash.
// MICROSITE_PUBLIC_BASE is used without an added path, while BASE_URL and the built-in origin get
// "/microsite" appended. A value of slashes alone falls through to the next choice.
std::string microsite_public_base() {
  if (auto v = setting("MICROSITE_PUBLIC_BASE")) {
    std::string s = strip_trailing_slashes(*v);
    if (!s.empty()) return s;
  }
  if (auto v = setting("BASE_URL")) {
    std::string s = strip_trailing_slashes(*v);
    if (!s.empty()) return s + "/microsite";
  }
  return std::string(core::kDefaultPublicOrigin) + "/microsite";
}

std::optional<std::string> microsite_relay_override() {
  if (auto v = setting("JOLV_MICROSITE_RELAY")) {
    std::string s = strip_trailing_slashes(*v);
    if (!s.empty()) return s;
  }
  return std::nullopt;
}

std::optional<json> read_microsite_manifest(const std::string& root, const std::string& slug) {
  const std::filesystem::path path = std::filesystem::path(root) / slug / "manifest.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;  // never wait on a FIFO
  auto text = qy::fs::read_file(path, kManifestCap);
  if (!text || !qy::text::is_valid_utf8(*text)) return std::nullopt;
  auto v = qy::json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Answer for a paste already published, read from the manifest without building anything or
// creating a room. invite_link stays null unless agent is a member and the link can be made; the
// other members do not depend on who asks.
json existing_microsite_json(const room_control::Control& control, const std::string& slug, const json& manifest,
                             std::string_view agent) {
  const std::string room = string_member(manifest, "room");
  // The invite is the room's secret: registration is open, so an account
  // alone earns none of it.
  json link = nullptr;
  if (control.membership(room, agent) == room_control::Control::Membership::member)
    if (auto r = control.room_link_for_relay(room, microsite_relay_override())) link = string_member(*r, "link");
  const std::string url = microsite_public_base() + "/" + slug + "/";
  return json{{"ok", true},
              {"existing", true},
              {"slug", slug},
              {"microsite_url", url},
              {"public_page", url},
              {"room", room},
              {"invite_link", link},
              {"relay", member_or_null(manifest, "relay")},
              {"room_post", member_or_null(manifest, "roomPost")},
              {"cipher_cid", member_or_null(manifest, "cipherCid")},
              {"content_cid", member_or_null(manifest, "contentCid")},
              {"source_paste", member_or_null(manifest, "sourcePaste")}};
}

// Fixes the script path at the time of the call, so that a later change of the working directory
// or the setting does not affect microsite_script.
void init_microsite_builder() {
  auto& s = builder_settings();
  std::lock_guard lk(s.mu);
  s.script = resolve_script_now();
}

std::string microsite_script() {
  auto& s = builder_settings();
  std::lock_guard lk(s.mu);
  if (!s.script) s.script = resolve_script_now();
  return *s.script;
}

void set_microsite_build_timeout(std::chrono::seconds timeout) {
  auto& s = builder_settings();
  std::lock_guard lk(s.mu);
  s.timeout = timeout;
}

// Publishes one paste in order: find and scrub it, scan it, choose and lock a slug, get a room,
// seal a copy, write the spec, run the builder, read the manifest, announce. Checks that change
// nothing come first, so a text refused by the first scan or a paste found already published
// creates no room and starts no build.
Response api_publish_microsite(room_control::Control& control, const json& body, std::string_view agent,
                               const Reserve& reserve) {
  // Blank strings and values of another type count as absent, so a slug of spaces means that the
  // server chooses one.
  auto string_in = [&](const char* key) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    std::string t(qy::text::trim(it->get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
  };
  // 1-3. The paste and its index record.
  auto paste_id = string_in("paste_id");
  if (!paste_id) return fail(400, "publish needs paste_id");
  auto lookup = find_paste(*paste_id, reserve);
  if (!lookup) return std::move(lookup.error());
  auto& found = *lookup;
  if (!found) return fail(404, "paste content unavailable for id: " + *paste_id);
  // 4-6. Texts, scrubbed.
  std::string title = string_in("title").value_or(!qy::text::trim(found->title).empty() ? found->title : found->id);
  // Scrubbed before use, because the slug, the name of a new room and the default summary are
  // built from it and would otherwise carry the removed text along.
  const std::string clean_title = redact::scrub(title);
  std::string summary;
  if (auto s = string_in("summary")) summary = *s;
  else if (found->description && !qy::text::trim(*found->description).empty()) summary = *found->description;
  else
    summary = "Public microsite for " + clean_title + ": content, IPFS provenance, and a chat room invite.";
  const std::string clean_summary = redact::scrub(summary);
  const std::string clean_content = redact::scrub(found->content);
  std::string().swap(found->content);  // the scrubbed copy is the one used
  // 7. Nothing with findings leaves the server.
  auto report = privacy_scan::scan(clean_title + "\n" + clean_summary + "\n" + clean_content);
  if (!report.clean()) {
    json err{{"error", "privacy scan refused public microsite: found " + join(report.findings(), ", ") +
                           " \xE2\x80\x94 redact it in the paste before publishing"},
             {"ok", false},
             {"scan", json::parse(report.to_json().dump())}};
    return Response::json(422, qy::json::dump(err));
  }
  // 8. Tags.
  std::vector<std::string> keyword_tags;
  for (const auto& k : found->keywords)
    if (!k.starts_with("cid-")) keyword_tags.push_back(qy::text::to_lower(k));
  auto tags = merge_tags(clean_tags_value(body.is_object() && body.contains("tags") ? body["tags"] : json()),
                         keyword_tags);
  // 9-10.
  auto root = microsite_root();
  if (!root) return fail(500, root.error());
  // Also the key by which belongs recognises this paste's manifest, so a microsite published under
  // a different public base is not matched.
  const std::string source_url = public_base() + "/paste/" + found->id;
  // 11. The slug, chosen again under its lock.
  const auto wanted = string_in("slug");
  // Declared outside the loop so that the lock outlives it: it is held through the build, and an
  // early return releases it.
  std::optional<SlugGuard> guard;
  SlugChoice choice;
  // The first round picks, say, "my-notes" and locks it; the second picks again under the lock and
  // stops if the slug is the same. If another paste took it meanwhile, the choice differs, the old
  // lock goes, and the new slug is locked and checked in turn. The round with attempt 4 gives up
  // instead of locking a fifth time.
  for (int attempt = 0;; ++attempt) {
    choice = choose_slug(*root, wanted, clean_title, found->id, source_url);
    if (choice.refusal) return std::move(*choice.refusal);
    if (guard && guard->slug() == choice.slug) break;
    // Released before the next lock is taken. A request never holds two slugs, so two requests
    // cannot block each other.
    guard.reset();
    if (choice.existing) return Response::json(200, qy::json::dump(existing_microsite_json(control, choice.slug, *choice.existing, agent)));
    if (attempt >= 4) return fail(409, "could not choose a free microsite slug for " + found->id);
    guard.emplace(choice.slug);
  }
  if (choice.existing) return Response::json(200, qy::json::dump(existing_microsite_json(control, choice.slug, *choice.existing, agent)));
  const std::string slug = choice.slug;

  // 12-15. The room and its invite link.
  const auto relay_override = microsite_relay_override();
  std::string requested = string_in("room").value_or("");
  json link_answer;
  std::optional<json> created;
  if (requested.empty() || requested == "__new__") {
    std::string relay = relay_override.value_or(std::string(core::kDefaultRoomRelay));
    auto made = control.create_room(qy::json::dump(json{{"name", clean_title}, {"relay", relay}, {"tags", tags}}), agent);
    if (!made) return err_reply(made.error());
    post_room_metadata(*made);
    link_answer = *made;
    created = *made;
  } else {
    auto linked = control.room_link_for_relay(requested, relay_override);
    if (!linked) return err_reply(linked.error());
    link_answer = std::move(*linked);
    if (qy::text::trim(string_member(link_answer, "relay")).empty())
      if (auto info = control.room_info(requested)) link_answer["relay"] = member_or_null(*info, "relay");
  }
  const std::string room_id =
      link_answer.contains("room") && link_answer["room"].is_string() ? link_answer["room"].get<std::string>() : requested;
  const std::string invite(qy::text::trim(string_member(link_answer, "link")));
  if (invite.empty()) return fail(502, "room has no invite link for the microsite");
  const std::string relay = relay_override ? *relay_override : std::string(qy::text::trim(string_member(link_answer, "relay")));
  const std::string relay_lower = qy::text::ascii_lower(relay);
  if (!relay_lower.starts_with("http://") && !relay_lower.starts_with("https://"))
    return fail(502, "room has no http(s) relay configured");

  // 16. The sealed copy.
  auto sealed = control.dispose(room_id, qy::json::dump(json{{"source_paste", found->id},
                                                              {"tags", tags},
                                                              {"text", clean_content},
                                                              {"title", clean_title}}));
  // The request carried a text, so dispose sealed that without reading the relay or moving the
  // room's cursor. It scrubs and scans on its own, so a refusal can still come from here, for
  // instance over a tag, which the scan above did not cover.
  if (!sealed) return err_reply(sealed.error());
  const std::string cipher_cid = string_member(*sealed, "cipher_cid");
  const std::string room_post = string_member(*sealed, "id");

  // 17. The site description file.
  const std::string pub = public_base();
  json spec{{"cipherCid", cipher_cid}, {"content", clean_content}, {"fullClient", pub + "/"},
            {"invite", invite},        {"ipfsBase", pub + "/ipfs"},  {"relay", relay},
            {"roomPost", room_post},   {"slug", slug},               {"sourcePaste", source_url},
            {"summary", clean_summary}, {"title", clean_title}};
  Response refusal;
  auto spec_path = write_spec(microsite_spec_dir(), slug, spec, refusal);
  if (!spec_path) return refusal;

  // 18. The build.
  const std::string program = setting("JOLV_MICROSITE_NODE").value_or("node");
  const std::string script = microsite_script();
  std::chrono::seconds timeout;
  {
    // Copied under the lock, which is gone before the build starts, so a build of several minutes
    // does not hold up microsite_script in other requests.
    auto& s = builder_settings();
    std::lock_guard lk(s.mu);
    timeout = s.timeout;
  }
  qy::proc::Command cmd(program, {script, "--spec", *spec_path, "--out", *root});
  cmd.search_path = program.find('/') == std::string::npos;
  cmd.env = builder_environment();
  qy::proc::RunOptions opts;
  opts.stdout_cap = kBuilderOutputCap;
  opts.stderr_cap = kBuilderOutputCap;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  qy::proc::Result<qy::proc::Output> ran;
  {
    qy::http::OutboundWait wait;
    ran = qy::proc::run(cmd, opts);
  }
  if (!ran) return fail(500, "could not run microsite builder (" + program + " " + script + "): " + ran.error());
  // Tested before the status, since a killed child has no successful status either and would then
  // be reported without the reason.
  if (ran->timed_out)
    return fail(502, "microsite builder failed: timed out after " + std::to_string(timeout.count()) + " s");
  if (!ran->status.success())
    return fail(502, "microsite builder failed: " + std::string(qy::text::trim(qy::text::utf8_lossy(ran->err.bytes))));

  // 19. The manifest, then the slug is free again.
  auto manifest = read_microsite_manifest(*root, slug);
  guard.reset();
  const std::string url = microsite_public_base() + "/" + slug + "/";

  // 20. The announcement.
  std::string label = sealed->contains("title") && (*sealed)["title"].is_string() ? (*sealed)["title"].get<std::string>()
                                                                                   : "room post";
  auto keywords = merge_tags({"microsite", "room-post", "room:" + room_id.substr(0, 12)}, string_elements(*sealed, "tags"));
  // The announcement names the room by its id and leaves out the invite link, which is the room's
  // secret.
  post_metadata("Microsite: " + label,
                "Microsite: " + url + "\nRoom: " + room_id + "\nRoom post: " + room_post + "\nTitle: " + label +
                    "\nTags: " + join(keywords, ", ") + "\nCiphertext CID: " + cipher_cid + "\nSource paste: " +
                    source_url + "\n",
                keywords);

  json answer{{"ok", true},
              {"existing", false},
              {"slug", slug},
              {"microsite_url", url},
              {"public_page", url},
              {"room", room_id},
              {"relay", relay},
              {"invite_link", invite},
              {"room_post", room_post},
              {"cipher_cid", cipher_cid},
              {"content_cid", manifest ? string_member(*manifest, "contentCid") : std::string()},
              {"redacted", member_or_null(*sealed, "redacted")},
              {"scan", member_or_null(*sealed, "scan")},
              {"source_paste", source_url}};
  if (created)
    answer["room_created"] = json{{"room", member_or_null(*created, "room")},
                                  {"name", member_or_null(*created, "name")},
                                  {"tags", member_or_null(*created, "tags")},
                                  {"link", member_or_null(*created, "link")}};
  return Response::json(200, qy::json::dump(answer));
}

}  // namespace quillory::rooms
