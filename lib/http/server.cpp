#include "lib/http/server.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <atomic>
#include <charconv>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lib/fs/fs.hpp"
#include "lib/http/outbound.hpp"
#include "lib/http/pool.hpp"
#include "lib/http/static_files.hpp"
#include "lib/http/status.hpp"
#include "lib/http_raw/socket_io.hpp"
#include "lib/log/log.hpp"
#include "lib/text/text.hpp"

namespace qy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
// Connections name their context's executor type: the type-erased default
// is copied and destroyed on every operation.
using io_executor = asio::io_context::executor_type;
using conn_socket = asio::basic_stream_socket<tcp, io_executor>;
using conn_stream = beast::basic_stream<tcp, io_executor, beast::unlimited_rate_policy>;

namespace {

const qy::log::Logger& server_log() {
  static const qy::log::Logger log{"qy::http::server"};
  return log;
}

// More I/O threads than CPUs only switch between each other.
unsigned cpu_count() { return usable_cpus(); }

const std::string& date_now() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = http_date(now);
  }
  return text;
}

bool clean_header(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool skip_field(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
}

// One bound (bytes of read-ahead, threads of the body pool) shared fairly:
// all holders together stay within total, one client within client_cap,
// anonymous callers together within anonymous_cap.
class Shares {
 public:
  Shares(std::uint64_t total, unsigned client_percent, unsigned anonymous_percent)
      : total_(total), client_cap_(part(total, client_percent)), anonymous_cap_(part(total, anonymous_percent)) {}

  bool take(const ClientKey& who, std::uint64_t n) {
    std::lock_guard lk(mu_);
    std::uint64_t& mine = held_[who.key];
    const bool fits = n <= total_ - used_ && n <= client_cap_ - std::min(client_cap_, mine) &&
                      (!who.anonymous || n <= anonymous_cap_ - std::min(anonymous_cap_, anonymous_used_));
    if (!fits) {
      if (mine == 0) held_.erase(who.key);
      return false;
    }
    mine += n;
    used_ += n;
    if (who.anonymous) anonymous_used_ += n;
    return true;
  }
  void give(const ClientKey& who, std::uint64_t n) {
    std::lock_guard lk(mu_);
    used_ -= n;
    if (who.anonymous) anonymous_used_ -= n;
    auto it = held_.find(who.key);
    if (it != held_.end() && (it->second -= n) == 0) held_.erase(it);
  }

 private:
  // At least one unit, so that a small bound still serves someone.
  static std::uint64_t part(std::uint64_t total, unsigned percent) {
    return std::max<std::uint64_t>(1, total / 100 * std::min(percent, 100u) + total % 100 * std::min(percent, 100u) / 100);
  }
  std::mutex mu_;
  const std::uint64_t total_, client_cap_, anonymous_cap_;
  std::uint64_t used_ = 0, anonymous_used_ = 0;
  std::unordered_map<std::string, std::uint64_t> held_;
};

// What one request holds of a Shares bound; given back when it goes.
class ShareClaim {
 public:
  ShareClaim() = default;
  ShareClaim(Shares& shares, ClientKey who) : shares_(&shares), who_(std::move(who)) {}
  ShareClaim(ShareClaim&& o) noexcept
      : shares_(std::exchange(o.shares_, nullptr)), who_(std::move(o.who_)), n_(std::exchange(o.n_, 0)) {}
  ShareClaim& operator=(ShareClaim&& o) noexcept {
    if (this != &o) {
      release();
      shares_ = std::exchange(o.shares_, nullptr);
      who_ = std::move(o.who_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~ShareClaim() { release(); }
  // Holds n more; false (holding what it held) when they do not fit.
  bool grow(std::uint64_t n) {
    if (!shares_ || !shares_->take(who_, n)) return false;
    n_ += n;
    return true;
  }
  std::uint64_t held() const { return n_; }
  void release() {
    if (shares_ && n_) shares_->give(who_, n_);
    n_ = 0;
  }

 private:
  Shares* shares_ = nullptr;
  ClientKey who_;
  std::uint64_t n_ = 0;
};

// The request parser with the head's cap on what follows the head too: the
// trailers of a chunked body are read to be dropped, up to max_head_bytes
// together (a chunk's size line is held to it by the connection's buffer),
// and a field too long for the parser's own storage refuses the request
// instead of throwing.
class RequestParser final : public bhttp::request_parser<bhttp::buffer_body> {
 public:
  explicit RequestParser(std::uint64_t cap) : cap_(cap) {}

 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    constexpr std::size_t most = std::numeric_limits<std::uint16_t>::max() - 2;
    if (!is_header_done()) {
      if (name_string.size() > most || value.size() > most) {
        ec = bhttp::error::header_limit;
        return;
      }
      get().insert(name, name_string, value);
      return;
    }
    trailers_ += name_string.size() + value.size() + 4;
    if (trailers_ > cap_) ec = bhttp::error::header_limit;
  }
  std::uint64_t cap_;
  std::uint64_t trailers_ = 0;
};

// 503 for a body the server has no room or thread to read now.
Response bodies_busy() {
  Response r = Response::json(503, R"({"error":"server busy: too many request bodies being read"})");
  r.set_header("Retry-After", "1");
  return r;
}


// The HTTP/1.1 framing a head must have before anything of it is routed: 0,
// or the status that refuses it (the connection is closed after). No
// transfer coding but chunked is decoded here: a list that does not end in
// chunked cannot be framed (400); one with codings before it asks for what
// is not done (501).
int framing_refusal(const Request& req) {
  if (auto te = req.headers.all("transfer-encoding"); !te.empty()) {
    std::vector<std::string_view> list;
    for (std::string_view v : te)
      for (;;) {
        auto comma = v.find(',');
        if (auto t = qy::text::trim_ascii(v.substr(0, comma)); !t.empty()) list.push_back(t);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    if (list.empty() || !iequals(list.back(), "chunked")) return 400;
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
      if (iequals(list[i], "chunked")) return 400;
    if (list.size() > 1) return 501;
    if (req.version < 11) return 400;
  }
  if (auto cl = req.headers.all("content-length"); cl.size() > 1 || (cl.size() == 1 && !req.content_length()))
    return 400;
  if (auto hosts = req.headers.all("host"); hosts.size() > 1 || (hosts.empty() && req.version >= 11)) return 400;
  return 0;
}

// The authority of an absolute-form target ("http://name:port/path"), or
// none for the origin form.
std::optional<std::string_view> target_authority(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The answer to a fault met while reading a request; 0 when the peer went
// or timed out (the connection just ends).
int read_fault(error_code ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return 400;
  return 0;
}

// Bytes of the answers' temporary files one answer holds, taken as they are
// written; all answers together stay within ServerOptions::answer_spill_total.
class SpillClaim {
 public:
  SpillClaim(std::atomic<std::uint64_t>& used, std::uint64_t cap) : used_(used), cap_(cap) {}
  ~SpillClaim() { release(); }
  SpillClaim(const SpillClaim&) = delete;
  SpillClaim& operator=(const SpillClaim&) = delete;
  bool grow(std::uint64_t n) {
    std::uint64_t cur = used_.load();
    do {
      if (n > cap_ || cur > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n));
    n_ += n;
    return true;
  }
  void shrink(std::uint64_t n) {
    n = std::min(n, n_);
    used_.fetch_sub(n);
    n_ -= n;
  }
  void release() { shrink(n_); }

 private:
  std::atomic<std::uint64_t>& used_;
  std::uint64_t cap_;
  std::uint64_t n_ = 0;
};

// A body parked in a temporary file, with the room it takes in the bound.
struct ParkedBody : FileBody {
  ParkedBody(std::atomic<std::uint64_t>& used, std::uint64_t cap) : claim(used, cap) {}
  SpillClaim claim;
};

bool pread_full(int fd, char* dst, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, dst, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // error, or the file shrank under us
    dst += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

bool pwrite_full(int fd, std::string_view bytes, std::uint64_t off) {
  while (!bytes.empty()) {
    ssize_t r = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(r));
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

// A streamed answer between its producer (on a handler thread) and the
// connection's strand, which writes it. Bytes wait in memory up to the
// answer window, past it in an unnamed temporary file, so the producer runs
// at its own pace whatever the reader's. Bytes go to memory only while the
// file holds none, so memory before file is the order they were written.
struct StreamQueue {
  StreamQueue(std::atomic<std::uint64_t>& used, std::uint64_t cap) : claim(used, cap) {}
  ~StreamQueue() {
    if (fd >= 0) ::close(fd);
  }
  StreamQueue(const StreamQueue&) = delete;
  StreamQueue& operator=(const StreamQueue&) = delete;

  // Appends to the file, within the bound over all answers; false (nothing
  // taken) when there is no file, no room or a write fails.
  bool spill(std::initializer_list<std::string_view> parts, std::size_t n, const std::string& dir) {
    if (fd < 0 && (fd = qy::fs::open_unnamed_temp(dir)) < 0) return false;
    if (!claim.grow(n)) return false;
    std::uint64_t at = file_end;
    for (auto p : parts) {
      if (!pwrite_full(fd, p, at)) {
        claim.shrink(n);
        return false;
      }
      at += p.size();
    }
    file_end = at;
    return true;
  }

  std::mutex mu;
  std::condition_variable drained;  // the strand took bytes, or the connection failed
  std::string mem;
  std::size_t sending = 0;  // bytes the strand is writing now
  int fd = -1;
  std::uint64_t file_pos = 0, file_end = 0;  // the bytes [file_pos, file_end) wait in the file
  SpillClaim claim;
  bool idle = false;    // the strand waits for bytes
  bool done = false;    // the producer has returned
  bool ok = false;      // ... having written the whole body
  bool broken = false;  // the connection failed or closed
};

// The listen backlog: the one asked for, else the system's maximum (the
// kernel caps what listen() asks at it anyway).
int listen_backlog(int asked) {
  if (asked > 0) return asked;
  if (auto text = qy::fs::read_file("/proc/sys/net/core/somaxconn", 32)) {
    int n = 0;
    auto t = qy::text::trim(*text);
    if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n); ec == std::errc() && n > 0) return n;
  }
  return SOMAXCONN;
}

void append_num(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, p);
}

}  // namespace

namespace {
// What the request running on this thread keeps until its answer is written.
thread_local std::vector<std::shared_ptr<void>>* t_kept = nullptr;

// While alive, keep_until_written() on this thread collects into `kept`.
class KeptScope {
 public:
  explicit KeptScope(std::vector<std::shared_ptr<void>>& kept) : outer_(t_kept) { t_kept = &kept; }
  ~KeptScope() { t_kept = outer_; }
  KeptScope(const KeptScope&) = delete;
  KeptScope& operator=(const KeptScope&) = delete;

 private:
  std::vector<std::shared_ptr<void>>* outer_;
};

// What the thread that serves a request may ask of its connection.
class ServedConnection : public PeerLink {
 public:
  // A place among the streamed answers being made, for its coming answer.
  virtual bool reserve_stream() = 0;
};

// The connection whose request this thread serves.
thread_local ServedConnection* t_client = nullptr;

class ClientScope {
 public:
  explicit ClientScope(ServedConnection* link) : outer_(t_client) { t_client = link; }
  ~ClientScope() { t_client = outer_; }
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

 private:
  ServedConnection* outer_;
};
}  // namespace

Response streams_busy_response() {
  Response r = Response::json(503, R"({"error":"server busy: too many streamed answers being made"})");
  r.set_header("Retry-After", "1");
  return r;
}

bool reserve_stream_here() {
  // Outside a handler (a producer, an in-process call whose answer is read
  // at once) nothing is reserved.
  return !t_client || !t_kept || t_client->reserve_stream();
}

bool keeping_for_answer() { return t_kept != nullptr; }

bool client_gone_here() { return t_client && t_client->gone(); }

void keep_until_written(std::shared_ptr<void> hold) {
  if (t_kept && hold) t_kept->push_back(std::move(hold));
}

NotKeeping::NotKeeping() : outer_(t_kept) { t_kept = nullptr; }
NotKeeping::~NotKeeping() { t_kept = outer_; }

void drop_kept() {
  if (!t_kept) return;
  // Moved out first: what is dropped may itself keep (it must not).
  auto dropped = std::move(*t_kept);
  t_kept->clear();
}

unsigned usable_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

struct Server::Impl {
  explicit Impl(App a, ServerOptions o)
      : app(std::move(a)), opts(o) {
    // One context per I/O thread: a shared one makes every operation contend
    // on its scheduler lock.
    unsigned n = o.io_threads ? o.io_threads : cpu_count();
    for (unsigned i = 0; i < n; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
  }

  // Contexts go first, while the locks their pending handlers' connections
  // use on destruction still exist.
  ~Impl() {
    signals.reset();
    acceptors.clear();
    work.clear();
    iocs.clear();
  }

  class Connection;
  class ConnBody;
  class ConnSink;

  App app;
  ServerOptions opts;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  asio::io_context& ioc() { return *iocs.front(); }
  std::atomic<std::size_t> next_ioc{0};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<Endpoint> bound;
  std::unique_ptr<detail::Pool> pool;      // quick handlers
  // Long streamed answers whose threads are lent out of `pool`: at most
  // half as many as it has threads, so that the producers' buffers stay
  // bounded (a producer waiting for its reader keeps them).
  unsigned lend_cap = 0;
  std::atomic<unsigned> lent_streams{0};
  std::unique_ptr<detail::Pool> outbound;  // handlers that wait on outside services
  std::unique_ptr<detail::Pool> bodies;    // handlers that read their body from the connection
  // Streamed answers being made (their producers run), per client: a
  // producer may wait for its reader once the answers' files are full, so
  // one client, and anonymous callers together, hold a part of them, and
  // all of them at most as many as the handler pool has threads. Only where
  // the App says who its clients are (App::set_client_of).
  std::unique_ptr<Shares> streams;
  // Bytes read ahead, and threads of the body pool, per client.
  std::unique_ptr<Shares> read_ahead;
  std::unique_ptr<Shares> body_clients;
  std::atomic<std::uint64_t> spill_used{0};
  std::string spill_dir;  // where answers' temporary files go
  std::vector<std::thread> io_threads;
  std::optional<asio::signal_set> signals;

  // The Host check in force (into opts), and the bound addresses it allows;
  // set by start() before any connection is accepted.
  const AllowedHosts* host_check = nullptr;
  std::vector<std::string> bound_addresses;

  std::atomic<bool> stopping{false};
  std::mutex conns_mu;
  std::condition_variable conns_cv;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> conns;
  std::uint64_t next_id = 0;
  // Listeners that stopped accepting at the connection cap (under conns_mu).
  std::vector<tcp::acceptor*> paused;
  // Whether any is paused: answers given meanwhile close their connection.
  std::atomic<bool> at_cap{false};

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool started = false, stop_requested = false, finished = false;
  bool leaked = false;
  std::thread stopper;

  void accept(tcp::acceptor& a);
  // After a connection went (conns_mu held): listeners paused at the cap
  // accept again.
  void resume_accepting_locked();
  // At the cap: the oldest of these connections that wait for a request
  // close, so that those in the backlog are served rather than wait out
  // their keep-alive. Called without conns_mu (the last reference to a
  // connection may go here).
  void make_room(std::vector<std::shared_ptr<Connection>> live);
  void close_idle(bool all);
  void stop_sequence(std::chrono::milliseconds grace);
};

namespace {
// A body read ahead on the I/O thread, then (when longer than what was read
// ahead) the rest from the connection.
class PrefixedBody : public BodySource {
 public:
  PrefixedBody(std::string head, std::shared_ptr<BodySource> rest, ShareClaim claim)
      : head_(std::move(head)), rest_(std::move(rest)), claim_(std::move(claim)) {}
  std::expected<std::size_t, std::string> read_some(char* buf, std::size_t n) override {
    if (pos_ < head_.size()) {
      std::size_t k = std::min(n, head_.size() - pos_);
      std::copy_n(head_.data() + pos_, k, buf);
      pos_ += k;
      if (pos_ == head_.size()) {
        // Handed out: the memory goes now, not with the request.
        std::string().swap(head_);
        claim_.release();
        pos_ = 0;
        done_head_ = true;
      }
      return k;
    }
    if (!rest_) return 0;
    return rest_->read_some(buf, n);
  }
  std::optional<std::string> take_all() override {
    if (rest_ || pos_ != 0 || done_head_) return std::nullopt;
    done_head_ = true;
    return std::move(head_);
  }

 private:
  std::string head_;
  std::size_t pos_ = 0;
  bool done_head_ = false;
  std::shared_ptr<BodySource> rest_;
  // Kept while the bytes read ahead may live: here, or with the handler
  // that took them whole, until the request ends.
  ShareClaim claim_;
};
}  // namespace

class Server::Impl::Connection : public std::enable_shared_from_this<Connection>, public ServedConnection {
 public:
  Connection(Impl& s, conn_socket sock, std::uint64_t id) : srv_(s), stream_(std::move(sock)), id_(id) {}

  ~Connection() {
    std::lock_guard lk(srv_.conns_mu);
    srv_.conns.erase(id_);
    srv_.resume_accepting_locked();
    srv_.conns_cv.notify_all();
  }

  void start() {
    // What the parser may hold unparsed, a chunk's size line and the
    // trailers included: the head's cap and a little.
    buffer_.max_size(std::size_t{srv_.opts.max_head_bytes} + 1024);
    error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_addr_ = ep.address().to_string();
      peer_port_ = ep.port();
    }
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec) {
      std::string host = local.address().to_string();
      local_addr_ = (local.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(local.port());
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
  }

  // Runs on the connection's strand.
  void close_if_idle(bool all) {
    if (busy_ && !all) return;
    close();
  }
  // From any thread: between requests, waiting for the next head.
  bool idle() const { return !busy_; }
  std::uint64_t id() const { return id_; }

  // From a handler thread: whether the peer has hung up. The descriptor is
  // looked at under the lock that closing takes, so it is never one that a
  // close has already handed back to the system. The peer's end of sending
  // alone is no departure once the request is whole (a half-close is
  // legal): a peer that has left answers what it is sent with a reset. So
  // the answer's own bytes tell once it is under way, and before that an
  // interim 100, which HTTP/1.1 clients pass over, is sent once to ask.
  bool gone() override {
    std::lock_guard lk(link_mu_);
    if (link_closed_) return true;
    const int fd = stream_.socket().native_handle();
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    if (!(p.revents & POLLRDHUP) || answering_) return false;
    if (!may_probe_) return true;
    if (!probed_) {
      // No other write is under way before the answer (answering_ is set
      // under this lock), and the socket has room for these few bytes or
      // takes none of them.
      static constexpr std::string_view probe = "HTTP/1.1 100 Continue\r\n\r\n";
      ssize_t sent;
      do sent = ::send(fd, probe.data(), probe.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      while (sent < 0 && errno == EINTR);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      probed_ = true;
      if (sent != static_cast<ssize_t>(probe.size())) return true;
    }
    return false;
  }

  auto executor() { return stream_.get_executor(); }

 private:
  friend class ConnBody;
  friend class ConnSink;

  void read_head() {
    if (srv_.stopping) return close();
    busy_ = false;
    {
      std::lock_guard lk(link_mu_);
      answering_ = false;
      may_probe_ = probed_ = false;
    }
    // An idle connection keeps no buffer of its last request.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    parser_.emplace(srv_.opts.max_head_bytes);
    parser_->header_limit(srv_.opts.max_head_bytes);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(first_ ? srv_.opts.head_timeout : srv_.opts.keep_alive);
    first_ = false;
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(error_code ec) {
    if (ec) {
      if (int status = read_fault(ec)) return reply_error(status);
      return close();
    }
    busy_ = true;
    stream_.expires_never();
    // Whatever the head holds, a fault taking it ends this connection only.
    try {
      take_head();
    } catch (const std::exception& e) {
      server_log().error("request head from {} failed: {}", peer_addr_, e.what());
      reply_error(500);
    }
  }

  void take_head() {
    auto& h = parser_->get();
    Request req;
    req.method = std::string(h.method_string());
    req.set_target(std::string(h.target()));
    req.version = h.version();
    req.headers.reserve(static_cast<std::size_t>(std::distance(h.begin(), h.end())));
    for (const auto& f : h) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.peer_address = peer_addr_;
    req.peer_port = peer_port_;
    req.local_address = local_addr_;
    keep_alive_ = h.keep_alive();
    head_only_ = req.method == "HEAD";
    version_ = h.version();
    expect_continue_ = false;
    body_fault_ = 0;
    body_got_ = 0;
    if (int refused = framing_refusal(req)) return reply_error(refused);
    if (auto e = req.header("expect"); e && iequals(*e, "100-continue") && version_ >= 11) expect_continue_ = true;
    // Before the body is read or anything routed: a refused Host costs
    // nothing but the answer. An absolute-form target names the host it
    // asks for: that is judged too.
    if (srv_.host_check) {
      auto authority = target_authority(req.target);
      if (authority && (authority->empty() || authority->find('@') != std::string_view::npos))
        return reply_error(400);
      for (auto host : {req.header("host"), authority})
        if (host && !srv_.host_check->allows(*host, srv_.bound_addresses, local_addr_))
          return respond(srv_.host_check->refusal(*host), /*on_pool=*/false);
      req.host_vetted = req.header("host").has_value();
    }
    // Matched once, here: whatever refuses a request from its head (the
    // agent check, the guard, the route's own lookups) answers before a byte
    // of the body is read, whatever its size or type.
    matched_ = srv_.app.router().match(req.method, req.path);
    if (auto refused = srv_.app.refuse_early(req, *matched_)) {
      matched_.reset();
      return respond(std::move(*refused), /*on_pool=*/false);
    }
    bool has_body = !parser_->is_done();
    // A path no route takes is answered as it is, its body unread.
    if (!has_body || !matched_->handler) return dispatch(std::move(req), false);
    // The route's limit, known now: a longer declared body is refused
    // unread, a chunked one once it passes it.
    body_rule_.body = matched_->body;
    body_rule_.body_limit = matched_->body_limit;
    parser_->body_limit(matched_->body_limit);
    const auto declared = req.chunked() ? std::nullopt : req.content_length();
    if (declared && *declared > matched_->body_limit) {
      matched_.reset();
      Response too_large = body_too_large(body_rule_, declared, 0);
      srv_.app.add_cors(req, too_large);
      return respond(std::move(too_large), /*on_pool=*/false);
    }
    client_ = client_of(req);
    // A body declared longer than the read-ahead goes to its handler at
    // once, which reads it under the same minimum rate.
    if (declared && *declared > srv_.opts.body_prebuffer) {
      req.set_body_source(make_body());
      return dispatch(std::move(req), true, /*reads_body=*/true);
    }
    prebuffer(std::move(req));
  }

  // Who a request's shares count against.
  ClientKey client_of(const Request& req) const {
    if (const auto& of = srv_.app.client_of()) return of(req);
    return {peer_addr_, false};
  }

  // Refuses the body being read ahead with status (413: the route's own
  // text), its connection closed after.
  void refuse_pre(int status) {
    pre_claim_.release();
    pending_.reset();
    std::string().swap(pre_body_);
    if (status != 413) return reply_error(status);
    Response r = body_too_large(body_rule_, std::nullopt, body_got_);
    matched_.reset();
    respond(std::move(r), /*on_pool=*/false);
  }

  // Reads the body (or its first body_prebuffer bytes) on this I/O thread,
  // so a client that sends slowly holds a connection and no handler thread.
  void prebuffer(Request req) {
    pre_target_ = srv_.opts.body_prebuffer;
    if (auto n = req.content_length(); n && !req.chunked()) pre_target_ = std::min(pre_target_, *n);
    pre_claim_ = ShareClaim(*srv_.read_ahead, client_);
    pending_.emplace(std::move(req));
    pre_body_.clear();
    // Room for the first bytes before any is asked for: without it the body
    // is refused unread.
    if (!hold_pre(std::min<std::uint64_t>(64 * 1024, pre_target_))) return busy_pre();
    start_rate();
    if (expect_continue_) {
      expect_continue_ = false;
      out_head_ = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(srv_.opts.io_timeout);
      asio::async_write(stream_, asio::buffer(out_head_), [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->out_head_.clear();
        self->read_pre();
      });
      return;
    }
    read_pre();
  }

  // Makes the read-ahead buffer hold n bytes past what it holds, its memory
  // counted against the bound as it grows (doubling, up to the target).
  bool hold_pre(std::uint64_t n) {
    const std::uint64_t want = pre_body_.size() + n;
    if (want <= pre_body_.capacity()) return true;
    const std::uint64_t cap = std::min<std::uint64_t>(pre_target_, std::max<std::uint64_t>(want, 2 * pre_body_.capacity()));
    if (cap > pre_claim_.held() && !pre_claim_.grow(cap - pre_claim_.held())) return false;
    // Into a new string: reserve on a fresh one allocates exactly what is
    // asked, which is what the claim counts.
    std::string grown;
    grown.reserve(static_cast<std::size_t>(cap));
    grown.append(pre_body_);
    pre_body_.swap(grown);
    return true;
  }

  // No room in the read-ahead (over all, or this client's share): 503.
  void busy_pre() {
    pre_claim_.release();
    Request req = std::move(*pending_);
    pending_.reset();
    std::string().swap(pre_body_);
    matched_.reset();
    Response busy = bodies_busy();
    srv_.app.add_cors(req, busy);
    respond(std::move(busy), /*on_pool=*/false);
  }

  void read_pre() {
    if (parser_->is_done() || pre_body_.size() >= pre_target_) return finish_pre();
    const std::size_t had = pre_body_.size();
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, pre_target_ - had));
    if (!hold_pre(room)) return busy_pre();
    pre_body_.resize(had + room);
    auto& body = parser_->get().body();
    body.data = pre_body_.data() + had;
    body.size = room;
    body.more = true;
    stream_.expires_after(srv_.opts.io_timeout);
    arm_rate_timer();
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this(), had, room](error_code ec, std::size_t) {
      self->rate_timer_.cancel();
      const std::size_t got = room - self->parser_->get().body().size;
      self->pre_body_.resize(had + got);
      self->body_got_ += got;
      // The parser's staging buffer, emptied: not kept while the client waits.
      if (self->buffer_.size() == 0) self->buffer_.shrink_to_fit();
      if (self->body_slow_) return self->reply_error(408);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        // Bad framing is the client's error; a peer that went away just ends.
        if (int status = read_fault(ec)) return self->refuse_pre(status);
        return self->close();
      }
      if (!self->rate_progress(got)) return self->reply_error(408);
      self->read_pre();
    });
  }

  void finish_pre() {
    std::shared_ptr<BodySource> rest;
    if (!parser_->is_done()) rest = make_body();  // the rate window runs on
    Request req = std::move(*pending_);
    pending_.reset();
    const bool reads_body = rest != nullptr;
    req.set_body_source(std::make_shared<PrefixedBody>(std::move(pre_body_), std::move(rest), std::move(pre_claim_)));
    pre_body_ = std::string();
    dispatch(std::move(req), true, reads_body);
  }

  void start_rate() {
    body_slow_ = false;
    win_start_ = std::chrono::steady_clock::now();
    win_bytes_ = 0;
  }

  // The minimum rate, per window: the window running now must bring
  // min_body_bytes_per_window bytes before it ends. False once it did not.
  bool rate_progress(std::size_t n) {
    const auto now = std::chrono::steady_clock::now();
    while (now >= win_start_ + srv_.opts.body_rate_window) {
      if (win_bytes_ < srv_.opts.min_body_bytes_per_window) {
        body_slow_ = true;
        return false;
      }
      win_start_ += srv_.opts.body_rate_window;
      win_bytes_ = 0;
    }
    win_bytes_ += n;
    return true;
  }

  // On the strand: when the running window (or, once it is satisfied, the
  // next one) ends without enough bytes, the pending read is cancelled.
  void arm_rate_timer() {
    auto end = win_start_ + srv_.opts.body_rate_window;
    if (win_bytes_ >= srv_.opts.min_body_bytes_per_window) end += srv_.opts.body_rate_window;
    rate_timer_.expires_at(end);
    rate_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->body_slow_ = true;
      error_code e;
      self->stream_.socket().cancel(e);
    });
  }

  // reads_body: the handler reads (the rest of) the body from the
  // connection, at the client's pace: it runs on the body pool.
  void dispatch(Request req, bool has_body, bool reads_body = false) {
    req.set_peer_link(shared_from_this());
    // Who the answer counts for (its streamed answer's share); a body's
    // reader has asked already.
    if (!has_body && srv_.streams) client_ = client_of(req);
    {
      // Once the request is whole, a half-close may be asked about (gone()).
      std::lock_guard lk(link_mu_);
      may_probe_ = version_ >= 11 && parser_->is_done();
    }
    auto m = matched_ ? std::move(*matched_) : srv_.app.router().match(req.method, req.path);
    matched_.reset();
    const bool preflight = m.on_io_thread || m.outbound ? srv_.app.preflight(req).has_value() : false;
    if (!has_body && m.on_io_thread && !preflight) {
      Response res = run(req, std::move(m));
      return respond(std::move(res), /*on_pool=*/false);
    }
    // Callers the App does not vouch for keep out of the reserve, hold a
    // slot of the route's share, and lose their outside calls when they go.
    const auto& vouch = srv_.app.outbound_priority();
    const bool vouched = preflight || !vouch || vouch(req);
    const bool anonymous = m.outbound && !vouched;
    // Shared: pool jobs are copyable functions. Released when the job ends
    // or is dropped.
    std::shared_ptr<OutboundShare::Slot> slot;
    bool share_full = false;
    if (anonymous && m.anonymous_share) {
      if (auto s = m.anonymous_share->take()) slot = std::make_shared<OutboundShare::Slot>(std::move(*s));
      share_full = !slot;
    }
    // Whoever the caller, the outside calls of a request whose client has
    // gone stop (the tool server's self-calls among them).
    const bool cancel = m.outbound || (anonymous && m.anonymous_share);
    const bool outbound = m.outbound;
    // A thread of the body pool counts against its client's share.
    std::shared_ptr<ShareClaim> body_thread;
    if (reads_body) {
      body_thread = std::make_shared<ShareClaim>(*srv_.body_clients, client_);
      if (!body_thread->grow(1)) share_full = true;
    }
    auto job = [self = shared_from_this(), req = std::move(req), m = std::move(m), slot, cancel, body_thread]() mutable {
      std::optional<CancelScope> stop;
      if (cancel) stop.emplace([&req] { return req.peer_gone(); });
      std::vector<std::shared_ptr<void>> kept;
      Response res;
      {
        KeptScope scope(kept);
        ClientScope client(self.get());
        res = self->run(req, std::move(m));
      }
      stop.reset();
      slot.reset();
      body_thread.reset();
      // The body's read-ahead share goes back before the answer is out, so
      // the client's next request finds it free. A producer may still read
      // the body; its request keeps it until the stream ends.
      if (!res.producer) req.set_body_source(nullptr);
      self->respond(std::move(res), /*on_pool=*/true, std::move(kept));
    };
    if (reads_body) {
      if (share_full || !srv_.bodies->post(std::move(job), vouched ? 0 : srv_.opts.body_reserve)) {
        Response busy = bodies_busy();
        add_cors_of_head(busy);
        return respond(std::move(busy), /*on_pool=*/false);
      }
      return;
    }
    if (outbound && !preflight) {
      // Made before the request moves into the job: a full pool answers at once.
      Response busy = busy_response();
      add_cors_of_head(busy);
      if (share_full || !srv_.outbound->post(std::move(job), anonymous ? srv_.opts.outbound_reserve : 0))
        return respond(std::move(busy), /*on_pool=*/false);
      return;
    }
    srv_.pool->post(std::move(job));
  }

  // From the handler's thread.
  bool reserve_stream() override {
    if (!srv_.streams || reserved_stream_.held()) return true;
    ShareClaim place(*srv_.streams, client_);
    if (!place.grow(1)) return false;
    reserved_stream_ = std::move(place);
    return true;
  }

  // The cross-origin fields of an answer made without the request (it has
  // moved into its job), from the head's Origin.
  void add_cors_of_head(Response& res) {
    if (auto origin = parser_->get()[bhttp::field::origin]; !origin.empty()) {
      Request probe;
      probe.headers.add("Origin", std::string(origin));
      srv_.app.add_cors(probe, res);
    }
  }

  Response run(Request& req, Router::Match m) { return srv_.app.handle_caught(req, std::move(m)); }

  std::shared_ptr<BodySource> make_body();

  // Starts `op(done)` on the strand and waits for done(ec). For handler
  // threads only: never call on the connection's own strand.
  template <class Op>
  error_code blocking(Op op) {
    std::promise<error_code> p;
    auto fut = p.get_future();
    asio::post(stream_.get_executor(), [&] { op([&p](error_code ec) { p.set_value(ec); }); });
    error_code ec = fut.get();
    // A timed-out operation has closed the socket.
    if (ec == beast::error::timeout) mark_closed();
    return ec;
  }

  void mark_closed() {
    std::lock_guard lk(link_mu_);
    link_closed_ = true;
  }

  error_code write_blocking(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    return blocking([&](auto done) {
      stream_.expires_after(srv_.opts.io_timeout);
      std::array<asio::const_buffer, 3> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size()),
                                             asio::buffer(c.data(), c.size())};
      asio::async_write(stream_, bufs, [done](error_code ec, std::size_t) { done(ec); });
    });
  }

  std::string head_of(const Response& res, std::optional<std::uint64_t> length, bool chunked) {
    std::string out;
    write_head(out, res, length, chunked);
    return out;
  }

  // Into out, whose memory is kept from the last answer on this connection.
  void write_head(std::string& out, const Response& res, std::optional<std::uint64_t> length, bool chunked) {
    out.clear();
    out.reserve(256);
    out += "HTTP/1.1 ";
    append_num(out, static_cast<std::uint64_t>(res.status));
    out += ' ';
    out += reason_phrase(res.status);
    out += "\r\n";
    for (const auto& [n, v] : res.headers) {
      if (skip_field(n) || !clean_header(n) || !clean_header(v) || n.empty()) continue;
      out += n;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!res.headers.has("date")) {
      out += "Date: ";
      out += date_now();
      out += "\r\n";
    }
    if (length) {
      out += "Content-Length: ";
      append_num(out, *length);
      out += "\r\n";
    } else if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    }
    if (!keep_alive_)
      out += "Connection: close\r\n";
    else if (version_ < 11)
      out += "Connection: keep-alive\r\n";
    out += "\r\n";
  }

  // kept: what the answer's making is counted by; held until the answer is
  // parked (its body in the window or a file, its producer done).
  void respond(Response res, bool on_pool, std::vector<std::shared_ptr<void>> kept = {}) {
    {
      std::lock_guard lk(link_mu_);
      answering_ = true;
    }
    // A body that came too slowly while the handler read it: whatever the
    // handler made of the failed read, the answer is 408.
    if (body_slow_) {
      res = Response::empty(408);
      res.close = true;
    } else if (body_fault_) {
      // The same for a body the parser refused while the handler read it.
      res = body_fault_ == 413 ? body_too_large(body_rule_, std::nullopt, body_got_) : Response::empty(body_fault_);
      res.close = true;
    }
    if (res.close || srv_.stopping || srv_.at_cap) keep_alive_ = false;
    // A body the handler left unread cannot be skipped cheaply: close after.
    if (!parser_->is_done()) {
      keep_alive_ = false;
      unread_body_ = true;
    }
    const bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
    const bool head_only = head_only_ || res.head_only;
    // The place its handler reserved, else one taken now (and let go at once
    // by an answer that is not streamed).
    ShareClaim stream_slot = std::move(reserved_stream_);
    if (res.producer && !no_body && !head_only && srv_.streams && !stream_slot.held()) {
      stream_slot = ShareClaim(*srv_.streams, client_);
      if (!stream_slot.grow(1)) {
        Response busy = streams_busy_response();
        add_cors_of_head(busy);
        return respond(std::move(busy), on_pool, std::move(kept));
      }
    }
    if (res.producer && !no_body) {
      bool chunked = version_ >= 11;
      if (!chunked) keep_alive_ = false;
      std::string head = head_of(res, std::nullopt, chunked);
      if (head_only) {
        out_head_ = std::move(head);
        return post_write(on_pool);
      }
      if (!on_pool) {
        // Producers run on a handler thread, never on an I/O thread.
        // Shared: pool jobs are copyable functions.
        auto slot = std::make_shared<ShareClaim>(std::move(stream_slot));
        srv_.pool->post([self = shared_from_this(), head = std::move(head), p = std::move(res.producer), chunked,
                         kept = std::move(kept), slot]() mutable {
          self->stream_response(std::move(head), std::move(p), chunked);
        });
        return;
      }
      stream_response(std::move(head), std::move(res.producer), chunked);
      return;
    }
    // Not streamed: the place goes back before the answer is out.
    stream_slot.release();
    if (res.file && !no_body) {
      file_ = std::move(res.file);
      file_sent_ = 0;
      write_head(out_head_, res, file_->length, false);
      if (head_only) file_.reset();
      return post_write(on_pool);
    }
    write_head(out_head_, res, no_body ? std::nullopt : std::optional<std::uint64_t>(res.body.size()), false);
    if (!head_only && !no_body) {
      if (res.body.size() > window() && on_pool)
        if (auto parked = park(res.body)) {
          std::string().swap(res.body);
          file_ = std::move(parked);
          file_sent_ = 0;
        }
      // No room on disk: the body waits in memory, counted until written.
      if (!file_ && res.body.size() > window()) kept_ = std::move(kept);
      if (!file_) out_body_ = std::move(res.body);
    }
    post_write(on_pool);
  }

  // A body longer than the window, into an unnamed temporary file (on the
  // handler thread that made it); none when the bound over all answers has
  // no room for it or no file can be written.
  std::shared_ptr<FileBody> park(std::string_view body) {
    auto parked = std::make_shared<ParkedBody>(srv_.spill_used, srv_.opts.answer_spill_total);
    if (!parked->claim.grow(body.size())) return nullptr;
    parked->fd = qy::fs::open_unnamed_temp(srv_.spill_dir);
    if (parked->fd < 0 || qy::fs::write_all(parked->fd, body) != 0) return nullptr;
    parked->length = body.size();
    return parked;
  }

  void post_write(bool on_pool) {
    if (on_pool)
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->write_buffered(); });
    else
      write_buffered();
  }

  void write_buffered() {
    // Small files go out with the head in one write.
    if (file_ && file_->length <= 32 * 1024) {
      out_body_.resize(static_cast<std::size_t>(file_->length));
      if (!pread_full(file_->fd, out_body_.data(), out_body_.size(), file_->offset)) return close();
      file_.reset();
    }
    stream_.expires_after(srv_.opts.io_timeout);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_head_), asio::buffer(out_body_)};
    asio::async_write(stream_, bufs, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->out_head_.clear();
      // Written: its memory goes now, not with the next answer.
      std::string().swap(self->out_body_);
      self->kept_.clear();
      if (self->file_) return self->write_file();
      self->after_response();
    });
  }

  // A window of the file at a time, read as the socket drains.
  void write_file() {
    std::uint64_t left = file_->length - file_sent_;
    if (left == 0) {
      file_.reset();
      std::string().swap(out_body_);
      return after_response();
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, window()));
    out_body_.resize(n);
    if (!pread_full(file_->fd, out_body_.data(), n, file_->offset + file_sent_)) return close();
    file_sent_ += n;
    stream_.expires_after(srv_.opts.io_timeout);
    asio::async_write(stream_, asio::buffer(out_body_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->write_file();
    });
  }

  std::size_t window() const { return std::max<std::size_t>(srv_.opts.answer_window, 4096); }

  // From the producer's thread: the next bytes of the streamed answer. Into
  // memory while the window has room, else into the file; with no room
  // there either, it waits until the strand has taken some.
  bool queue_answer(StreamQueue& q, std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    std::unique_lock lk(q.mu);
    for (;;) {
      if (q.broken) return false;
      const bool in_file = q.file_pos < q.file_end;
      const std::size_t held = q.mem.size() + q.sending;
      if (!in_file && held + n <= window()) break;
      if (q.spill(parts, n, srv_.spill_dir)) {
        n = 0;
        break;
      }
      if (!in_file && held == 0) break;  // one piece at a time, as it comes
      q.drained.wait(lk);
    }
    if (n > 0)
      for (auto p : parts) q.mem.append(p);
    if (q.idle) {
      q.idle = false;
      resume(q);
    }
    return true;
  }

  // From the producer's thread, once it queued bytes for an idle strand.
  void resume(const StreamQueue& q) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), at = &q] {
      if (self->stream_q_.get() == at) self->pump();
    });
  }

  // On the strand: writes what the producer queued, memory first, then a
  // window of the file at a time; idle when it has caught up.
  void pump() {
    auto q = stream_q_;
    if (!q) return;
    std::unique_lock lk(q->mu);
    q->sending = 0;
    q->drained.notify_all();
    if (q->broken) return;
    out_body_.clear();
    if (!q->mem.empty()) {
      out_body_.swap(q->mem);
    } else if (q->file_pos < q->file_end) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(window(), q->file_end - q->file_pos));
      out_body_.resize(n);
      if (!pread_full(q->fd, out_body_.data(), n, q->file_pos)) {
        lk.unlock();
        return close();
      }
      q->file_pos += n;
      // Caught up with the file: it starts over empty.
      if (q->file_pos == q->file_end && ::ftruncate(q->fd, 0) == 0) {
        q->file_pos = q->file_end = 0;
        q->claim.release();
      }
    } else if (q->done) {
      const bool ok = q->ok;
      lk.unlock();
      stream_q_.reset();
      std::string().swap(out_body_);
      return ok ? after_response() : close();
    } else {
      q->idle = true;
      return;
    }
    q->sending = out_body_.size();
    lk.unlock();
    stream_.expires_after(srv_.opts.io_timeout);
    asio::async_write(stream_, asio::buffer(out_body_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->pump();
    });
  }

  void stream_response(std::string head, Producer producer, bool chunked);

  void after_response() {
    if (keep_alive_ && !srv_.stopping) return read_head();
    if (unread_body_) return linger();
    close();
  }

  // Half-close and read away what the peer still sends for a moment, so
  // that it sees our answer instead of a reset.
  void linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    linger_left_ = 4 * 1024 * 1024;
    stream_.expires_after(std::chrono::seconds(1));
    drain();
  }
  void drain() {
    // What is drained is dropped: one buffer per I/O thread serves every
    // connection of its context (only that thread reads into it).
    static thread_local std::array<char, 16 * 1024> dropped;
    stream_.async_read_some(asio::buffer(dropped), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec || n >= self->linger_left_) return self->close();
      self->linger_left_ -= n;
      self->drain();
    });
  }

  void reply_error(int status) {
    keep_alive_ = false;
    version_ = 11;
    out_head_ = head_of(Response::empty(status), 0, false);
    stream_.expires_after(srv_.opts.io_timeout);
    // What the peer still sends is read away a moment, so that it sees the
    // answer rather than a reset.
    asio::async_write(stream_, asio::buffer(out_head_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->linger();
    });
  }

  void close() {
    kept_.clear();
    if (stream_q_) {
      // A producer waiting for room learns that there will be none.
      std::lock_guard lk(stream_q_->mu);
      stream_q_->broken = true;
      stream_q_->drained.notify_all();
    }
    std::lock_guard lk(link_mu_);
    link_closed_ = true;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  Impl& srv_;
  conn_stream stream_;
  std::uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string peer_addr_;
  std::uint16_t peer_port_ = 0;
  std::string local_addr_;
  bool first_ = true;
  std::atomic<bool> busy_{false};
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool expect_continue_ = false;
  bool unread_body_ = false;
  // The body's rule (kind and limit) and client, known at its head; the
  // status a fault reading it while its handler ran calls for (0: none);
  // its bytes read so far.
  Router::Match body_rule_;
  ClientKey client_;
  // What the running handler reserved for its streamed answer.
  ShareClaim reserved_stream_;
  std::atomic<int> body_fault_{0};
  std::uint64_t body_got_ = 0;
  unsigned version_ = 11;
  std::string out_head_, out_body_, scratch_;
  // What the answer being written is counted by (keep_until_written).
  std::vector<std::shared_ptr<void>> kept_;
  // The route of the request being read, matched when its head came.
  std::optional<Router::Match> matched_;
  // The body read before dispatch, and the request it belongs to.
  std::optional<Request> pending_;
  std::string pre_body_;
  ShareClaim pre_claim_;
  std::uint64_t pre_target_ = 0;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, io_executor>
      rate_timer_{stream_.get_executor()};
  std::chrono::steady_clock::time_point win_start_{};
  std::uint64_t win_bytes_ = 0;
  std::atomic<bool> body_slow_{false};
  std::shared_ptr<FileBody> file_;
  std::uint64_t file_sent_ = 0;
  // The streamed answer being written (the strand's side).
  std::shared_ptr<StreamQueue> stream_q_;
  // Under link_mu_: the request has its answer (its writes tell whether the
  // peer is there); the request is whole and HTTP/1.1, so an interim answer
  // may ask; that was sent.
  bool answering_ = false;
  bool may_probe_ = false;
  bool probed_ = false;
  std::size_t linger_left_ = 0;
  // Guards the descriptor between close() and gone().
  std::mutex link_mu_;
  bool link_closed_ = false;
};

