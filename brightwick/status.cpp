/*
 * Each pass reads the index into one summary per crate, scans the length-prefixed log for its
 * newest records, and puts both results into the shared AppState, where readers pick them up. The
 * log is handled in two steps: the scan notes where candidate frames lie, and just those kept are
 * read again and decoded. A thread repeats the pass against a steady clock until its owner is
 * destroyed. An index that can't be used becomes an error document, while a damaged log gives a
 * shorter list.
 */
#include "brightwick/status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <queue>
#include <vector>

#include "lib/fs/fs.hpp"
#include "lib/json/value.hpp"
#include "lib/text/text.hpp"

namespace brightwick {

namespace {

// The build tooling's index is small; a larger file is refused rather than
// read every second.
constexpr std::size_t kIndexCap = 64u << 20;

// An at_ns that is a string or null counts as 0, so its event still takes part in the comparison.
double as_number(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  return 0;
}

// The array must not be empty: last would stay null and member() would dereference it. load_status
// checks this before the call.
nlohmann::json crate_summary(const nlohmann::json& events) {
  const nlohmann::json* last = nullptr;
  double best = 0;
  for (const auto& e : events) {
    double at = 0;
    if (e.is_object())
      if (auto it = e.find("at_ns"); it != e.end()) at = as_number(*it);
    // With >= the later of two equal times wins: for 5, 9, 9 the third event is taken. The test of
    // last accepts the first event even if its time is negative.
    if (!last || at >= best) {
      last = &e;
      best = at;
    }
  }
  nlohmann::json s = nlohmann::json::object();
  // The fallback covers an absent name or an event that is no object. A member present as null is
  // copied as null.
  auto member = [&](const char* name, nlohmann::json fallback) {
    if (last->is_object())
      if (auto it = last->find(name); it != last->end()) return *it;
    return fallback;
  };
  s["last_event"] = member("event", "");
  s["state"] = member("state", "Unknown");
  s["timestamp"] = best / 1e9;
  s["total_events"] = static_cast<std::uint64_t>(events.size());
  return s;
}

// ASCII only and independent of the locale, so a byte of a multi-byte UTF-8 character ends a word.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_white(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The result points into t and lives no longer than that text. It is empty when i is at the end or
// on a character outside words; i must not exceed the size, or substr throws.
std::string_view word_at(std::string_view t, std::size_t i) {
  std::size_t j = i;
  while (j < t.size() && word_char(t[j])) ++j;
  return t.substr(i, j - i);
}

// The letters skipped after "state" are also the CBOR heads of texts 8 and 9 bytes long (0x68 and
// 0x69). "stateiBuilt" gives "Built".
std::string_view find_state(std::string_view t) {
  for (std::size_t at = t.find("state"); at != std::string_view::npos; at = t.find("state", at + 1)) {
    std::size_t i = at + 5;
    while (i < t.size() && (t[i] == 'h' || t[i] == 'i' || t[i] == 'H' || t[i] == 'I')) ++i;
    if (auto w = word_at(t, i); !w.empty()) return w;
  }
  return {};
}

// Matches "crate", a run without white space, white space, then "dname" and a word. The d is 0x64,
// the CBOR head of a four-byte text, so "dname" is how the key "name" looks in raw bytes.
std::string_view find_crate(std::string_view t) {
  for (std::size_t at = t.find("crate"); at != std::string_view::npos; at = t.find("crate", at + 1)) {
    std::size_t i = at + 5;
    while (i < t.size() && !ascii_white(t[i])) ++i;
    if (i == t.size()) continue;
    while (i < t.size() && ascii_white(t[i])) ++i;
    if (t.substr(i, 5) != "dname") continue;
    if (auto w = word_at(t, i + 5); !w.empty()) return w;
  }
  return {};
}

// The digits must follow directly: "at_ns: 123" is no match, while "at_ns at_ns7" gives 7 from the
// second place.
std::optional<std::uint64_t> find_at_ns(std::string_view t) {
  for (std::size_t at = t.find("at_ns"); at != std::string_view::npos; at = t.find("at_ns", at + 1)) {
    std::size_t i = at + 5, j = i;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    if (j == i) continue;
    std::uint64_t v = 0;
    for (std::size_t k = i; k < j; ++k) {
      const unsigned d = static_cast<unsigned>(t[k] - '0');
      // Tested before multiplying, because unsigned arithmetic wraps silently.
      // 18446744073709551615 just passes; with a last digit of 6 the limit drops to
      // 1844674407370955160 and the value is refused.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;  // overflow ends the search
      v = v * 10 + d;
    }
    return v;
  }
  return std::nullopt;
}

// A record kept so far: its sort key and where its frame lies, so that
// only the kept frames are decoded, once, at the end.
struct Kept {
  // A double holds whole numbers exactly up to 2^53. Larger at_ns values that round to the same
  // double tie, and pos then decides.
  double key;
  std::uint64_t pos;
  std::uint64_t offset;
  std::uint32_t len;
};
// priority_queue puts its greatest element on top; with "newer" standing in for "less", the top is
// the oldest record, the one to evict.
struct Newer {
  bool operator()(const Kept& a, const Kept& b) const {
    return a.key != b.key ? a.key > b.key : a.pos > b.pos;
  }
};

// Reads ahead by up to 1 MiB, so small frames don't cost a system call apiece. It doesn't close
// the descriptor.
class FileReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  // Exactly n bytes appended to out, or false.
  bool read(std::size_t n, std::string& out) {
    while (n > 0) {
      if (at_ == buf_.size()) {
        buf_.resize(1 << 20);
        ssize_t got;
        do got = ::read(fd_, buf_.data(), buf_.size());
        while (got < 0 && errno == EINTR);
        // End of file or an error. out may already hold part of the n bytes, so the caller must
        // not use it after false.
        if (got <= 0) {
          buf_.clear();
          at_ = 0;
          return false;
        }
        // Shrunk to what arrived, so that at_ == buf_.size() still means used up after a short
        // read.
        buf_.resize(static_cast<std::size_t>(got));
        at_ = 0;
      }
      const std::size_t take = std::min(n, buf_.size() - at_);
      out.append(buf_, at_, take);
      at_ += take;
      n -= take;
    }
    return true;
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t at_ = 0;
};

}  // namespace

double now_seconds() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1e9;
}

