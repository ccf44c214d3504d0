// The view's own containers over malloc and free: a growable byte buffer
// and a growable list of plain values. The core uses no C++ library
// strings or streams, so that the WebAssembly build imports nothing.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace lensamel {

[[noreturn]] inline void out_of_memory() { __builtin_trap(); }

inline void* grow(void* p, size_t bytes) {
  void* q = realloc(p, bytes ? bytes : 1);
  if (!q) out_of_memory();
  return q;
}

// A byte string.
class Buf {
 public:
  Buf() = default;
  explicit Buf(size_t capacity) { reserve(capacity); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  Buf(Buf&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) { o.p_ = nullptr, o.n_ = o.cap_ = 0; }
  Buf& operator=(Buf&& o) noexcept {
    if (this != &o) {
      free(p_);
      p_ = o.p_, n_ = o.n_, cap_ = o.cap_;
      o.p_ = nullptr, o.n_ = o.cap_ = 0;
    }
    return *this;
  }
  ~Buf() { free(p_); }

  void reserve(size_t cap) {
    if (cap <= cap_) return;
    p_ = static_cast<char*>(grow(p_, cap));
    cap_ = cap;
  }
  void append(const char* s, size_t n) {
    if (n == 0) return;
    if (n_ + n > cap_) reserve(n_ + n > 2 * cap_ ? n_ + n : 2 * cap_);
    memcpy(p_ + n_, s, n);
    n_ += n;
  }
  void append(const char* s) { append(s, strlen(s)); }
  void append(const Buf& b) { append(b.data(), b.size()); }
  void push(char c) { append(&c, 1); }
  void append_uint(unsigned long long v) {
    char d[24];
    size_t k = 0;
    do d[k++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (k) push(d[--k]);
  }
  void clear() { n_ = 0; }

  const char* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  bool equals(const char* s) const { return n_ == strlen(s) && (n_ == 0 || memcmp(p_, s, n_) == 0); }
  // Hands the bytes over; the buffer is empty afterwards.
  char* release() {
    char* p = p_;
    p_ = nullptr, n_ = cap_ = 0;
    return p;
  }

 private:
  char* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// A list of trivially copyable values.
template <class T>
class List {
 public:
  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { free(p_); }
  void push(const T& v) {
    if (n_ == cap_) {
      cap_ = cap_ ? 2 * cap_ : 8;
      p_ = static_cast<T*>(grow(p_, cap_ * sizeof(T)));
    }
    p_[n_++] = v;
  }
  T* data() { return p_; }
  size_t size() const { return n_; }
  T& operator[](size_t i) { return p_[i]; }
  void resize_down(size_t n) { n_ = n; }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

}  // namespace lensamel
