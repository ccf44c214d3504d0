// The JSON state files of the server and its satellites (rooms, package
// routes, ...): one small state kept whole in memory and written out whole
// after every change.
//
// StateFile is the file: load_text() reads it (no file or a blank one is
// "no state yet"); save_text() writes through a temporary file of its own in
// the same directory (a fresh name per save, opened O_CREAT|O_EXCL|
// O_NOFOLLOW so a planted link is never followed, mode 0600 set before the
// first byte, flushed, then renamed over the file). The parent directory is
// created when missing and then, and only then, set to 0700: a state path
// in a shared directory such as /tmp never changes that directory.
//
// StateStore<T> is the state behind one lock:
//   auto store = StateStore<Rooms>::open(path, parse_rooms, write_rooms);
//   auto n = store->read([](const Rooms& s) { return s.rooms.size(); });
//   auto r = store->change([&](Rooms& s) -> std::expected<void, std::string> {
//     if (!s.rooms.contains(id)) return std::unexpected("unknown room: " + id);
//     s.rooms[id].tags = tags;
//     return {};
//   });
// change() works on a copy, saves the copy and swaps it in only when the
// save succeeded, so a failed change or save leaves memory and file as they
// were. A change or read that throws poisons the lock: every later call
// answers "state lock poisoned".
//
// Error texts: "read {path}: {os}", "{path} is not valid state JSON: {msg}",
// "create {dir}: {os}", "open {tmp}: {os}", "write {tmp}: {os}",
// "rename {path}: {os}".
//
// Thread-safety: StateStore is safe from any thread; StateFile's save_text
// may run concurrently with itself (each save has its own temporary name),
// but the last rename wins, so callers serialise saves (StateStore does).
#pragma once

#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qy::state {

inline constexpr std::string_view kStateLockPoisoned = "state lock poisoned";

class StateFile {
 public:
  explicit StateFile(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // The file's text, or nothing when no file is there (its metadata cannot
  // be read) or it holds only white space.
  std::expected<std::optional<std::string>, std::string> load_text() const;

  std::expected<void, std::string> save_text(std::string_view text) const;

  // Where the unique part of temporary names comes from (random hex by
  // default). For tests that plant files at the temporary name.
  using TempNamer = std::function<std::string()>;
  void set_temp_namer(TempNamer namer) { namer_ = std::move(namer); }

 private:
  std::filesystem::path path_;
  TempNamer namer_;
};

namespace detail {
template <class R>
struct ExpectedValue;
// Any error type that a text converts to (the poisoned-lock text).
template <class V, class E>
struct ExpectedValue<std::expected<V, E>> {
  using type = V;
};
}  // namespace detail

template <class T>
class StateStore {
 public:
  using Parse = std::function<std::expected<T, std::string>(std::string_view)>;
  using Write = std::function<std::string(const T&)>;

  // Loads the state (an absent or blank file gives T{}).
  static std::expected<std::shared_ptr<StateStore>, std::string> open(std::filesystem::path path,
                                                                     Parse parse, Write write) {
    StateFile file(std::move(path));
    auto text = file.load_text();
    if (!text) return std::unexpected(text.error());
    T state{};
    if (*text) {
      auto parsed = parse(**text);
      if (!parsed) return std::unexpected(file.path().string() + " is not valid state JSON: " + parsed.error());
      state = std::move(*parsed);
    }
    return std::shared_ptr<StateStore>(new StateStore(std::move(file), std::move(write), std::move(state)));
  }

  const std::filesystem::path& path() const { return file_.path(); }
  StateFile& file() { return file_; }

  // Runs f(const T&) under the lock and returns what it returns.
  template <class F>
  auto read(F&& f) const -> std::expected<std::invoke_result_t<F&, const T&>, std::string> {
    using R = std::invoke_result_t<F&, const T&>;
    std::lock_guard lk(mu_);
    if (poisoned_) return std::unexpected(std::string(kStateLockPoisoned));
    Poison p{poisoned_};
    if constexpr (std::is_void_v<R>) {
      f(state_);
      return {};
    } else {
      return f(state_);
    }
  }

  // A copy of the whole state.
  std::expected<T, std::string> snapshot() const {
    return read([](const T& s) { return s; });
  }

  // Runs f(T&) -> std::expected<V, std::string> on a copy of the state
  // under the lock. On success the copy is saved and becomes the state; on
  // f's error or a failed save nothing changes and the error is returned.
  // The file is written even when f changed nothing.
  template <class F>
  auto change(F&& f) -> std::invoke_result_t<F&, T&> {
    using R = std::invoke_result_t<F&, T&>;
    using V = typename detail::ExpectedValue<R>::type;
    std::lock_guard lk(mu_);
    if (poisoned_) return std::unexpected(std::string(kStateLockPoisoned));
    Poison p{poisoned_};
    T next = state_;
    R r = f(next);
    if (!r) return r;
    if (auto saved = file_.save_text(write_(next)); !saved) return std::unexpected(saved.error());
    state_ = std::move(next);
    if constexpr (std::is_void_v<V>)
      return {};
    else
      return r;
  }

  bool poisoned() const {
    std::lock_guard lk(mu_);
    return poisoned_;
  }

 private:
  StateStore(StateFile file, Write write, T state)
      : file_(std::move(file)), write_(std::move(write)), state_(std::move(state)) {}

  // Marks the lock poisoned when the guarded section is left by an exception.
  struct Poison {
    bool& flag;
    int before = std::uncaught_exceptions();
    ~Poison() {
      if (std::uncaught_exceptions() > before) flag = true;
    }
  };

  StateFile file_;
  Write write_;
  mutable std::mutex mu_;
  mutable bool poisoned_ = false;
  T state_;
};

}  // namespace qy::state
