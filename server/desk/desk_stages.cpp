/*
 * Serves the desk over HTTP: two GET views rebuild the desk for the request, and five POST stages
 * tag catalogue rows, relate posts, send tasks to the enricher, collect task files and write a
 * digest. The POST handlers first pass through gate for the agent's name, and the handlers that
 * read post texts claim a share of the work budget through DeskWork before the reading starts.
 * Results that outlive a request are on disk: the catalogue under the spool, and the state
 * directory where relate, fetch and build leave their files. Tagging rewrites the catalogue
 * itself, so it reads and replaces it under locks. Enrich, fetch and build can also store their
 * text as a paste through record, and a failure there leaves the stage's own answer standing.
 */
#include "server/desk/desk_stages.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "lib/fs/fs.hpp"
#include "lib/http/body.hpp"
#include "lib/http/client.hpp"
#include "lib/json/value.hpp"
#include "lib/json/writer.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"
#include "lib/text/unicode.hpp"
#include "server/core/bounds.hpp"
#include "server/core/paste_work.hpp"
#include "server/core/settings.hpp"
#include "server/desk/desk.hpp"
#include "server/desk/xref_build.hpp"
#include "server/intake/create_paste.hpp"
#include "server/intake/identity.hpp"
#include "server/model/index.hpp"

namespace quillory::ostrevo {

namespace {

using qy::http::Request;
using qy::http::Response;

// The function-local static is built on the first call, so the logger does not depend on the order
// in which globals are initialised.
qy::log::Logger& log() {
  static qy::log::Logger l{"quillory::ostrevo"};
  return l;
}

Response json_answer(int status, const nlohmann::json& v) { return Response::json(status, qy::json::dump(v)); }
// Produces the {"error": text} shape, the same one json_error_text unpacks.
Response error(int status, std::string_view text) { return json_answer(status, nlohmann::json{{"error", std::string(text)}}); }

// Owns one descriptor; -1 means it owns nothing. A copy would close the same number twice, so
// ownership is handed over by hand: take the number, then set the source to -1, as lock_catalogue
// does.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);  // closing releases the flock
  }
};

// Reads from the descriptor's current offset to end of file. tag_posts uses it on the locked
// descriptor instead of reopening the path, so the bytes come from the very file the lock covers.
std::expected<std::string, std::string> read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      return std::unexpected(qy::text::os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Opens the catalogue and holds an exclusive flock on the file the path
// names once the lock is granted (a rename by another holder meanwhile
// means the locked file is no longer the catalogue: lock the new one).
std::expected<void, std::string> lock_catalogue(const std::string& path, Fd& f) {
  // Each turn opens the path afresh. When the file turns out to be stale, g goes out of scope and
  // drops the useless lock before the next try. Sixteen replacements in a row end in an error
  // instead of an endless loop.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Fd g;
    // A read-only descriptor is enough for flock. O_CLOEXEC matters because the lock belongs to
    // the open file description: a program started meanwhile would inherit the descriptor and
    // could keep the lock held after it is closed here.
    g.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (g.fd < 0) return std::unexpected(qy::text::os_error_text(errno));
    // Blocks until the lock is granted; only an interruption by a signal leads to another attempt.
    while (::flock(g.fd, LOCK_EX) != 0)
      if (errno != EINTR) return std::unexpected(qy::text::os_error_text(errno));
    // fstat describes the file that was locked, stat the file the path names now. Device and inode
    // together identify a file, so both must match before the lock means anything.
    struct stat a{}, b{};
    if (::fstat(g.fd, &a) != 0) return std::unexpected(qy::text::os_error_text(errno));
    if (::stat(path.c_str(), &b) != 0) return std::unexpected(qy::text::os_error_text(errno));
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      // Hands the descriptor to the caller. Without resetting g.fd, its destructor would close the
      // descriptor on return and release the lock just obtained.
      f.fd = g.fd;
      g.fd = -1;
      return {};
    }
  }
  return std::unexpected(std::string("the catalogue kept being replaced"));
}

// Prefers the "error" string of a JSON body and falls back to the raw body, so a log line has the
// answer's text even when the body has another shape.
std::string json_error_text(const Response& r) {
  auto v = qy::json::parse(r.body);
  if (v && v->is_object() && v->contains("error") && (*v)["error"].is_string()) return (*v)["error"].get<std::string>();
  return r.body;
}

}  // namespace