class Server::Impl::ConnBody : public BodySource {
 public:
  explicit ConnBody(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

  std::expected<std::size_t, std::string> read_some(char* buf, std::size_t n) override {
    auto& c = *c_;
    if (failed_) return std::unexpected(*failed_);
    if (c.expect_continue_) {
      c.expect_continue_ = false;
      if (auto ec = c.write_blocking("HTTP/1.1 100 Continue\r\n\r\n")) return fail(ec);
    }
    for (;;) {
      if (c.parser_->is_done()) return 0;
      std::size_t got = 0;
      bool slow = false;
      error_code ec = c.blocking([&](auto done) {
        c.stream_.expires_after(c.srv_.opts.io_timeout);
        c.arm_rate_timer();
        auto& body = c.parser_->get().body();
        body.data = buf;
        body.size = n;
        body.more = true;
        bhttp::async_read_some(c.stream_, c.buffer_, *c.parser_, [&, done](error_code e, std::size_t) {
          c.rate_timer_.cancel();
          got = n - c.parser_->get().body().size;
          c.body_got_ += got;
          slow = c.body_slow_ || !c.rate_progress(got);
          if (e && e != bhttp::error::need_buffer)
            if (int status = read_fault(e); status == 413 || status == 431) c.body_fault_ = status;
          done(e);
        });
      });
      if (slow) {
        failed_ = "request body too slow";
        return std::unexpected(*failed_);
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return fail(ec);
      if (got > 0) return got;
    }
  }

 private:
  std::unexpected<std::string> fail(error_code ec) {
    failed_ = ec == beast::error::timeout ? std::string("request body timed out")
              : ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream
                  ? std::string("request body ended early")
                  : "request body: " + ec.message();
    return std::unexpected(*failed_);
  }

  std::shared_ptr<Connection> c_;
  std::optional<std::string> failed_;
};

std::shared_ptr<BodySource> Server::Impl::Connection::make_body() {
  if (!pending_) start_rate();  // read by the handler from its first byte
  return std::make_shared<ConnBody>(shared_from_this());
}

class Server::Impl::ConnSink : public Sink {
 public:
  ConnSink(Connection& c, StreamQueue& q, bool chunked) : c_(c), q_(q), chunked_(chunked) {}
  bool write(std::string_view bytes) override {
    if (broken_) return false;
    if (bytes.empty()) return true;
    // An answer longer than its window takes its time (or waits for its
    // reader once the files are full): its thread is lent, so that the
    // handler pool goes on serving the small requests behind it.
    if (!counted_ && (queued_ += bytes.size()) > c_.window() && (counted_ = take_lend_slot()))
      lent_.emplace(OnFull::wait_here);
    if (chunked_) {
      char size[24];
      int k = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      broken_ = !c_.queue_answer(q_, {std::string_view(size, static_cast<std::size_t>(k)), bytes, "\r\n"});
    } else {
      broken_ = !c_.queue_answer(q_, {bytes});
    }
    return !broken_;
  }
  bool gone() override { return broken_ || c_.gone(); }
  ~ConnSink() override {
    lent_.reset();
    if (counted_) c_.srv_.lent_streams.fetch_sub(1);
  }

 private:
  bool take_lend_slot() {
    auto& srv = c_.srv_;
    unsigned n = srv.lent_streams.load();
    do {
      if (n >= srv.lend_cap) return false;
    } while (!srv.lent_streams.compare_exchange_weak(n, n + 1));
    return true;
  }

  Connection& c_;
  StreamQueue& q_;
  bool chunked_;
  bool broken_ = false;
  std::uint64_t queued_ = 0;
  bool counted_ = false;
  std::optional<OutboundWait> lent_;
};

void Server::Impl::Connection::stream_response(std::string head, Producer producer, bool chunked) {
  // On a handler thread. The head goes out at once (a peer that has left
  // answers it with a reset, which the producer's checks then see), and
  // the producer's bytes queue behind it for the strand to write; this
  // thread is free once the producer is done, whatever the reader's pace
  // (and lent to the outbound pool while a long one runs).
  auto q = std::make_shared<StreamQueue>(srv_.spill_used, srv_.opts.answer_spill_total);
  q->mem = std::move(head);
  asio::post(stream_.get_executor(), [self = shared_from_this(), q] {
    self->stream_q_ = q;
    self->pump();
  });
  // A client that left while the answer waited for a thread is not
  // produced for.
  bool ok = !gone();
  if (ok) {
    ClientScope client(this);
    ConnSink sink(*this, *q, chunked);
    try {
      ok = producer(sink);
    } catch (...) {
      ok = false;
    }
    if (ok && chunked) ok = sink.write({}) && queue_answer(*q, {"0\r\n\r\n"});
  }
  std::lock_guard lk(q->mu);
  q->done = true;
  q->ok = ok && !q->broken;
  if (!q->ok) keep_alive_ = false;
  if (q->idle) {
    q->idle = false;
    resume(*q);
  }
}

void Server::Impl::accept(tcp::acceptor& a) {
  auto& target = *iocs[next_ioc.fetch_add(1, std::memory_order_relaxed) % iocs.size()];
  a.async_accept(target, [this, &a](error_code ec, conn_socket sock) {
    if (ec) {
      if (!a.is_open() || stopping) return;
      // Out of descriptors and the like: try again shortly rather than spin.
      auto t = std::make_shared<asio::steady_timer>(ioc(), std::chrono::milliseconds(50));
      t->async_wait([this, &a, t](error_code) {
        if (!stopping) accept(a);
      });
      return;
    }
    if (stopping) {
      error_code e;
      sock.close(e);
      return;
    }
    std::shared_ptr<Connection> c;
    bool full;
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lk(conns_mu);
      auto id = next_id++;
      c = std::make_shared<Connection>(*this, std::move(sock), id);
      conns.emplace(id, c);
      // At the cap the next ones wait in the backlog until one closes.
      full = conns.size() >= std::max(1u, opts.max_connections);
      if (full) {
        paused.push_back(&a);
        at_cap = true;
        for (auto& [_, w] : conns)
          if (auto k = w.lock(); k && k != c) live.push_back(std::move(k));
      }
    }
    c->start();
    if (!full) accept(a);
    else make_room(std::move(live));
  });
}

void Server::Impl::resume_accepting_locked() {
  if (paused.empty() || stopping || conns.size() >= std::max(1u, opts.max_connections)) return;
  for (tcp::acceptor* a : paused)
    asio::post(a->get_executor(), [this, a] {
      if (!stopping && a->is_open()) accept(*a);
    });
  paused.clear();
  at_cap = false;
}

void Server::Impl::make_room(std::vector<std::shared_ptr<Connection>> live) {
  // A few at a time: each one accepted at the cap makes room for the next.
  constexpr std::size_t kBatch = 16;
  std::vector<std::shared_ptr<Connection>> idle;
  for (auto& c : live)
    if (c->idle()) idle.push_back(std::move(c));
  const std::size_t n = std::min(kBatch, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end(),
                    [](const auto& x, const auto& y) { return x->id() < y->id(); });
  for (std::size_t i = 0; i < n; ++i)
    asio::post(idle[i]->executor(), [c = idle[i]] { c->close_if_idle(false); });
}

void Server::Impl::close_idle(bool all) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lk(conns_mu);
    for (auto& [_, w] : conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) asio::post(c->executor(), [c, all] { c->close_if_idle(all); });
}

