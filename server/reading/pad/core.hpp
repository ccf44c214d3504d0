// The pad module's own small containers. The module runs in the browser
// without a C++ library beneath it (the library's strings and streams would
// bring host imports the page cannot give), so these sit on malloc, free
// and memcpy alone; the same code builds natively for the unit tests.
//
// Buf is a growable byte buffer, Vec<T> a growable array, Str a view that
// lives no longer than the bytes it points into. An allocation failure
// stops the module (a trap in the browser): callers bound their sizes
// first, so that only a machine out of memory gets there.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <type_traits>
#include <utility>

namespace vunst {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;

// The most any operation makes or decodes, and the most it reads.
inline constexpr size_t kMaxOutput = 16u << 20;
inline constexpr size_t kMaxInput = 256u << 20;

[[noreturn]] inline void out_of_memory() { __builtin_trap(); }

// A view of bytes or UTF-8 text owned elsewhere.
struct Str {
  const char* p = nullptr;
  size_t n = 0;

  constexpr Str() = default;
  constexpr Str(const char* ptr, size_t len) : p(ptr), n(len) {}
  Str(const u8* ptr, size_t len) : p(reinterpret_cast<const char*>(ptr)), n(len) {}
  template <size_t N>
  constexpr Str(const char (&lit)[N]) : p(lit), n(N - 1) {}

  const u8* bytes() const { return reinterpret_cast<const u8*>(p); }
  u8 operator[](size_t i) const { return static_cast<u8>(p[i]); }
  bool empty() const { return n == 0; }
  Str sub(size_t at, size_t len = static_cast<size_t>(-1)) const {
    if (at > n) at = n;
    if (len > n - at) len = n - at;
    return Str(p + at, len);
  }
  bool starts_with(Str s) const { return n >= s.n && memcmp(p, s.p, s.n) == 0; }
  bool ends_with(Str s) const { return n >= s.n && memcmp(p + n - s.n, s.p, s.n) == 0; }
  bool operator==(Str o) const { return n == o.n && (n == 0 || memcmp(p, o.p, n) == 0); }
  // Position of c at or after from, or n.
  size_t find(char c, size_t from = 0) const {
    for (size_t i = from; i < n; ++i)
      if (p[i] == c) return i;
    return n;
  }
  Str trimmed() const;
};

// A growable byte buffer; moves, never copies implicitly.
class Buf {
 public:
  Buf() = default;
  explicit Buf(Str s) { append(s); }
  ~Buf() { free(p_); }
  Buf(Buf&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) { o.p_ = nullptr, o.n_ = o.cap_ = 0; }
  Buf& operator=(Buf&& o) noexcept {
    if (this != &o) {
      free(p_);
      p_ = o.p_, n_ = o.n_, cap_ = o.cap_;
      o.p_ = nullptr, o.n_ = o.cap_ = 0;
    }
    return *this;
  }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  Buf copy() const { return Buf(view()); }

  u8* data() { return p_; }
  const u8* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  Str view() const { return Str(p_, n_); }
  u8& operator[](size_t i) { return p_[i]; }
  u8 operator[](size_t i) const { return p_[i]; }

  void reserve(size_t want) {
    if (want <= cap_) return;
    size_t cap = cap_ ? cap_ : 32;
    while (cap < want) cap = cap > (static_cast<size_t>(-1) >> 1) ? want : cap * 2;
    void* q = realloc(p_, cap);
    if (!q) out_of_memory();
    p_ = static_cast<u8*>(q);
    cap_ = cap;
  }
  void resize(size_t n, u8 fill = 0) {
    reserve(n);
    if (n > n_) memset(p_ + n_, fill, n - n_);
    n_ = n;
  }
  void clear() { n_ = 0; }
  void push(u8 b) {
    if (n_ == cap_) reserve(n_ + 1);
    p_[n_++] = b;
  }
  void append(const void* src, size_t len) {
    if (!len) return;
    reserve(n_ + len);
    memcpy(p_ + n_, src, len);
    n_ += len;
  }
  void append(Str s) { append(s.p, s.n); }
  void append(const Buf& b) { append(b.data(), b.size()); }
  void u16le(u32 v) { push(v & 0xff), push((v >> 8) & 0xff); }
  void u32le(u32 v) { u16le(v & 0xffff), u16le(v >> 16); }
  void u16be(u32 v) { push((v >> 8) & 0xff), push(v & 0xff); }
  void decimal(u64 v);
  void decimal_signed(i64 v);

 private:
  u8* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// A growable array of T.
template <class T>
class Vec {
 public:
  Vec() = default;
  ~Vec() {
    clear();
    free(p_);
  }
  Vec(Vec&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) { o.p_ = nullptr, o.n_ = o.cap_ = 0; }
  Vec& operator=(Vec&& o) noexcept {
    if (this != &o) {
      clear();
      free(p_);
      p_ = o.p_, n_ = o.n_, cap_ = o.cap_;
      o.p_ = nullptr, o.n_ = o.cap_ = 0;
    }
    return *this;
  }
  Vec(const Vec&) = delete;
  Vec& operator=(const Vec&) = delete;

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  T& back() { return p_[n_ - 1]; }
  const T& back() const { return p_[n_ - 1]; }

  void reserve(size_t want) {
    if (want <= cap_) return;
    size_t cap = cap_ ? cap_ * 2 : 8;
    if (cap < want) cap = want;
    T* q = static_cast<T*>(malloc(cap * sizeof(T)));
    if (!q) out_of_memory();
    for (size_t i = 0; i < n_; ++i) {
      new (q + i) T(std::move(p_[i]));
      p_[i].~T();
    }
    free(p_);
    p_ = q;
    cap_ = cap;
  }
  template <class... A>
  T& emplace(A&&... a) {
    if (n_ == cap_) reserve(n_ + 1);
    T* slot = new (p_ + n_) T(std::forward<A>(a)...);
    ++n_;
    return *slot;
  }
  void push(T v) { emplace(std::move(v)); }
  void pop() { p_[--n_].~T(); }
  void clear() {
    while (n_) pop();
  }
  // Removes the elements for which drop(element) is true, keeping order.
  template <class F>
  void remove_if(F drop) {
    size_t w = 0;
    for (size_t r = 0; r < n_; ++r) {
      if (drop(p_[r])) continue;
      if (w != r) p_[w] = std::move(p_[r]);
      ++w;
    }
    while (n_ > w) pop();
  }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// What an operation gives: a value, nothing, or an error message.
enum class Status : int { ok = 0, none = 1, error = 2 };

struct Result {
  Status status = Status::ok;
  Buf out;  // the value, or the error message

  static Result value(Buf b) { return Result{Status::ok, std::move(b)}; }
  static Result text(Str s) { return Result{Status::ok, Buf(s)}; }
  static Result nothing() { return Result{Status::none, Buf()}; }
  static Result fail(Str message) { return Result{Status::error, Buf(message)}; }
  static Result fail(Buf message) { return Result{Status::error, std::move(message)}; }
  bool ok() const { return status == Status::ok; }
};

// UTF-8 checks and helpers.
bool valid_utf8(Str s);
bool is_ascii_space(u8 c);

}  // namespace vunst