// Reading, the UTF-8 check and parsing run in that order, and the first failure returns. A root
// that is valid JSON but no object still gives the online form, with zeros.
nlohmann::json load_status(const std::string& path, double now) {
  auto error_form = [&](std::string text) {
    return nlohmann::json{{"error", std::move(text)}, {"online", false}, {"timestamp", now}};
  };
  // Each error names the file it is about.
  auto text = qy::fs::read_file(path, kIndexCap);
  if (!text) return error_form(path + ": " + text.error());
  if (!qy::text::is_valid_utf8(*text)) return error_form(path + ": stream did not contain valid UTF-8");
  auto root = qy::json::parse(*text);
  if (!root) return error_form(path + ": " + root.error());
  nlohmann::json crates = nlohmann::json::object();
  // The value is taken over whatever its type: "many" stays a string.
  auto copied = [&](const char* name) -> nlohmann::json {
    if (root->is_object())
      if (auto it = root->find(name); it != root->end()) return *it;
    return 0;
  };
  if (root->is_object())
    if (auto it = root->find("crate_states"); it != root->end() && it->is_object())
      for (const auto& [name, events] : it->items())
        if (events.is_array() && !events.empty()) crates[name] = crate_summary(events);
  nlohmann::json out = nlohmann::json::object();
  // Counted before the move below empties crates. Crates without a filled array were left out and
  // don't count.
  out["total_crates"] = static_cast<std::uint64_t>(crates.size());
  out["crate_states"] = std::move(crates);
  out["ended_count"] = copied("ended_count");
  out["online"] = true;
  out["started_count"] = copied("started_count");
  out["timestamp"] = now;
  out["total_records"] = copied("total_records");
  out["unique_steps_in_progress"] = copied("unique_steps_in_progress");
  return out;
}

