/*
 * Runs HTTP requests over libcurl and turns each outcome into a response or a typed error. The
 * Client methods all end in exchange, which checks the request, leases a curl handle from the
 * calling thread's pool, sets its options and drives the transfer in a poll loop. While curl
 * works, its callbacks feed a Transfer on exchange's stack, which parses header lines, enforces
 * the size limits and hands on or gathers the body. A refusal by our own code is kept in
 * Transfer::abort and outranks the error curl reports for the same stop. Otherwise a curl failure
 * code goes through map_failure.
 */
#include "lib/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#include "lib/http/outbound.hpp"
#include "lib/http/request.hpp"
#include "lib/http/status.hpp"
#include "lib/text/text.hpp"

namespace qy::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // CR and LF are trimmed at this end only, because curl hands over header lines with their line
  // ending. The blank line that closes a head, "\r\n", thus becomes empty, which header_line
  // relies on.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // This must come before the strchr below: strchr also matches the terminating NUL, and the
    // range test has already refused c == 0 along with spaces, control characters and non-ASCII
    // bytes.
    if (c <= 32 || c >= 127) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

// The explicit length 3 keeps the NUL in the search set. A CR or LF would let a value start a
// header line of its own, and a NUL would cut it short, since exchange passes the text to curl as
// C strings.
bool clean_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

ClientError error(ClientErrorKind kind, std::string message) { return ClientError{kind, std::move(message)}; }

// ---- per-thread handle pool ------------------------------------------------

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An easy handle driven through its own multi handle, which lets us wake up
// between reads (stall limit) and keeps the connection cache alive.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Handle() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Idle handles of one thread. Since the pool is thread_local it needs no lock, and a handle
// returns to the pool of the thread that destroys the Lease, so a Lease must not move between
// threads.
struct Pool {
  std::vector<std::unique_ptr<Handle>> idle;
};
thread_local Pool pool;
constexpr std::size_t kMaxIdle = 4;