// ---- tag -------------------------------------------------------------------

std::expected<nlohmann::json, std::string> tag_posts(const std::string& spool, bool dry_run, const std::string& agent) {
  // Scans the whole catalogue into a new text in memory and replaces the file only at the end, so
  // an error on the way leaves the catalogue as it was. A dry run takes the same path through the
  // rows but neither locks nor writes.
  const std::string q = query();
  const std::string path = index_path(spool).string();
  // From the read to the rename: no append of this process or of a batch
  // run (the index writers' lock) nor of a program that takes the
  // catalogue's own flock can fall between.
  std::optional<handlers::IndexWriteLock> guard;
  // Declared after guard, so it is destroyed first: the flock is released before the index
  // writers' lock, the reverse of the order they are taken in. Both last until the function
  // returns, past the final write.
  Fd f;
  std::string text;
  if (!dry_run) {
    guard.emplace(spool);
    // The index writers' lock is already held here. Keep this order, and keep both ahead of the
    // read, or an append made after the read would be lost when the file is replaced.
    if (auto l = lock_catalogue(path, f); !l) return std::unexpected(fmt::format("read {}: {}", path, l.error()));
    auto t = read_fd(f.fd);
    if (!t) return std::unexpected(fmt::format("read {}: {}", path, t.error()));
    text = std::move(*t);
  } else {
    auto t = qy::fs::read_file(path);
    if (!t) return std::unexpected(fmt::format("read {}: {}", path, t.error()));
    text = std::move(*t);
  }
  // Checked over the whole text before any row is touched, so one bad byte stops the run with
  // nothing written.
  if (!qy::text::is_valid_utf8(text)) return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path));

  std::string out;
  // The extra 4096 bytes leave room for added keywords and authors, which make the output longer
  // than the input.
  out.reserve(text.size() + 4096);
  std::uint64_t tagged = 0, already = 0;
  std::vector<std::string> changed;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    // A last line without a newline runs to the end of the text; it still gets a newline in the
    // output.
    std::string_view line = std::string_view(text).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    start = lf == std::string::npos ? text.size() : lf + 1;
    // A carriage return is dropped only as part of a CR LF ending. On an unterminated last line it
    // stays part of the line.
    if (lf != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto v = qy::json::parse(line);
    // A line that is not JSON, a blank one included, is carried over instead of dropped, so the
    // rewrite loses no line it cannot read.
    if (!v) {
      out.append(line);
      out += '\n';
      continue;
    }
    nlohmann::json row = std::move(*v);
    if (is_his(row, q)) {
      std::vector<std::string> keywords = string_keywords(row);
      // Keywords are compared in lower case, so a row already tagged in another letter case does
      // not get the keyword a second time.
      bool has = false;
      for (const auto& k : keywords)
        if (qy::text::to_lower(k) == q) has = true;
      // q is never empty: a missing author is not his.
      const std::string_view author = str_member(row, "author");
      const bool authored = qy::text::to_lower(author) == q, authorless = author.empty();
      // A row counts as already tagged only when it has both the keyword and the author. With the
      // keyword but no author it falls to the next branch, which fills in the author.
      if (has && authored) {
        ++already;
      } else if (row.is_object()) {
        if (!has) keywords.push_back(q);
        row["keywords"] = keywords;
        // An author is written only where it is missing or differs from q by letter case alone. A
        // row that names somebody else keeps that name and gains at most the keyword.
        if (authored || authorless) row["author"] = q;
        ++tagged;
        // Ids are gathered for the log and reported only once the new catalogue is in place. A row
        // without a string id is still tagged and counted.
        if (auto id = row.find("id"); id != row.end() && id->is_string()) changed.push_back(id->get<std::string>());
      }
    }
    // Parsed rows are serialised anew whether or not they were changed, so their spacing may
    // differ from the input even where their content does not.
    out += qy::json::dump(row);
    out += '\n';
  }

  // Built before anything is written, so a dry run returns the counts a real run over the same
  // bytes would give and leaves no directory or backup behind.
  nlohmann::json answer = {{"already", already}, {"dry_run", dry_run}, {"index", path}, {"query", q}, {"tagged", tagged}};
  if (dry_run) return answer;

  const std::filesystem::path dir = state_dir(spool);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("mkdir {}: {}", dir.string(), qy::text::os_error_text(ec.value())));
  const std::filesystem::path backup = dir / "index.before-tag.jsonl";
  struct stat st{};
  // lstat does not follow links, so even a dangling symlink under this name counts as an existing
  // backup and is left alone. The backup comes before the rewrite, and failing to make it ends the
  // run with the catalogue untouched.
  if (::lstat(backup.c_str(), &st) != 0) {
    // Made once, from the bytes this run read; never overwritten.
    auto b = qy::fs::create_exclusive_whole(backup, text, 0644);
    if (!b) return std::unexpected(fmt::format("backup: {}", b.error()));
  }
  qy::fs::AtomicOptions opts;
  opts.mode = 0666;
  // The replacement gives the path a new inode. Another program waiting for the flock on the old
  // file then sees the mismatch that lock_catalogue tests for and has to open the path again.
  if (auto w = qy::fs::write_atomic(path, out, opts); !w) return std::unexpected(fmt::format("write tmp: {}", w.error()));
  for (const auto& id : changed) log().info("ostrevo: tag set {} on {} (asked by {})", q, id, agent.empty() ? "-" : agent);
  log().info("ostrevo: tagged {} posts as {} ({} already tagged)", tagged, q, already);
  return answer;
}

