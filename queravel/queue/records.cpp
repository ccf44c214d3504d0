/*
 * Maps the queue's records to JSON and back. Reading goes through field tables, one for each
 * record, which the public read functions hand the text to; a row has two tables, and RowCodec
 * picks one by the form it meets. Rows, counts and snapshots are written by hand instead, because
 * some absent members become null and others are left out. A member added to one of these
 * therefore needs a change in both its table and its writer, and the key names in the two must
 * agree.
 */
#include "queravel/queue/records.hpp"

#include <climits>

#include <fmt/format.h>

#include "lib/json/record.hpp"

namespace queravel::queue {

namespace qj = qy::json;

namespace {

// Reads through 64 bits so that a number too large for the field is reported rather than
// truncated: 3000000000 passes read_i64 and then fails here with the value in the message.
bool read_i32(qj::Reader& r, std::int32_t& out) {
  std::int64_t v = 0;
  if (!r.read_i64(v, "i32")) return false;
  if (v < INT32_MIN || v > INT32_MAX)
    return r.fail_here(fmt::format("invalid value: integer `{}`, expected i32", v));
  out = static_cast<std::int32_t>(v);
  return true;
}
void write_i32(qj::Writer& w, const std::int32_t& v) { w.i64(v); }

// The table is a function-local static, built once on first use, even with several threads
// calling. The tables below follow the same pattern, so one that nests another gets it fully
// built, whatever the initialisation order.
const qj::Record<Listing>& listing_record() {
  static const qj::Record<Listing> r{"Listing", {
      qj::required("name", &Listing::name),
      qj::required("full_name", &Listing::full_name),
      qj::optional("language", &Listing::language),
      qj::with_default("fork", &Listing::fork),
      qj::optional("pushed_at", &Listing::pushed_at),
      qj::optional("default_branch", &Listing::default_branch),
  }, qj::ArrayForm::prefix};
  return r;
}

// The status goes through read_i32 for its range check. write_row also writes the fetch fact
// through this table, so a change here alters both directions.
const qj::Record<FetchFact>& fetch_record() {
  static const qj::Record<FetchFact> r{"FetchFact", {
      qj::custom("rc", &FetchFact::rc, qj::Presence::required,
                 qj::CustomFns<std::int32_t>{read_i32, write_i32, nullptr, "i32"}),
      qj::required("seconds", &FetchFact::seconds),
      qj::required("stderr", &FetchFact::stderr),
  }};
  return r;
}

// Used for reading only; write_head_moved is the matching writer. `commits` is optional because
// fetch_one leaves it unset when git's count could not be read.
const qj::Record<HeadMoved>& head_moved_record() {
  static const qj::Record<HeadMoved> r{"HeadMoved", {
      qj::required("from", &HeadMoved::from),
      qj::required("to", &HeadMoved::to),
      qj::optional("commits", &HeadMoved::commits),
  }, qj::ArrayForm::prefix};
  return r;
}

// Every member is optional, so an empty object reads as an Upstream with nothing set, which is not
// the same as a Row with no upstream.
const qj::Record<Upstream>& upstream_record() {
  static const qj::Record<Upstream> r{"Upstream", {
      qj::optional("parent", &Upstream::parent),
      qj::optional("behind_by", &Upstream::behind_by),
      qj::optional("ahead_by", &Upstream::ahead_by),
      qj::optional("status", &Upstream::status),
      qj::optional("error", &Upstream::error),
  }, qj::ArrayForm::prefix};
  return r;
}

const qj::Record<ForkFact>& fork_record() {
  static const qj::Record<ForkFact> r{"ForkFact", {
      qj::required("full_name", &ForkFact::full_name),
      qj::required("created_at", &ForkFact::created_at),
  }};
  return r;
}

const qj::Record<PrTitle>& pr_record() {
  static const qj::Record<PrTitle> r{"PrTitle", {
      qj::required("number", &PrTitle::number),
      qj::required("title", &PrTitle::title),
      qj::required("updated_at", &PrTitle::updated_at),
  }};
  return r;
}

// The object form: repo, name, fork and new_refs required.
const qj::Record<Row>& row_object_record() {
  // `new_refs` must be present even when empty, while a missing `pr_list` or `recent_forks` reads
  // as an empty list. Optional fields may be missing here, unlike the first eleven places of the
  // array form.
  static const qj::Record<Row> r{"Row", {
      qj::required("repo", &Row::repo),
      qj::required("name", &Row::name),
      qj::optional("language", &Row::language),
      qj::required("fork", &Row::fork),
      qj::optional("pushed_at", &Row::pushed_at),
      qj::optional("default_branch", &Row::default_branch),
      qj::optional("mirror", &Row::mirror),
      qj::optional("fetch", &Row::fetch, fetch_record()),
      qj::optional("head", &Row::head),
      qj::required("new_refs", &Row::new_refs),
      qj::optional("head_moved", &Row::head_moved, head_moved_record()),
      qj::optional("open_prs", &Row::open_prs),
      qj::with_default("pr_list", &Row::pr_list, pr_record()),
      qj::optional("open_prs_note", &Row::open_prs_note),
      qj::optional("pr_error", &Row::pr_error),
      qj::optional("upstream", &Row::upstream, upstream_record()),
      qj::with_default("recent_forks", &Row::recent_forks, fork_record()),
      qj::optional("fork_error", &Row::fork_error),
      qj::optional("referenced", &Row::referenced),
  }};
  return r;
}

// The array form: the first eleven elements must be there (null allowed
// where the field is optional), the last eight may be missing.
const qj::Record<Row>& row_array_record() {
  // Position decides the field here, so the order must stay that of Row. A field put in the middle
  // would shift the meaning of every later element; a new one belongs at the end and has to be
  // allowed to be missing.
  static const qj::Record<Row> r{"Row", {
      qj::required("repo", &Row::repo),
      qj::required("name", &Row::name),
      qj::required("language", &Row::language),
      qj::required("fork", &Row::fork),
      qj::required("pushed_at", &Row::pushed_at),
      qj::required("default_branch", &Row::default_branch),
      qj::required("mirror", &Row::mirror),
      qj::required("fetch", &Row::fetch, fetch_record()),
      qj::required("head", &Row::head),
      qj::required("new_refs", &Row::new_refs),
      qj::required("head_moved", &Row::head_moved, head_moved_record()),
      qj::optional("open_prs", &Row::open_prs),
      qj::with_default("pr_list", &Row::pr_list, pr_record()),
      qj::optional("open_prs_note", &Row::open_prs_note),
      qj::optional("pr_error", &Row::pr_error),
      qj::optional("upstream", &Row::upstream, upstream_record()),
      qj::with_default("recent_forks", &Row::recent_forks, fork_record()),
      qj::optional("fork_error", &Row::fork_error),
      qj::optional("referenced", &Row::referenced),
  }, qj::ArrayForm::prefix};
  return r;
}

// Lets one reader accept both forms of a row. The choice is made for each row, so a list may mix
// objects and arrays. Anything that is not an array goes to the object table, whose error then
// describes the mismatch.
class RowCodec final : public qj::Codec<Row> {
 public:
  bool read(qj::Reader& r, Row& out) const override {
    if (r.peek() == qj::Kind::array) return row_array_record().read(r, out);
    return row_object_record().read(r, out);
  }
  // Both forms are written back as an object, so a row read from an array does not keep that form.
  void write(qj::Writer& w, const Row& v) const override { write_row(w, v); }
  std::optional<std::string> read_text(std::string_view t, Row&) const override {
    return qj::invalid_type_text(t, "struct Row");
  }
};

// One shared codec serves single rows, row lists and the snapshot, which keeps the accepted forms
// the same in all three.
qj::CodecPtr<Row> row_codec() {
  static const qj::CodecPtr<Row> c = std::make_shared<RowCodec>();
  return c;
}

// `referenced` may be missing because write_counts leaves it out at 0. It stands last, so an array
// of the ten counts before it is still readable.
const qj::Record<Counts>& counts_record() {
  static const qj::Record<Counts> r{"Counts", {
      qj::required("selected", &Counts::selected),
      qj::required("local_mirror", &Counts::local_mirror),
      qj::required("no_mirror", &Counts::no_mirror),
      qj::required("forks", &Counts::forks),
      qj::required("open_prs", &Counts::open_prs),
      qj::required("repos_with_prs", &Counts::repos_with_prs),
      qj::required("behind_upstream", &Counts::behind_upstream),
      qj::required("head_moved", &Counts::head_moved),
      qj::required("fetch_failed", &Counts::fetch_failed),
      qj::required("recent_forks", &Counts::recent_forks),
      qj::with_default("referenced", &Counts::referenced),
  }, qj::ArrayForm::prefix};
  return r;
}

// All six members are required: a snapshot lacking one is refused as a whole rather than filled
// with defaults.
const qj::Record<Snapshot>& snapshot_record() {
  static const qj::Record<Snapshot> r{"Snapshot", {
      qj::required("date", &Snapshot::date),
      qj::required("org", &Snapshot::org),
      qj::required("selection", &Snapshot::selection),
      qj::required("fetched", &Snapshot::fetched),
      qj::required("counts", &Snapshot::counts, counts_record()),
      qj::required("repos", &Snapshot::repos, row_codec()),
  }};
  return r;
}

template <class T>
void opt_string(qj::Writer& w, const std::optional<T>& v) {
  // Called right after a key, so both branches have to write a value; skipping the null would
  // leave the key without one.
  if (v) w.string(*v);
  else w.null();
}
void opt_u64(qj::Writer& w, const std::optional<std::uint64_t>& v) {
  if (v) w.u64(*v);
  else w.null();
}

void write_head_moved(qj::Writer& w, const HeadMoved& h) {
  w.begin_object();
  w.key("from");
  w.string(h.from);
  w.key("to");
  w.string(h.to);
  // Tests for presence, not for the number: a move with 0 commits still writes "commits": 0.
  if (h.commits) {
    w.key("commits");
    w.u64(*h.commits);
  }
  w.end_object();
}

// Unlike the optional fields of a row that turn into null, absent members leave no key at all. A
// fork level with its parent keeps "behind_by": 0, since the value is present.
void write_upstream(qj::Writer& w, const Upstream& u) {
  w.begin_object();
  if (u.parent) { w.key("parent"); w.string(*u.parent); }
  if (u.behind_by) { w.key("behind_by"); w.u64(*u.behind_by); }
  if (u.ahead_by) { w.key("ahead_by"); w.u64(*u.ahead_by); }
  if (u.status) { w.key("status"); w.string(*u.status); }
  if (u.error) { w.key("error"); w.string(*u.error); }
  w.end_object();
}

}  // namespace

std::expected<Listing, std::string> read_listing(std::string_view t) { return listing_record().read(t); }
std::expected<std::vector<Listing>, std::string> read_listings(std::string_view t) {
  return listing_record().read_list(t);
}
std::expected<FetchFact, std::string> read_fetch_fact(std::string_view t) { return fetch_record().read(t); }
std::expected<HeadMoved, std::string> read_head_moved(std::string_view t) { return head_moved_record().read(t); }
std::expected<Upstream, std::string> read_upstream(std::string_view t) { return upstream_record().read(t); }
std::expected<ForkFact, std::string> read_fork_fact(std::string_view t) { return fork_record().read(t); }
std::expected<PrTitle, std::string> read_pr_title(std::string_view t) { return pr_record().read(t); }
// Goes through the codec rather than a table, because a table alone would accept just one of the
// two row forms.
std::expected<Row, std::string> read_row(std::string_view t) { return qj::read_as<Row>(t, row_codec()); }
std::expected<std::vector<Row>, std::string> read_rows(std::string_view t) {
  return qj::read_as<std::vector<Row>>(t, row_codec());
}
std::expected<Counts, std::string> read_counts(std::string_view t) { return counts_record().read(t); }
std::expected<Snapshot, std::string> read_snapshot_text(std::string_view t) {
  return snapshot_record().read(t);
}

// Listings have no hand-written writer; the table used for reading also writes them, so the cache
// follows its field order.
std::string write_listings(const std::vector<Listing>& list) { return listing_record().write_list(list); }
std::string write_listing(const Listing& l) { return listing_record().write(l); }

// The order of the calls is the order of the keys in the file and follows the declaration of Row.
// The caller supplies the writer, so the same code serves a single row and the rows inside a
// snapshot. A repository without a mirror gets null for mirror, fetch and head, and [] for
// new_refs.
void write_row(qj::Writer& w, const Row& r) {
  w.begin_object();
  w.key("repo");
  w.string(r.repo);
  w.key("name");
  w.string(r.name);
  w.key("language");
  opt_string(w, r.language);
  w.key("fork");
  w.boolean(r.fork);
  w.key("pushed_at");
  opt_string(w, r.pushed_at);
  w.key("default_branch");
  opt_string(w, r.default_branch);
  w.key("mirror");
  opt_string(w, r.mirror);
  w.key("fetch");
  // Null means that no fetch was run; a fetch that failed is still an object, with its status and
  // message.
  if (r.fetch) fetch_record().write(w, *r.fetch);
  else w.null();
  w.key("head");
  opt_string(w, r.head);
  w.key("new_refs");
  w.begin_array();
  for (const auto& s : r.new_refs) w.string(s);
  w.end_array();
  w.key("head_moved");
  if (r.head_moved) write_head_moved(w, *r.head_moved);
  else w.null();
  w.key("open_prs");
  // Null keeps an unknown number of pull requests apart from a known 0.
  opt_u64(w, r.open_prs);
  w.key("pr_list");
  w.begin_array();
  // The list is written even when empty, so a reader cannot tell from it alone whether anything
  // was looked up.
  for (const auto& p : r.pr_list) pr_record().write(w, p);
  w.end_array();
  // From here on, absent members are dropped instead of written as null; recent_forks is the
  // exception and always appears as an array.
  if (r.open_prs_note) { w.key("open_prs_note"); w.string(*r.open_prs_note); }
  if (r.pr_error) { w.key("pr_error"); w.string(*r.pr_error); }
  if (r.upstream) { w.key("upstream"); write_upstream(w, *r.upstream); }
  w.key("recent_forks");
  w.begin_array();
  for (const auto& f : r.recent_forks) fork_record().write(w, f);
  w.end_array();
  if (r.fork_error) { w.key("fork_error"); w.string(*r.fork_error); }
  // A present 0 is written for a row, whereas write_counts drops a total of 0.
  if (r.referenced) { w.key("referenced"); w.u64(*r.referenced); }
  w.end_object();
}

void write_counts(qj::Writer& w, const Counts& c) {
  w.begin_object();
  // Pairs each key with its value in output order. `referenced` stays out of this table because it
  // is written conditionally below.
  const std::pair<std::string_view, std::uint64_t> members[] = {
      {"selected", c.selected},         {"local_mirror", c.local_mirror},
      {"no_mirror", c.no_mirror},       {"forks", c.forks},
      {"open_prs", c.open_prs},         {"repos_with_prs", c.repos_with_prs},
      {"behind_upstream", c.behind_upstream}, {"head_moved", c.head_moved},
      {"fetch_failed", c.fetch_failed}, {"recent_forks", c.recent_forks},
  };
  for (const auto& [k, v] : members) {
    w.key(k);
    w.u64(v);
  }
  // Leaving out 0 loses nothing: counts_record gives 0 back for the missing key.
  if (c.referenced != 0) {
    w.key("referenced");
    w.u64(c.referenced);
  }
  w.end_object();
}

// The indentation comes from the writer's style, not from write_row, so the same row sits one
// level or more deeper when a snapshot contains it.
std::string write_row_text(const Row& r) {
  std::string out;
  qj::Writer w(out, qj::Style::pretty);
  write_row(w, r);
  return out;
}

std::string write_counts_text(const Counts& c) {
  std::string out;
  qj::Writer w(out, qj::Style::pretty);
  write_counts(w, c);
  return out;
}

// Written by hand so that the counts and rows pass through write_counts and write_row and keep
// their rules for null and omitted members. The keys must match those that snapshot_record
// requires, or the result could not be read back.
std::string write_snapshot_text(const Snapshot& s) {
  std::string out;
  qj::Writer w(out, qj::Style::pretty);
  w.begin_object();
  w.key("date");
  w.string(s.date);
  w.key("org");
  w.string(s.org);
  w.key("selection");
  w.string(s.selection);
  w.key("fetched");
  w.boolean(s.fetched);
  w.key("counts");
  write_counts(w, s.counts);
  w.key("repos");
  w.begin_array();
  for (const auto& r : s.repos) write_row(w, r);
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace queravel::queue

namespace queravel::activity {

namespace {
// A second view of a listing with its own choice of fields; keys it does not name, such as "name",
// are skipped. Its array form starts with full_name while the queue's starts with name, so arrays
// made for one do not fit the other. A missing `archived` or `fork` reads as false.
const qy::json::Record<Listing>& activity_listing_record() {
  namespace qj = qy::json;
  static const qj::Record<Listing> r{"Listing", {
      qj::required("full_name", &Listing::full_name),
      qj::optional("language", &Listing::language),
      qj::with_default("archived", &Listing::archived),
      qj::optional("pushed_at", &Listing::pushed_at),
      qj::optional("created_at", &Listing::created_at),
      qj::with_default("fork", &Listing::fork),
  }, qj::ArrayForm::prefix};
  return r;
}
}  // namespace

// Shares its name with the queue's reader but returns this namespace's Listing, so callers have to
// qualify the one they mean.
std::expected<std::vector<Listing>, std::string> read_listings(std::string_view text) {
  return activity_listing_record().read_list(text);
}

}  // namespace queravel::activity