// Takes a handle from this thread's pool (or a new one, e.g. when a
// streaming callback sends a request of its own) and gives it back after.
class Lease {
 public:
  Lease() {
    global_init();
    if (!pool.idle.empty()) {
      handle_ = std::move(pool.idle.back());
      pool.idle.pop_back();
      // The options left from the last exchange point into its stack (the Transfer, the error
      // buffer) and at its freed header list. The reset drops them, while open connections stay
      // cached in the multi handle.
      curl_easy_reset(handle_->easy);
    } else {
      handle_ = std::make_unique<Handle>();
    }
  }
  ~Lease() {
    // Only complete handles go back, at most kMaxIdle of them; beyond that, or when creation
    // failed, the unique_ptr destroys the handle. The easy handle must already be detached from
    // its multi, as exchange sees to.
    if (handle_ && handle_->easy && handle_->multi && pool.idle.size() < kMaxIdle)
      pool.idle.push_back(std::move(handle_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Handle* operator->() const { return handle_.get(); }
  bool ok() const { return handle_->easy && handle_->multi; }

 private:
  std::unique_ptr<Handle> handle_;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// ---- one exchange ------------------------------------------------------------

struct Transfer {
  const ClientRequest* req = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  const HeadHandler* on_head = nullptr;
  CURL* easy = nullptr;
  bool no_body = false;

  ClientResponse resp;
  // The block_ fields and declared describe the header block being read. One exchange can bring
  // several blocks (a 100, a followed redirect, the answer), and each "HTTP/" line starts them
  // afresh.
  int block_status = 0;
  bool block_has_location = false;
  std::optional<std::uint64_t> declared;
  bool head_done = false;
  // Set once a connection stands (new or reused), just before the request
  // goes: the sure sign of which phase a time-out ended.
  bool connected = false;
  std::uint64_t received = 0;

  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0, last_up = 0;
  // Why our side stopped the transfer. A callback can only signal failure to curl, which would
  // then report a generic write error, so the real reason is kept here and exchange looks at it
  // first.
  std::optional<ClientError> abort;

  // Tells whether the block just ended is the answer the caller gets. 100 is not, nor is 302 with
  // a Location while redirects are followed; 304 without a Location is, and so is that 302 when
  // they are not followed.
  bool final_block() const {
    if (block_status < 200) return false;
    bool redirect = block_status >= 300 && block_status < 400 && block_has_location;
    return !(redirect && req->follow_redirects);
  }

  // Returns false to abort the transfer.
  bool finish_head() {
    head_done = true;
    resp.status = block_status;
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) resp.url = url;
    // Runs before any body byte is accepted. HEAD is exempt, since its Content-Length describes a
    // body that is not sent. A declared length equal to the limit passes.
    if (!no_body && declared && req->max_declared_length && *declared > *req->max_declared_length) {
      abort = error(ClientErrorKind::too_large,
                    fmt::format("response declares {} bytes, more than the limit of {} bytes", *declared,
                                *req->max_declared_length));
      return false;
    }
    // Both tests are needed: send passes a null pointer, while stream passes the address of a
    // function that may itself be empty. The receiver sees status, URL and headers here;
    // redirect_url is filled in only after the transfer.
    if (on_head && *on_head && !(*on_head)(resp)) {
      abort = error(ClientErrorKind::cancelled, "cancelled by the receiver");
      return false;
    }
    return true;
  }

  // Takes one raw header line, line ending included. Returns false only when finish_head refuses
  // the response.
  bool header_line(std::string_view line) {
    last_activity = Clock::now();
    if (head_done) return true;  // trailers
    if (line.starts_with("HTTP/")) {
      // Forgets the headers of the previous block, so that those of an interim answer or a
      // followed redirect do not mix with the final ones.
      resp.headers.clear();
      declared.reset();
      block_has_location = false;
      block_status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        int code = 0, digits = 0;
        // "HTTP/1.1 404 Not Found" leaves "404 Not Found", read as 4, 40, 404. With fewer than
        // three digits block_status stays 0, so the blank line does not end the head and
        // body_bytes does so at the first chunk.
        while (digits < 3 && digits < static_cast<int>(rest.size()) && rest[digits] >= '0' && rest[digits] <= '9')
          code = code * 10 + (rest[digits++] - '0');
        if (digits == 3) block_status = code;
      }
      return true;
    }
    std::string_view body = trim_ows(line);
    if (body.empty()) {
      if (final_block()) return finish_head();
      return true;
    }
    // A line that starts with a blank continues the previous header: "a" followed by "  b" becomes
    // "a b". The empty-line test has to come first, or a line of blanks alone would land here.
    if ((line.front() == ' ' || line.front() == '\t') && !resp.headers.empty()) {
      auto& v = resp.headers.back().second;
      if (!v.empty()) v += ' ';
      v.append(body);
      return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view name = trim_ows(line.substr(0, colon));
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      std::uint64_t n = 0;
      bool ok = !value.empty();
      for (char c : value) {
        // Stops before n * 10 + 9 could overflow, so n may be at most 1844674407370955160 before
        // another digit. A value such as "12a" is not taken as a length and leaves declared as it
        // was, though the header is still stored.
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) declared = n;
    } else if (iequals(name, "location")) {
      block_has_location = true;
    }
    resp.headers.emplace_back(std::string(name), std::string(value));
    return true;
  }

  bool body_bytes(std::string_view chunk) {
    last_activity = Clock::now();
    // Covers a body that begins before any block counted as final, so the head checks and on_head
    // still run before the first chunk is handed on.
    if (!head_done && !finish_head()) return false;
    received += chunk.size();
    // Counts the bytes actually received, so it also holds when no length was declared. With a
    // limit of 10, chunks of 6 and 5 bytes stop at the second (11 > 10); the first has already
    // been delivered.
    if (req->max_body_length && received > *req->max_body_length) {
      abort = error(ClientErrorKind::too_large,
                    fmt::format("response body exceeds the limit of {} bytes", *req->max_body_length));
      return false;
    }
    if (on_chunk) {
      if (!(*on_chunk)(chunk)) {
        abort = error(ClientErrorKind::cancelled, "cancelled by the receiver");
        return false;
      }
    } else {
      resp.body.append(chunk);
    }
    return true;
  }
};

// curl takes any count other than n as a failure and ends the transfer, so 0 is how a refusal by
// header_line reaches it. on_write works the same way.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  return t->header_line(std::string_view(data, n)) ? n : 0;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  return t->body_bytes(std::string_view(data, n)) ? n : 0;
}

int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // Sent bytes count as activity too, so a long upload that is still moving is not taken for a
  // stall. Calls that bring unchanged counters leave last_activity alone, which lets the idle time
  // grow.
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = Clock::now();
  }
  return 0;
}