// ---- relate ------------------------------------------------------------------

std::expected<nlohmann::json, std::string> relate(const std::string& spool,
                                                  const std::function<bool(std::uint64_t)>& reserve) {
  // Supplies the real cross-reference builder; relate_with takes it as a parameter, so the rest of
  // the stage can run with another graph source.
  return relate_with(spool, [](const std::string& s, const std::string& q) { return xref::build(s, q, "", 200); },
                     reserve);
}

// Scores each pair of posts by shared words over all distinct words of both, keeps the three best
// matches per post, adds the cross-reference graph, and writes the result to relate.json before
// returning it. An empty reserve function means no budget is asked for.
std::expected<nlohmann::json, std::string> relate_with(const std::string& spool, const GraphBuild& graph,
                                                       const std::function<bool(std::uint64_t)>& reserve) {
  const std::string q = query();
  std::vector<nlohmann::json> posts;
  for (auto& row : load_index(spool))
    if (is_his(row, q)) posts.push_back(std::move(row));
  if (reserve) {
    std::vector<const nlohmann::json*> rows;
    for (const auto& row : posts) rows.push_back(&row);
    // Asked before any body is read, since the point is to refuse the work while it is still
    // cheap. The text "refused" is a placeholder for relate_handler, which answers with the
    // response kept in DeskWork instead.
    if (!reserve(desk_text_bytes(spool, rows))) return std::unexpected(std::string("refused"));
  }
  std::map<std::string, std::string> titles;
  std::map<std::string, std::unordered_set<std::string>> toks;
  const std::uint64_t each = core::bounds().file_view;
  // Shared by all posts in catalogue order, on top of the limit per post. With 100 bytes left and
  // a larger per-post limit, the next body is read with a limit of 100; once nothing is left,
  // later posts are compared by title and description.
  std::uint64_t left = kDeskTextBudget;
  for (const auto& row : posts) {
    const std::string id = row["id"].get<std::string>();
    const std::string title(str_member(row, "title")), description(str_member(row, "description"));
    titles[id] = title;
    std::string text = title + " " + description + " ";
    {
      PostText t = body_within(spool, row, std::min(each, left));
      // The inner min keeps the unsigned counter from wrapping to a huge value should a text be
      // longer than what is left.
      left -= std::min(left, static_cast<std::uint64_t>(t.text.size()));
      text += t.text;
    }
    toks[id] = tokens(text);
  }
  // Intersections through an inverted index: pairs sharing no token score 0
  // and are dropped anyway, so the result equals the all-pairs walk.
  std::map<std::string, std::vector<std::string>> holders;
  // Walking the ordered map appends ids in ascending order. As each token set holds a word once,
  // an id appears at most once per word, which makes the counts below true intersection sizes.
  for (const auto& [id, set] : toks)
    for (const auto& w : set) holders[w].push_back(id);
  nlohmann::json similar = nlohmann::json::object();
  for (const auto& [a, aset] : toks) {
    std::map<std::string, std::size_t> inter;
    for (const auto& w : aset)
      for (const auto& b : holders[w])
        if (b != a) ++inter[b];
    std::vector<std::pair<double, std::string>> cand;  // ascending id order from the map
    for (const auto& [b, n] : inter) {
      // Words in either set: the two sizes added, less the shared words counted twice. Sets of 10
      // and 14 words sharing 4 give 10 + 14 - 4 = 20, and so a score of 4 / 20 = 0.2.
      const std::size_t uni = aset.size() + toks[b].size() - n;
      if (uni == 0) continue;
      const double score = static_cast<double>(n) / static_cast<double>(uni);
      // The threshold is tested on the exact score and only then is it rounded to three decimals:
      // 1 / 20 just passes, and 3 / 17 is stored as 0.176.
      if (score >= 0.05) cand.emplace_back(std::round(score * 1000.0) / 1000.0, b);
    }
    // Highest score first. The sort has to be stable so that equal rounded scores stay in
    // ascending id order, which keeps the choice of three the same from run to run.
    std::stable_sort(cand.begin(), cand.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < cand.size() && i < 3; ++i)
      list.push_back({{"id", cand[i].second}, {"score", cand[i].first}, {"title", titles[cand[i].second]}});
    similar[a] = std::move(list);
  }
  const xref::Graph g = graph(spool, q);
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& r : g.tasks)
    tasks.push_back({{"chats", r.chats.size()},
                     {"cids", r.cids.size()},
                     {"commits", r.commits.size()},
                     {"next", r.next},
                     {"posts", r.post_count},
                     {"priority", r.priority},
                     {"prs", r.prs.size()},
                     {"repos", r.repos},
                     {"slug", r.slug},
                     {"status", r.status}});
  const xref::Counts& c = g.counts;
  nlohmann::json counts = {{"branches", c.branches}, {"chats", c.chats},     {"cids", c.cids},       {"commits", c.commits},
                           {"matched", c.matched},   {"orphans", c.orphans}, {"posts", c.posts},     {"prs", c.prs},
                           {"repos", c.repos},       {"tasks", c.tasks},     {"with_posts", c.with_posts}, {"with_prs", c.with_prs}};
  nlohmann::json result = {{"generated", local_now("%Y-%m-%d %H:%M:%S")},
                           {"posts", posts.size()},
                           {"query", q},
                           {"similar", std::move(similar)},
                           {"xref", {{"counts", std::move(counts)}, {"orphans", g.orphans.size()}, {"tasks", std::move(tasks)}}}};
  const std::filesystem::path file = state_dir(spool) / "relate.json";
  // A failed write fails the stage, so a successful answer means the same result is also on disk.
  if (auto w = write_json(file, result); !w) return std::unexpected(fmt::format("write {}: {}", file.string(), w.error()));
  return result;
}

