// The lines of a text one at a time, as split_lines gives them all at once:
// split at line feeds, a carriage return just before a line feed dropped, a
// final line feed starting no empty line. Nothing is allocated, so a reader
// that stops early has not split the rest.
//
//   for (std::string_view line : qy::text::Lines(text)) ...
//
// The views point into the text and live as long as it does.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace qy::text {

class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    std::string_view operator*() const { return line_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      advance();
      return before;
    }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    friend class Lines;
    explicit iterator(std::string_view text) : rest_(text), done_(false) { advance(); }
    void advance() {
      if (rest_.empty()) {
        done_ = true;
        return;
      }
      const std::size_t nl = rest_.find('\n');
      if (nl == std::string_view::npos) {
        line_ = rest_;
        rest_ = {};
        return;
      }
      line_ = rest_.substr(0, nl);
      if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
      rest_.remove_prefix(nl + 1);
    }

    std::string_view rest_;
    std::string_view line_;
    bool done_ = true;
  };

  iterator begin() const { return iterator(text_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};

}  // namespace qy::text