void Server::Impl::stop_sequence(std::chrono::milliseconds grace) {
  stopping = true;
  for (auto& a : acceptors)
    asio::post(a->get_executor(), [&a] {
      error_code ec;
      a->close(ec);
    });
  close_idle(false);
  auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::unique_lock lk(conns_mu);
    conns_cv.wait_until(lk, deadline, [&] { return conns.empty(); });
  }
  close_idle(true);
  {
    std::unique_lock lk(conns_mu);
    conns_cv.wait_for(lk, std::chrono::seconds(1), [&] { return conns.empty(); });
  }
  auto pools_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  bool pool_done = pool->shutdown(pools_deadline);
  bool outbound_done = outbound->shutdown(pools_deadline);
  bool bodies_done = bodies->shutdown(pools_deadline);
  if (!pool_done || !outbound_done || !bodies_done) leaked = true;
  work.clear();
  for (auto& c : iocs) c->stop();
  for (auto& t : io_threads) t.join();
  io_threads.clear();
  std::lock_guard lk(state_mu);
  finished = true;
  state_cv.notify_all();
}

Server::Server(App app, ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(app), opts)) {
  // A peer that goes away mid-write must give an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

Server::~Server() {
  bool running;
  {
    std::lock_guard lk(impl_->state_mu);
    running = impl_->started;
  }
  if (running) {
    stop();
    wait();
  }
  // Handler threads that outlived the stop still use the state: keep it.
  if (impl_->leaked) (void)impl_.release();
}

std::expected<void, std::string> Server::bind(std::string_view address) {
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::unexpected("invalid socket address");
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
  }
  if (port.empty()) return std::unexpected("invalid socket address");
  tcp::resolver resolver(impl_->ioc());
  error_code ec;
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(ec.message());
  std::optional<std::string> last;
  bool any = false;
  for (const auto& r : results) {
    auto ep = r.endpoint();
    auto a = std::make_unique<tcp::acceptor>(impl_->ioc());
    error_code e;
    if (a->open(ep.protocol(), e); !e) {
      a->set_option(asio::socket_base::reuse_address(true), e);
      if (ep.address().is_v6()) a->set_option(asio::ip::v6_only(true), e);
      e = {};
      a->bind(ep, e);
      if (!e) a->listen(listen_backlog(impl_->opts.backlog), e);
    }
    if (e) {
      last = e.message();
      continue;
    }
    any = true;
    auto local = a->local_endpoint(e);
    impl_->bound.push_back(Endpoint{local.address().to_string(), local.port()});
    impl_->acceptors.push_back(std::move(a));
  }
  if (!any) return std::unexpected(last ? *last : std::string("Could not bind to address"));
  return {};
}