// ---- recording -------------------------------------------------------------------

std::optional<std::string> record(const std::string& spool, const std::string& title, const std::string& text) {
  // Stores a stage's text as a paste and returns its id. Failures come back as nullopt after a
  // warning in the log, so callers report a null paste and need not undo the stage's other work.
  model::Paste paste;
  paste.content = text;
  paste.title = title;
  // The description is a clipped piece of the same text, while the content keeps all of it.
  paste.description = clip(text, 160);
  paste.keywords = std::vector<std::string>{query(), "desk"};
  Response r = handlers::create_paste_as(paste, spool, std::nullopt, handlers::CreateOptions{.qid_hand_off = false});
  if (r.status != 200) {
    log().warn("ostrevo: could not record {}: {}", title, json_error_text(r));
    return std::nullopt;
  }
  // The intake names the paste, also one stored before under another title.
  auto v = qy::json::parse(r.body);
  if (v && v->is_object() && v->contains("id") && (*v)["id"].is_string()) return (*v)["id"].get<std::string>();
  log().warn("ostrevo: could not record {}: the intake's answer names no paste", title);
  return std::nullopt;
}

// ---- enricher ----------------------------------------------------------------

std::chrono::milliseconds& enricher_timeout() {
  // Returned by reference, so a caller can change the limit for later calls; call_enricher reads
  // it anew each time. The default of 600000 ms is ten minutes.
  static std::chrono::milliseconds t{600000};
  return t;
}

