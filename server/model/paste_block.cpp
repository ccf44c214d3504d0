/*
 * Copies pastes to a block pool over HTTP. A record is encoded as one CBOR map, posted to the
 * pool, and the cid in the pool's JSON reply is returned. Copier does this in the background:
 * submit() puts a block in a bounded queue, and one detached worker takes blocks out and hands
 * them to its send function. Failures on either side are counted and logged through a limiter
 * shared by the whole process.
 */
#include "server/model/paste_block.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/http_raw/raw_client.hpp"
#include "lib/json/value.hpp"
#include "lib/log/log.hpp"
#include "lib/multiformats/cbor.hpp"
#include "lib/text/number.hpp"
#include "lib/text/text.hpp"

namespace quillory::paste_block {

namespace {

const qy::log::Logger& logger() {
  static const qy::log::Logger log{"quillory::paste_block"};
  return log;
}

// The pool answers a small JSON object at once; anything longer or slower
// is a fault of the pool.
constexpr auto kDeadline = std::chrono::seconds(15);
constexpr std::size_t kReplyCap = 1 << 20;

// Passed to the HTTP layer through pool_profile(), so failures of a call are worded with the
// pool's address and store_at() can return them unchanged.
std::string describe_pool(const qy::http::raw::Failure& f, const qy::http::raw::Target& t) {
  using Stage = qy::http::raw::Failure::Stage;
  std::string address = t.host + ":" + std::to_string(t.port);
  // A socket time-out shows as EAGAIN; say what it means.
  std::string detail = f.detail == qy::text::os_error_text(EAGAIN) ? qy::text::os_error_text(ETIMEDOUT) : f.detail;
  switch (f.stage) {
    case Stage::resolve:
    case Stage::connect: return "connect " + address + ": " + detail;
    case Stage::write: return "send to " + address + ": " + detail;
    case Stage::read: return "read from " + address + ": " + detail;
    case Stage::no_terminator: return "no header terminator from " + address;
    case Stage::bad_status: return "malformed status line from " + address;
    default: return "unreadable answer from " + address + ": " + qy::http::raw::loopback_card_profile().describe(f, t);
  }
}

// The limits of the single steps are shorter than kDeadline, which store_at() sets for the call.
// short_body_fails is off, so judging the body falls to store_at(), which must parse it as JSON
// and find a cid there.
const qy::http::raw::Profile& pool_profile() {
  static const qy::http::raw::Profile p{.connect_timeout = std::chrono::milliseconds(3000),
                                        .write_timeout = std::chrono::milliseconds(3000),
                                        .read_timeout = std::chrono::milliseconds(5000),
                                        .fields = qy::http::raw::Profile::Fields::fields,
                                        .short_body_fails = false,
                                        .after_chunk = qy::http::raw::Profile::AfterChunk::crlf_if_present,
                                        .lossy_body = true,
                                        .describe = describe_pool};
  return p;
}

}  // namespace

std::string encode_dag_cbor(const PasteBlock& r) {
  namespace cbor = qy::mf::cbor;
  std::string out;
  out.reserve(r.body.size() + r.title.size() + r.description.size() + 256);
  // Must equal the number of key and value pairs written below. A new key raises it and has to go
  // in at its sorted place: "lang", with four letters, would belong between "ipfs" and "spool".
  cbor::write_head(out, cbor::Major::map, 12);
  // Canonical order: shorter keys first, then bytewise.
  cbor::write_text(out, "v");
  cbor::write_uint(out, r.v);
  cbor::write_text(out, "id");
  cbor::write_text(out, r.id);
  cbor::write_text(out, "cid");
  cbor::write_text(out, r.cid);
  cbor::write_text(out, "body");
  cbor::write_text(out, r.body);
  cbor::write_text(out, "ipfs");
  cbor::write_text(out, r.ipfs);
  cbor::write_text(out, "spool");
  cbor::write_text(out, r.spool);
  cbor::write_text(out, "title");
  cbor::write_text(out, r.title);
  cbor::write_text(out, "created");
  cbor::write_text(out, r.created);
  cbor::write_text(out, "tarquel");
  cbor::write_text(out, r.tarquel);
  cbor::write_text(out, "witness");
  cbor::write_text(out, r.witness);
  cbor::write_text(out, "keywords");
  // The array head carries the element count, so exactly that many texts must follow; no keywords
  // gives an empty array.
  cbor::write_head(out, cbor::Major::array, r.keywords.size());
  for (const auto& k : r.keywords) cbor::write_text(out, k);
  cbor::write_text(out, "description");
  cbor::write_text(out, r.description);
  return out;
}

// Reads the environment afresh on each call. Unset, blank or not UTF-8 falls back to the local
// default, while "off" is reported as an error so that callers stop before sending.
std::expected<std::string, std::string> pool_base_url() {
  const char* raw = std::getenv("PASTE_BLOCK_POOL");
  std::string_view v = raw ? std::string_view(raw) : std::string_view();
  if (!raw || !qy::text::is_valid_utf8(v) || qy::text::trim(v).empty())
    return std::string("http://127.0.0.1:8153");
  // Setting bit 0x20 lower-cases an ASCII letter ('O' 0x4F becomes 'o' 0x6F), so "OFF" and "Off"
  // match too.
  if (v.size() == 3 && (v[0] | 0x20) == 'o' && (v[1] | 0x20) == 'f' && (v[2] | 0x20) == 'f')
    return std::unexpected(std::string("PASTE_BLOCK_POOL=off"));
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

std::expected<std::string, std::string> store(const PasteBlock& record) {
  auto base = pool_base_url();
  if (!base) return std::unexpected(base.error());
  return store_at(record, *base);
}

std::expected<std::string, std::string> store_at(const PasteBlock& record, const std::string& pool) {
  const std::string* base = &pool;
  std::string block = encode_dag_cbor(record);
  std::string name = "pastebin/" + record.cid;
  constexpr std::string_view scheme = "http://";
  if (!base->starts_with(scheme))
    return std::unexpected("pool url must be http://\u2026: " + *base);
  std::string host = base->substr(scheme.size());
  // Only host and port are taken from the URL; the request path is built from the name above.
  if (auto slash = host.find('/'); slash != std::string::npos) host.resize(slash);
  std::string address = host.find(':') != std::string::npos ? host : host + ":80";

  // Resolve host:port (the port is what follows the last ":").
  qy::http::raw::Target target;
  target.host = address;
  std::string service;
  if (auto colon = address.rfind(':'); colon != std::string::npos) {
    target.host = address.substr(0, colon);
    service = address.substr(colon + 1);
  }
  // An empty or unreadable port ends here, before a connection is tried.
  auto port = qy::text::parse_unsigned<std::uint16_t>(service);
  if (!port) return std::unexpected("connect " + address + ": " + port.error());
  target.port = *port;
  target.path = "/block/" + name;

  // The title is free text, so it is percent-encoded to keep characters such as "&" or a space
  // from breaking the query.
  auto head = qy::http::raw::request_head(
      "POST", "/block/" + name + "?description=" + qy::text::percent_encode(record.title), 0,
      {{"Host", host},
       {"Content-Type", "application/octet-stream"},
       {"Content-Length", std::to_string(block.size())},
       {"Connection", "close"}});
  if (!head) return std::unexpected("connect " + address + ": " + head.error());
  auto reply = qy::http::raw::call(pool_profile(), target, *head, block, {.deadline = kDeadline, .reply_cap = kReplyCap});
  if (!reply) return std::unexpected(reply.error());
  const unsigned status = reply->status;
  std::string body(qy::text::trim(reply->body));
  // Only 200 counts as stored; other 2xx answers are errors as well.
  if (status != 200) {
    logger().warn("[paste_block] pool refused {}: {} {}", name, status, body);
    return std::unexpected("pool answered " + std::to_string(status) + ": " + body);
  }
  auto parsed_or = qy::json::parse(body);
  if (!parsed_or) return std::unexpected("pool reply: " + parsed_or.error() + ": " + body);
  const nlohmann::json& parsed = *parsed_or;
  if (parsed.is_object()) {
    auto it = parsed.find("cid");
    if (it != parsed.end() && it->is_string()) {
      // The cid returned is the pool's own for the block, not record.cid, which only names it in
      // the path.
      std::string cid = it->get<std::string>();
      logger().info("[paste_block] {} is {} bytes at {} (pool cid {})", name, block.size(), name, cid);
      return cid;
    }
  }
  return std::unexpected("pool reply carried no cid: " + body);
}

bool report_failure(std::string_view error) { return report_failure(error, std::chrono::steady_clock::now()); }

// The error text is ignored, so different errors share one timer. After a report at 0 s, a failure
// at 30 s returns false; one at 61 s returns true and moves the next to 121 s.
bool report_failure(std::string_view, std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  // Starts at the lowest value so that the first failure is reported at once.
  static std::atomic<std::int64_t> next_report{std::numeric_limits<std::int64_t>::min()};
  const std::int64_t at = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::int64_t due = next_report.load();
  // A failed exchange reloads due. If another thread has just reported, due now lies a minute
  // ahead and the loop ends, so only one of them returns true.
  while (at >= due)
    if (next_report.compare_exchange_weak(due, at + duration_cast<nanoseconds>(minutes(1)).count())) return true;
  return false;
}

// mu guards the queue, its byte count, the flags and the counters. send and the two limits are set
// before the worker starts and not changed afterwards.
struct Copier::State {
  Send send;
  std::size_t max_entries, max_bytes;
  std::mutex mu;
  std::condition_variable wake, idle;
  std::deque<std::pair<PasteBlock, std::string>> queue;  // with the pool's base URL
  std::size_t queued_bytes = 0;
  bool busy = false, stopping = false;
  Stats stats;
  std::uint64_t unreported = 0;

  // Call without holding mu: it locks mu itself, and std::mutex is not recursive. Three failures
  // kept quiet and a fourth that is reported give a count of 4.
  void not_copied(const std::string& id, const std::string& error) {
    std::uint64_t n;
    {
      std::lock_guard lock(mu);
      n = ++unreported;
    }
    if (!report_failure(error)) return;
    {
      std::lock_guard lock(mu);
      unreported = 0;
    }
    logger().warn("[create_paste] {}: not copied to the block pool: {} ({} not copied since the last report)", id,
                  error, n);
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      // Checked before the queue, so blocks still waiting at a stop are not sent.
      if (stopping) return;
      auto [block, base] = std::move(queue.front());
      queue.pop_front();
      // Takes off what submit() added; the body now lives in block. A block being sent no longer
      // counts against the limits.
      queued_bytes -= block.body.size();
      // Set before the lock is released; otherwise drain() could see an empty queue and return
      // while this block is still being sent.
      busy = true;
      // Sending may take seconds, and submit() and stats() must not wait for it.
      lock.unlock();
      auto sent = send(block, base);
      if (!sent) not_copied(block.id, sent.error());
      lock.lock();
      busy = false;
      // Counted before idle is signalled, so stats() read after drain() includes this block.
      ++(sent ? stats.copied : stats.failed);
      if (queue.empty()) idle.notify_all();
    }
  }
};

Copier::Copier(Send send, std::size_t max_entries, std::size_t max_bytes) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
  state_->max_entries = max_entries;
  state_->max_bytes = max_bytes;
  // The worker holds the state, so a detached worker never outlives it.
  std::thread([s = state_] { s->run(); }).detach();
}