std::expected<Endpoint, std::string> Server::bind_first(std::string_view host, std::uint16_t port) {
  auto resolved = qy::http::raw::io::resolve(host, port);
  if (!resolved.addresses) return std::unexpected(resolved.text);
  std::string last = "could not resolve to any address";
  for (const addrinfo* ai = resolved.addresses->first(); ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    auto a = std::make_unique<tcp::acceptor>(impl_->ioc());
    error_code e;
    if (a->open(ep.protocol(), e); !e) {
      a->set_option(asio::socket_base::reuse_address(true), e);
      e = {};
      a->bind(ep, e);
      if (!e) a->listen(listen_backlog(impl_->opts.backlog), e);
    }
    if (e) {
      last = e.category() == boost::system::system_category() ? qy::text::os_error_text(e.value()) : e.message();
      continue;
    }
    auto local = a->local_endpoint(e);
    Endpoint bound{local.address().to_string(), local.port()};
    impl_->bound.push_back(bound);
    impl_->acceptors.push_back(std::move(a));
    return bound;
  }
  return std::unexpected(last);
}

std::vector<Endpoint> Server::endpoints() const { return impl_->bound; }

std::uint16_t Server::port() const { return impl_->bound.empty() ? 0 : impl_->bound.front().port; }

const App& Server::app() const { return impl_->app; }