// Posts one request and returns the parsed reply, or an error text for a failed connection, an
// unreadable body or a status outside 200 to 299.
std::expected<nlohmann::json, std::string> call_enricher(const std::string& base, const nlohmann::json& request) {
  qy::http::ClientRequest r;
  r.method = "POST";
  r.url = base + "/api/enrich";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = qy::json::dump(request);
  r.timeout = enricher_timeout();
  // Connecting may not outlast the whole call: with the default it gets 10 seconds, and with a
  // total of 2000 ms it gets 2000 ms as well.
  r.connect_timeout = std::min(r.timeout, std::chrono::milliseconds(10000));
  // The same cap goes on the announced length and on the body itself, because a reply need not
  // announce its length, or announce it truthfully.
  r.max_declared_length = kEnricherReplyCap;
  r.max_body_length = kEnricherReplyCap;
  auto answer = qy::http::Client().send(r);
  if (!answer) return std::unexpected(fmt::format("enricher unreachable at {}: {}", base, answer.error().message));
  // Parsed before the status is looked at, so a refusal's JSON ends up in the error text. enrich
  // relies on that when it searches the text for "cap reached".
  auto v = qy::json::parse(answer->body);
  if (!v) return std::unexpected(fmt::format("enricher answered {} with unreadable body: {}", qy::http::status_line(answer->status), v.error()));
  if (answer->status >= 200 && answer->status < 300) return std::move(*v);
  return std::unexpected(fmt::format("enricher answered {}: {}", qy::http::status_line(answer->status), qy::json::dump(*v)));
}

// ---- routes ----------------------------------------------------------------------

Response no_agent() {
  // Serves both as the routes' answer to unidentified callers and as the handlers' own refusal, so
  // a client gets the same 401 with the login path either way.
  return json_answer(401, {{"error", "login required for the desk's write stages"}, {"login", core::base_path() + "/login"}});
}

// Yields the agent's name or a finished 401. The write handlers call it before doing anything
// else, and use the name in their log lines.
std::expected<std::string, Response> gate(const Request& req, accounts::Sessions& sessions) {
  if (auto agent = handlers::current_agent(req, sessions)) return *agent;
  return std::unexpected(no_agent());
}

namespace {

// The desk holds every text of its posts at once, and matches each on its
// words (a lower-cased copy and their set): per byte of the texts read
// (measured with bench/archives, rows whole_desk_*).
constexpr std::uint64_t kDeskWorkPerByte = 3;
// The relate stage reads the texts one at a time and keeps their word sets.
constexpr std::uint64_t kRelateWorkPerByte = 4;

// A share of the whole-paste budget for the desk's texts, taken before any
// is read.
struct DeskWork {
  // Must outlive the build it is passed to. The handlers keep it as a local until they return, so
  // the share is held while the texts are rendered or scanned, not merely while they are read.
  explicit DeskWork(const Request& r, std::uint64_t per = kDeskWorkPerByte) : req(r), per_byte(per) {}
  const Request& req;
  std::uint64_t per_byte;
  // After a reservation, either share or refused is filled. Handlers look at refused right after
  // the build and return it in place of a result.
  std::optional<core::WorkBudget::Share> share;
  std::optional<Response> refused;
  std::function<bool(std::uint64_t)> reserve() {
    // Captures this, so the function must not be called once the DeskWork is gone. The charge is
    // bytes times per_byte: 10 MB of texts cost 30 MB of budget at the desk's rate and 40 MB at
    // the relate stage's.
    return [this](std::uint64_t bytes) {
      auto s = core::take_paste_work(req, per_byte * bytes);
      if (!s) refused = std::move(s.error());
      else share = std::move(*s);
      // Still valid after the moves above: moving the content out of an expected does not change
      // whether it holds a value.
      return s.has_value();
    };
  }
};

}  // namespace

Response page(const Request& req) {
  try {
    // The work share is taken inside build_desk through this callback. If it was refused, the desk
    // returned is not rendered and the refusal goes out instead.
    DeskWork work{req};
    Desk d = build_desk(work.reserve());
    if (work.refused) return std::move(*work.refused);
    Response r = Response::html(200, render(d, core::base_path()));
    // The page is built from the current state on each request, so a stored copy would show an old
    // desk.
    r.set_header("cache-control", "no-store");
    return r;
  } catch (...) {
    const std::string e = failure_text(std::current_exception());
    log().warn("ostrevo desk failed: {}", e);
    return Response::text(500, "ostrevo desk failed: " + e + "\n");
  }
}