nlohmann::json event_record(std::string_view payload) {
  const std::string text = qy::text::utf8_lossy(payload);
  if (text.find("event") == std::string::npos || text.find("at_ns") == std::string::npos) return nullptr;
  nlohmann::json r = nlohmann::json::object();
  // state and crate are stored together or not at all.
  if (text.find("state") != std::string::npos && text.find("crate") != std::string::npos) {
    auto state = find_state(text);
    auto crate = find_crate(text);
    if (!state.empty() && !crate.empty()) {
      r["state"] = std::string(state);
      r["crate"] = std::string(crate);
    }
  }
  if (auto at = find_at_ns(text)) r["at_ns"] = *at;
  r["raw"] = text;
  return r;
}

nlohmann::json load_events(const std::string& path) {
  nlohmann::json list = nlohmann::json::array();
  // Non-blocking and regular files only: a FIFO at the path must not hold
  // the refresher.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return list;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return list;
  // The newest records by (at_ns, file position): the same ones, in the
  // same order, as a stable sort of all of them and a cut to the last 1,000.
  // The tests run on the raw bytes: the lossy decoding of a frame never
  // changes its ASCII bytes, and only ASCII is matched.
  std::priority_queue<Kept, std::vector<Kept>, Newer> kept;
  FileReader in(fd);
  // Taken once, so frames appended during the scan wait for the next pass. offset never passes
  // size, which keeps the subtractions below from wrapping.
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = 0, pos = 0;
  std::string head, payload;
  while (size - offset >= 4) {
    head.clear();
    if (!in.read(4, head)) break;
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    const std::uint32_t len = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (len > size - offset - 4) break;  // a cut last frame is dropped
    payload.clear();
    if (!in.read(len, payload)) break;
    const std::uint64_t at = offset + 4;
    offset += 4 + std::uint64_t{len};
    if (payload.find("event") == std::string::npos || payload.find("at_ns") == std::string::npos) continue;
    const auto at_ns = find_at_ns(payload);
    const double key = at_ns ? static_cast<double>(*at_ns) : 0;
    const std::uint64_t mine = pos++;
    // An equal key is not skipped: this frame lies later in the file, so it displaces the oldest
    // one.
    if (kept.size() == kKeptEvents && key < kept.top().key) continue;
    kept.push(Kept{key, mine, at, len});
    if (kept.size() > kKeptEvents) kept.pop();
  }
  std::vector<Kept> order;
  order.reserve(kept.size());
  for (; !kept.empty(); kept.pop()) order.push_back(kept.top());  // oldest first
  for (const Kept& k : order) {
    payload.assign(k.len, '\0');
    // Reads at a given offset, independent of the scan's position. A short read, as when the file
    // has shrunk since, skips the record.
    if (::pread(fd, payload.data(), k.len, static_cast<off_t>(k.offset)) != static_cast<ssize_t>(k.len)) continue;
    nlohmann::json r = event_record(payload);
    if (!r.is_null()) list.push_back(std::move(r));
  }
  return list;
}

// Both values are built before either is stored, so an exception in the second load also replaces
// the status already read. The swaps are separate: a reader may briefly see the new status with
// the old events.
void refresh(AppState& state) {
  nlohmann::json status, events;
  try {
    status = load_status(state.config.context_index, now_seconds());
    events = load_events(state.config.last_build);
  } catch (const std::exception& e) {
    status = nlohmann::json{{"error", std::string("refresh panicked: ") + e.what()}, {"online", false}};
    events = nlohmann::json::array();
  }
  state.status.set(std::move(status));
  state.events.set(std::move(events));
}

// The mutex is released during a refresh and held for testing stop_. The thread's own shared_ptr
// keeps the state alive while it runs.
Refresher::Refresher(std::shared_ptr<AppState> state) {
  thread_ = std::thread([this, state = std::move(state)] {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      try {
        refresh(*state);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "cache refresh error: %s\n", e.what());
      }
      lock.lock();
      // Counted from the last deadline, not from now, so the time a refresh takes doesn't add up
      // as drift.
      next += std::chrono::seconds(1);
      cv_.wait_until(lock, next, [this] { return stop_; });
    }
  });
}

// stop_ is set under the mutex, so the change can't fall unseen between the thread's test and its
// wait. join() then waits for a refresh in progress to finish.
Refresher::~Refresher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace brightwick