// Does not wait for the worker: a send under way finishes on its own thread, which keeps the state
// alive. stopping is set under mu so the worker cannot miss the wake-up between its check and its
// wait.
Copier::~Copier() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->queue.clear();
  state_->wake.notify_all();
  state_->idle.notify_all();
}

bool Copier::submit(PasteBlock block) {
  auto& s = *state_;
  // The setting is read here, on the caller's thread: the worker never
  // touches the environment.
  auto base = pool_base_url();
  if (!base) {
    // A pool switched off counts as not copied in the log, but does not touch stats.
    s.not_copied(block.id, base.error());
    return false;
  }
  {
    std::lock_guard lock(s.mu);
    // Both limits must hold, and only body bytes are counted. With max_bytes 100 and 60 queued, a
    // body of 40 fits and one of 41 is refused.
    if (s.queue.size() < s.max_entries && s.queued_bytes + block.body.size() <= s.max_bytes) {
      // Must come before the move below, after which the body's size can no longer be relied on.
      s.queued_bytes += block.body.size();
      s.queue.emplace_back(std::move(block), std::move(*base));
      s.wake.notify_one();
      return true;
    }
    ++s.stats.dropped;
  }
  // Runs after the lock's scope has closed, as not_copied() needs. block is still whole, since it
  // is moved from only when accepted.
  s.not_copied(block.id, "the copy queue is full");
  return false;
}

void Copier::drain() {
  std::unique_lock lock(state_->mu);
  // Needs busy as well as an empty queue, because the worker removes a block before sending it.
  // Blocks submitted meanwhile prolong the wait.
  state_->idle.wait(lock, [&] { return state_->stopping || (state_->queue.empty() && !state_->busy); });
}

Copier::Stats Copier::stats() const {
  std::lock_guard lock(state_->mu);
  return state_->stats;
}

Copier& copier() {
  // Never deleted, so its destructor does not run at exit. Blocks still queued when the process
  // ends are lost unless drain() was called first.
  static Copier* c = new Copier();
  return *c;
}

}  // namespace quillory::paste_block