// Sorts curl's codes into the client's error kinds, preferring the text in errbuf over curl's
// general wording. It queries the easy handle, so it must run while the Lease is held and before
// the next reset.
ClientError map_failure(CURLcode rc, const char* errbuf, CURL* easy, const ClientRequest& req, bool connected) {
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return error(ClientErrorKind::invalid_request, "invalid URL: " + detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return error(ClientErrorKind::connect, detail);
    case CURLE_COULDNT_CONNECT: {
      long os = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os);
      if (os != 0)
        return error(ClientErrorKind::connect,
                     "connect failed: " + qy::text::os_error_text(static_cast<int>(os)));
      return error(ClientErrorKind::connect, "connect failed: " + detail);
    }
    case CURLE_OPERATION_TIMEDOUT:
      // Not the connect time: it is no sure sign that a connection stood
      // (it can read 0 for one that did).
      if (!connected)
        return error(ClientErrorKind::timeout,
                     fmt::format("connect timed out after {} ms", req.connect_timeout.count()));
      return error(ClientErrorKind::timeout, fmt::format("timed out after {} ms", req.timeout.count()));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return error(ClientErrorKind::tls, "TLS: " + detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return error(ClientErrorKind::transfer, fmt::format("more than {} redirects", req.max_redirects));
    default:
      return error(ClientErrorKind::transfer, detail);
  }
}

// Refuses what would garble the request before a handle is leased or anything is sent. The
// messages name the offending header but never repeat its value.
std::optional<ClientError> check_request(const ClientRequest& req) {
  if (!is_token(req.method)) return error(ClientErrorKind::invalid_request, "invalid method");
  if (req.url.empty() || !clean_value(req.url) || req.url.find_first_of(" \t") != std::string::npos)
    return error(ClientErrorKind::invalid_request, "invalid URL");
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) return error(ClientErrorKind::invalid_request, fmt::format("invalid header name `{}`", name));
    if (!clean_value(value))
      return error(ClientErrorKind::invalid_request, fmt::format("invalid value for header `{}`", name));
  }
  return std::nullopt;
}

bool has_header(const HeaderPairs& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& p) { return iequals(p.first, name); });
}