std::optional<std::string> Server::host_check_warning() const {
  const auto& hosts = impl_->opts.hosts;
  if (!hosts || hosts->listed()) return std::nullopt;
  for (const auto& e : impl_->bound)
    if (!is_loopback_host(e.address)) {
      const std::string& name = hosts->setting();
      return "listening on " + e.address + ", which is not loopback, with no host in " + name +
             ": the Host check is off, so a web page under any name that resolves to this machine can reach this "
             "program (DNS rebinding); list the names it is reached under in " + name;
    }
  return std::nullopt;
}

void Server::start() {
  auto& s = *impl_;
  // Held until every I/O thread exists: a stop (a signal handled on the
  // first I/O thread, say) must not walk io_threads while it still grows.
  std::lock_guard lk(s.state_mu);
  if (s.started) return;
  s.started = true;
  if (s.opts.hosts) {
    if (auto off = host_check_warning()) {
      server_log().warn("{}", *off);
    } else {
      s.host_check = &*s.opts.hosts;
      for (const auto& e : s.bound) s.bound_addresses.push_back(e.address);
    }
  }
  if (!s.opts.answer_spool.empty()) {
    s.spill_dir = s.opts.answer_spool;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    s.spill_dir = tmp && *tmp ? tmp : "/tmp";
  }
  unsigned hn = s.opts.handler_threads ? s.opts.handler_threads : std::max(16u, 4 * cpu_count());
  s.pool = std::make_unique<detail::Pool>(hn);
  s.lend_cap = hn / 2;
  if (s.app.client_of()) s.streams = std::make_unique<Shares>(hn, s.opts.client_percent, s.opts.anonymous_percent);
  s.outbound = std::make_unique<detail::Pool>(s.opts.outbound_threads, s.opts.outbound_idle);
  s.pool->set_sibling(s.outbound.get());
  s.bodies = std::make_unique<detail::Pool>(std::max(1u, s.opts.body_threads), s.opts.outbound_idle);
  s.read_ahead = std::make_unique<Shares>(s.opts.read_ahead_total, s.opts.client_percent, s.opts.anonymous_percent);
  // Anonymous callers' part of the body pool is the pool's reserve.
  s.body_clients = std::make_unique<Shares>(std::max(1u, s.opts.body_threads), s.opts.client_percent, 100);
  for (auto& c : s.iocs) s.work.push_back(asio::make_work_guard(*c));
  for (auto& a : s.acceptors) s.accept(*a);
  for (auto& c : s.iocs)
    s.io_threads.emplace_back([ctx = c.get()] {
      // A fault in one connection's handler ends that connection (its
      // handler, and so its last reference, goes with the unwinding), never
      // the thread that serves the others.
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          server_log().error("a connection failed: {}", e.what());
        } catch (...) {
          server_log().error("a connection failed");
        }
      }
    });
}

void Server::stop() { stop(impl_->opts.graceful_stop); }

void Server::stop(std::chrono::milliseconds grace) {
  auto& s = *impl_;
  std::lock_guard lk(s.state_mu);
  if (!s.started || s.stop_requested) return;
  s.stop_requested = true;
  s.stopper = std::thread([&s, grace] { s.stop_sequence(grace); });
}

void Server::wait() {
  auto& s = *impl_;
  std::unique_lock lk(s.state_mu);
  if (!s.started) return;
  s.state_cv.wait(lk, [&] { return s.finished; });
  if (s.stopper.joinable()) {
    lk.unlock();
    s.stopper.join();
  }
}

std::expected<void, std::string> Server::run(const std::function<void()>& on_running) {
  if (impl_->acceptors.empty()) return std::unexpected("Could not bind to address");
  impl_->signals.emplace(impl_->ioc(), SIGINT, SIGTERM);
  impl_->signals->async_wait([this](error_code ec, int) {
    if (!ec) stop();
  });
  start();
  if (on_running) on_running();
  wait();
  return {};
}

}  // namespace qy::http