Response api(const Request& req) {
  try {
    DeskWork work{req};
    Desk d = build_desk(work.reserve());
    if (work.refused) return std::move(*work.refused);
    return Response::json(200, qy::json::dump(desk_json(d)));
  } catch (...) {
    return error(500, failure_text(std::current_exception()));
  }
}

Response tag(const Request& req, accounts::Sessions& sessions, const TagBody& body) {
  auto agent = gate(req, sessions);
  if (!agent) return agent.error();
  log().info("ostrevo: {} runs the tag stage{}", *agent, body.dry_run ? " (dry run)" : "");
  try {
    auto r = tag_posts(spool_dir(), body.dry_run, *agent);
    return r ? json_answer(200, *r) : error(500, r.error());
  } catch (...) {
    return error(500, failure_text(std::current_exception()));
  }
}

Response relate_handler(const Request& req, accounts::Sessions& sessions) {
  auto agent = gate(req, sessions);
  if (!agent) return agent.error();
  log().info("ostrevo: {} runs the relate stage", *agent);
  try {
    DeskWork work{req, kRelateWorkPerByte};
    // Uses the relate stage's own rate, since it keeps word sets for all posts where the other
    // stages keep the texts.
    auto r = relate(spool_dir(), work.reserve());
    if (work.refused) return std::move(*work.refused);
    return r ? json_answer(200, *r) : error(500, r.error());
  } catch (...) {
    return error(500, failure_text(std::current_exception()));
  }
}

// Picks tasks, sends them to the enricher one after another, and gathers outputs and errors into
// one result. Failures of single tasks are reported inside a 200 answer with ok set to false.
Response enrich(const Request& req, accounts::Sessions& sessions, const EnrichBody& body) {
  auto agent = gate(req, sessions);
  if (!agent) return agent.error();
  log().info("ostrevo: {} runs the enrich stage{}", *agent, body.dry_run ? " (dry run)" : "");
  const std::string base = enricher_base();
  std::optional<std::string> dir;
  // A directory of nothing but whitespace counts as not given, so the run falls back to pending
  // tasks.
  if (body.dir) {
    std::string d(qy::text::trim(*body.dir));
    if (!d.empty()) dir = std::move(d);
  }
  std::uint64_t limit = body.limit.value_or(3);
  // Without a limit three tasks are taken; 0 becomes 1 and 50 becomes 14.
  limit = std::clamp<std::uint64_t>(limit, 1, 14);
  std::vector<std::pair<std::string, std::string>> selected;
  try {
    for (const auto& t : scan_tasks({})) {
      if (dir) {
        // A named task is taken by slug or path, at the first match, even if it already has an
        // enrichment; the limit plays no part here.
        if (t.slug == *dir || t.path == *dir) {
          selected.emplace_back(t.slug, t.path);
          break;
        }
      } else if (!t.enrichment && selected.size() < limit) {
        selected.emplace_back(t.slug, t.path);
      }
    }
  } catch (...) {
    selected.clear();
  }
  if (selected.empty()) {
    if (body.dry_run) {
      // With no task to name, a dry run still asks the enricher, with a null dir. As this is the
      // only call, its failure becomes a 502 instead of an entry in stderr.
      auto a = call_enricher(base, {{"dir", nullptr}, {"dry_run", true}});
      if (!a) return error(502, a.error());
      return Response::json(200, "{\"paste\":null,\"result\":" + qy::json::dump(*a) + "}");
    }
    return Response::json(200, "{\"paste\":null,\"result\":" +
                                   qy::json::dump(nlohmann::json{{"ok", true},
                                                                 {"stderr", ""},
                                                                 {"stdout", "nothing pending — every task already has ENRICHMENT.md"}}) +
                                   "}");
  }
  std::string out, err;
  bool ok = true;
  std::vector<std::string> enriched;
  for (const auto& [slug, path] : selected) {
    auto a = call_enricher(base, {{"dir", path}, {"dry_run", body.dry_run}});
    if (!a) {
      ok = false;
      err += fmt::format("### {}\n{}\n", slug, a.error());
      // This error ends the loop, so the remaining tasks are not sent. Other failures are noted
      // and the next task still gets its turn.
      if (a.error().find("cap reached") != std::string::npos) break;
      continue;
    }
    out += fmt::format("### {}\n", slug);
    if (a->is_object() && a->contains("stdout") && (*a)["stdout"].is_string()) out += (*a)["stdout"].get<std::string>();
    out += "\n";
    if (a->is_object() && a->contains("stderr") && (*a)["stderr"].is_string()) {
      const std::string s = (*a)["stderr"].get<std::string>();
      if (!qy::text::trim(s).empty()) err += fmt::format("### {}\n{}\n", slug, s);
    }
    // Only an explicit boolean false marks a task as failed. A reply without "ok", or with one of
    // another type, counts as enriched.
    if (a->is_object() && a->contains("ok") && (*a)["ok"].is_boolean() && !(*a)["ok"].get<bool>()) ok = false;
    else enriched.push_back(slug);
  }
  // Counts the tasks selected, not those finished. If three are selected and the second hits the
  // cap, this says 3, enriched names one slug at most, and ok is false.
  const std::string invoked = fmt::format("task-enricher enrich \u00d7{}", selected.size());
  nlohmann::json result = {{"enriched", enriched}, {"invoked", invoked}, {"ok", ok}, {"stderr", err}, {"stdout", out}};
  std::optional<std::string> paste;
  // Runs with failures are recorded too, their errors included; a dry run leaves no paste.
  if (body.record && !body.dry_run) {
    const std::string q = query();
    // A run over a single task carries its slug in the title; a run over several does not, as no
    // one slug would describe it.
    const std::string suffix = selected.size() == 1 ? " " + selected[0].first : "";
    const std::string title = fmt::format("{} enrich{} {}", q, suffix, local_now("%Y%m%d_%H%M%S"));
    const std::string text = fmt::format("# {} enrich\n\ninvoked: {}\n\n--- stdout ---\n{}\n\n--- stderr ---\n{}\n", q, invoked, out, err);
    paste = record(spool_dir(), title, text);
  }
  return Response::json(200, "{\"paste\":" + (paste ? qy::json::quote(*paste) : std::string("null")) + ",\"result\":" +
                                 qy::json::dump(result) + "}");
}