// The shared path of send and stream. A null on_chunk gathers the body in resp.body; otherwise
// chunks go to the handler and resp.body stays empty. req must stay unchanged until this returns,
// because curl reads the body from it in place.
ClientResult<ClientResponse> exchange(const ClientRequest& req, const std::string& user_agent,
                                      const ChunkHandler* on_chunk, const HeadHandler* on_head) {
  if (auto bad = check_request(req)) return std::unexpected(*bad);
  Lease h;
  if (!h.ok()) return std::unexpected(error(ClientErrorKind::transfer, "could not create an HTTP handle"));
  CURL* e = h->easy;

  Transfer t;
  t.req = &req;
  t.on_chunk = on_chunk;
  t.on_head = on_head;
  t.easy = e;
  t.no_body = req.method == "HEAD";

  bool sends_body = false;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  if (t.no_body) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    // Plain GET only. A GET with a body takes the branch below, as do PUT or DELETE without one,
    // which then go out with a body of length 0.
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    sends_body = true;
    // The explicit size lets the body hold NUL bytes; without it curl would measure the data with
    // strlen.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* raw = nullptr;
  auto append = [&](const std::string& line) { raw = curl_slist_append(raw, line.c_str()); };
  // curl reads "Name:" with nothing after it as an order to leave that header out, and "Name;" as
  // a header with an empty value. The two lines below use the first form on purpose.
  for (const auto& [name, value] : req.headers) append(value.empty() ? name + ";" : name + ": " + value);
  // No "Expect: 100-continue" round trip, and no invented form content type.
  if (!has_header(req.headers, "expect")) append("Expect:");
  if (sends_body && !has_header(req.headers, "content-type")) append("Content-Type:");
  Slist headers(raw);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (!user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());

  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets are held to the same schemes, so a Location cannot lead the client to, say, a
  // file: URL.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // 0 would mean curl's own default connect time-out, hence at least 1 ms. For the total time-out
  // below, 0 means no limit, and negative values are raised to it.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, req.connect_timeout.count())));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(0, req.timeout.count())));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  if (req.fresh_connection) {
    // The first option avoids taking a cached connection, the second avoids leaving this one
    // behind for a later request.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  // An empty string, unlike an unset option, makes curl ignore the proxy environment variables.
  if (!req.use_env_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  // A proxy's reply to CONNECT would otherwise reach header_line as a block with status 200 and
  // finish the head, and the real response headers would then be skipped as trailers.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

  // The request's own cancel function wins over the one set for the current scope; with neither,
  // the pointer is null and the loop does not check.
  const std::function<bool()>* cancel = req.cancel ? &req.cancel : CancelScope::current();
  CURLM* m = h->multi;
  if (curl_multi_add_handle(m, e) != CURLM_OK)
    return std::unexpected(error(ClientErrorKind::transfer, "could not start the transfer"));
  t.last_activity = Clock::now();

  std::optional<CURLcode> done;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, e);
      return std::unexpected(error(ClientErrorKind::transfer, curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) done = msg->data.result;
    if (done || running == 0) break;

    int wait_ms = 1000;
    if (cancel && (*cancel)()) {
      t.abort = error(ClientErrorKind::cancelled, "cancelled: the caller went away");
      break;
    }
    // A caller that went away stops the call within a tenth of a second.
    if (cancel) wait_ms = 50;
    if (req.stall_timeout) {
      auto idle = Clock::now() - t.last_activity;
      if (idle >= *req.stall_timeout) {
        t.abort = error(ClientErrorKind::stalled,
                        fmt::format("no data received for {} ms", req.stall_timeout->count()));
        break;
      }
      // Rounded up so that the poll does not wake just short of the limit: with a limit of 5000 ms
      // and 4200.4 ms idle, 799.6 ms are left and the wait is 800.
      auto left = std::chrono::ceil<milliseconds>(*req.stall_timeout - idle).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
    }
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
  // Ends a transfer that is still running and detaches the easy handle, so that the next Lease can
  // add it to the multi again.
  curl_multi_remove_handle(m, e);

  if (t.abort) return std::unexpected(*t.abort);
  CURLcode rc = done.value_or(CURLE_OK);
  if (rc != CURLE_OK) return std::unexpected(map_failure(rc, errbuf, e, req, t.connected));

  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  char* url = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
  t.resp.url = url ? url : req.url;
  char* next = nullptr;
  // curl fills this in when it did not follow a redirect, so a caller with follow_redirects off
  // can see where it would have led.
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) t.resp.redirect_url = next;
  return std::move(t.resp);
}

}  // namespace

// Returns the first match, compared without regard to case. The view points into this response and
// is valid only while its headers are unchanged.
std::optional<std::string_view> ClientResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> ClientResponse::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.emplace_back(v);
  return out;
}

ClientResult<ClientResponse> Client::send(const ClientRequest& req) const {
  return exchange(req, user_agent_, nullptr, nullptr);
}

ClientResult<ClientResponse> Client::stream(const ClientRequest& req, const ChunkHandler& on_chunk,
                                            const HeadHandler& on_head) const {
  // Without a chunk handler the body is dropped. A null pointer here would make body_bytes gather
  // it in memory instead.
  static const ChunkHandler discard = [](std::string_view) { return true; };
  return exchange(req, user_agent_, on_chunk ? &on_chunk : &discard, &on_head);
}

ClientResult<ClientResponse> Client::get(std::string url, HeaderPairs headers) const {
  ClientRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return send(req);
}

ClientResult<ClientResponse> Client::post(std::string url, std::string body, std::string content_type,
                                          HeaderPairs headers) const {
  ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = std::move(headers);
  // With an empty content_type and none in headers, nothing is added, and exchange then also
  // suppresses curl's default form type.
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", std::move(content_type));
  return send(req);
}

std::string status_line(int status) {
  std::string_view phrase = reason_phrase(status);
  // Avoids a trailing space when there is no phrase for the status.
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

}  // namespace qy::http