Response fetch_handler(const Request& req, accounts::Sessions& sessions, const RecordBody& body) {
  auto agent = gate(req, sessions);
  if (!agent) return agent.error();
  log().info("ostrevo: {} runs the fetch stage", *agent);
  try {
    DeskWork work{req};
    const Desk d = build_desk(work.reserve());
    if (work.refused) return std::move(*work.refused);
    std::string text = fmt::format("# {} desk — task files\n\nGenerated {}. Source: `{}`.\n\n", qy::text::to_upper(d.query), d.generated,
                                   d.spool);
    nlohmann::json dossier = nlohmann::json::object();
    // Counts what the desk build found, independently of whether ENRICHMENT.md can be read below.
    std::uint64_t with_enrichment = 0;
    for (const auto& t : d.tasks) {
      if (t.enrichment) ++with_enrichment;
      nlohmann::json files = nlohmann::json::object();
      for (const char* name : {"SYSTEM.md", "SKILL.md", "ENRICHMENT.md"}) {
        auto c = qy::fs::read_file(std::filesystem::path(t.path) / name, 64u << 20);
        // A file that cannot be read or is not valid UTF-8 is left out of both the text and the
        // dossier. The task keeps its dossier entry, which may then be an empty object.
        if (!c || !qy::text::is_valid_utf8(*c)) continue;
        text += fmt::format("## {}\n\n### {}\n\n{}\n\n", t.slug, name, *c);
        files[name] = {{"bytes", c->size()}, {"text", *c}};
      }
      dossier[t.slug] = std::move(files);
    }
    const std::filesystem::path file = state_dir(d.spool) / "dossier.json";
    // Written before the paste is recorded, so if the dossier cannot be saved no paste is created
    // for it.
    if (auto w = write_json(file, dossier); !w) return error(500, w.error());
    std::optional<std::string> paste;
    if (body.record) paste = record(d.spool, fmt::format("{} desk dossier {}", d.query, local_now("%Y%m%d_%H%M%S")), text);
    return json_answer(200, {{"bytes", text.size()},
                             {"dossier", file.string()},
                             {"paste", paste ? nlohmann::json(*paste) : nlohmann::json(nullptr)},
                             {"tasks", d.tasks.size()},
                             {"with_enrichment", with_enrichment}});
  } catch (...) {
    return error(500, failure_text(std::current_exception()));
  }
}

Response build(const Request& req, accounts::Sessions& sessions, const RecordBody& body) {
  auto agent = gate(req, sessions);
  if (!agent) return agent.error();
  log().info("ostrevo: {} runs the build stage", *agent);
  try {
    DeskWork work{req};
    const Desk d = build_desk(work.reserve());
    if (work.refused) return std::move(*work.refused);
    const std::string md = digest(d);
    const std::filesystem::path dir = state_dir(d.spool);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return error(500, qy::text::os_error_text(ec.value()));
    // Replaced whole: a reader never sees half a digest.
    if (auto w = qy::fs::write_atomic(dir / "digest.md", md); !w) return error(500, w.error());
    std::optional<std::string> paste;
    if (body.record) paste = record(d.spool, fmt::format("{} desk coverage {}", d.query, local_now("%Y%m%d_%H%M%S")), md);
    // The round trip through text turns what counts_json returns into a plain nlohmann::json. This
    // parse throws on bad input, which the catch below turns into a 500.
    nlohmann::json counts = nlohmann::json::parse(qy::json::dump(counts_json(d.counts)));
    return json_answer(200, {{"bytes", md.size()},
                             {"counts", counts},
                             {"digest", (dir / "digest.md").string()},
                             {"paste", paste ? nlohmann::json(*paste) : nlohmann::json(nullptr)}});
  } catch (...) {
    return error(500, failure_text(std::current_exception()));
  }
}

}  // namespace quillory::ostrevo

namespace quillory::desk {

void register_desk_routes(core::RouteSink& sink) {
  auto state = sink.state_handle();
  // Looks the session store up at request time, not at registration, and may yield null. The
  // handlers below test for that and answer 401 before dereferencing it.
  auto sessions = [state]() -> accounts::Sessions* { return state->sessions.get(); };
  // The write stages are for identified agents, refused before the body.
  constexpr qy::http::RouteOptions kForAgents{.unidentified = ostrevo::no_agent};
  sink.add(26, "GET", "/ostrevo", ostrevo::page);
  sink.add(27, "GET", "/api/ostrevo", ostrevo::api);
  sink.add(31, "POST", "/api/ostrevo/tag", [sessions](qy::http::Request& req) {
    auto body = qy::http::json_body<ostrevo::TagBody>(req, ostrevo::read_tag_body);
    // A body that cannot be read is answered with its own error before the session store is
    // consulted.
    if (!body) return body.error();
    if (!sessions()) return ostrevo::no_agent();
    return ostrevo::tag(req, *sessions(), *body);
  }, kForAgents);
  sink.add(32, "POST", "/api/ostrevo/relate", [sessions](qy::http::Request& req) {
    if (!sessions()) return ostrevo::no_agent();
    return ostrevo::relate_handler(req, *sessions());
  }, kForAgents);
  // The enricher may take minutes per task: the wait belongs on the outbound pool.
  sink.add(33, "POST", "/api/ostrevo/enrich", [sessions](qy::http::Request& req) {
    auto body = qy::http::json_body<ostrevo::EnrichBody>(req, ostrevo::read_enrich_body);
    if (!body) return body.error();
    if (!sessions()) return ostrevo::no_agent();
    return ostrevo::enrich(req, *sessions(), *body);
  }, qy::http::RouteOptions{.outbound = true, .unidentified = ostrevo::no_agent});
  sink.add(34, "POST", "/api/ostrevo/fetch", [sessions](qy::http::Request& req) {
    auto body = qy::http::json_body<ostrevo::RecordBody>(req, ostrevo::read_record_body);
    if (!body) return body.error();
    if (!sessions()) return ostrevo::no_agent();
    return ostrevo::fetch_handler(req, *sessions(), *body);
  }, kForAgents);
  sink.add(35, "POST", "/api/ostrevo/build", [sessions](qy::http::Request& req) {
    auto body = qy::http::json_body<ostrevo::RecordBody>(req, ostrevo::read_record_body);
    if (!body) return body.error();
    if (!sessions()) return ostrevo::no_agent();
    return ostrevo::build(req, *sessions(), *body);
  }, kForAgents);
}

}  // namespace quillory::desk
