#include "harrowell/src/meta/render.hpp"

#include <cstdint>

#include "harrowell/src/meta/markup.hpp"
#include "harrowell/src/meta/templates.hpp"
#include "lib/text/text.hpp"

namespace harrowell::meta {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Appends the literal piece k of a template: the text between the k-th and
// the (k+1)-th "{}" (piece 0 is what comes before the first).
void piece(std::string& out, std::string_view t, std::size_t k) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < k; ++i) start = t.find("{}", start) + 2;
  std::size_t end = t.find("{}", start);
  out.append(t.substr(start, end == npos ? npos : end - start));
}

// The template with its "{}" filled in order.
void fill(std::string& out, std::string_view t, std::initializer_list<std::string_view> values) {
  std::size_t k = 0;
  for (std::string_view v : values) {
    piece(out, t, k++);
    out.append(v);
  }
  piece(out, t, k);
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_special(char c) { return c == '!' || c == '*' || c == '<' || c == '[' || c == '_' || c == '`'; }

char32_t code_point_at(std::string_view s, std::size_t i) {
  std::size_t p = i;
  return qy::text::next_code_point(s, p);
}

std::size_t next_char(std::string_view s, std::size_t i) {
  std::size_t p = i;
  qy::text::next_code_point(s, p);
  return p;
}

char32_t code_point_before(std::string_view s, std::size_t i) {
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return code_point_at(s, start);
}

// For each position, the next position at or after it where a marker
// starts (n when none): one backward pass, so every search is O(1).
struct NextTable {
  std::vector<std::uint32_t> star, under, star2, under2, tick, gt;
  explicit NextTable(std::string_view s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    for (auto* v : {&star, &under, &star2, &under2, &tick, &gt}) v->assign(s.size() + 1, n);
    for (std::size_t i = s.size(); i-- > 0;) {
      star[i] = s[i] == '*' ? i : star[i + 1];
      under[i] = s[i] == '_' ? i : under[i + 1];
      star2[i] = s[i] == '*' && i + 1 < s.size() && s[i + 1] == '*' ? i : star2[i + 1];
      under2[i] = s[i] == '_' && i + 1 < s.size() && s[i + 1] == '_' ? i : under2[i + 1];
      tick[i] = s[i] == '`' ? i : tick[i + 1];
      gt[i] = s[i] == '>' ? i : gt[i + 1];
    }
  }
};

bool allowed_address(std::string_view addr) {
  if (addr.empty()) return false;
  std::string lower = qy::text::ascii_lower(addr);
  std::string_view l = lower;
  if (l.starts_with("http://") || l.starts_with("https://") || l.starts_with("mailto:")) return true;
  if (l.starts_with("#") || l.starts_with("/")) return true;
  return l.find(':') == npos && l.find("//") == npos;
}

std::string_view first_word(std::string_view s) {
  std::size_t p = 0;
  std::size_t start = npos;
  while (p < s.size()) {
    std::size_t at = p;
    char32_t cp = qy::text::next_code_point(s, p);
    bool space = qy::text::is_unicode_space(cp);
    if (start == npos && !space) start = at;
    else if (start != npos && space) return s.substr(start, at - start);
  }
  return start == npos ? std::string_view() : s.substr(start);
}

// The inline renderer. A link's bracketed text and an emphasis's inner text
// are rendered as texts of their own: each is a frame with its own start and
// end, closed by its suffix, after which scanning resumes. Frames live on a
// vector, not the call stack, so deep nesting cannot overflow it.
class Inline {
 public:
  explicit Inline(std::string_view s) : s_(s), br_(s), next_(s), end_(s.size()) {}

  std::string render() {
    while (true) {
      if (i_ >= end_) {
        if (frames_.empty()) break;
        leave();
        continue;
      }
      const char c = s_[i_];
      if (c == '!' && i_ + 1 < end_ && s_[i_ + 1] == '[') {
        image();
      } else if (c == '[') {
        link();
      } else if (c == '`') {
        code();
      } else if (c == '*' || c == '_') {
        emphasis();
      } else if (c == '<' && i_ + 1 < end_ && (ascii_letter(s_[i_ + 1]) || s_[i_ + 1] == '/' || s_[i_ + 1] == '!')) {
        std::size_t g = next_.gt[i_ + 1];
        if (g < end_) i_ = g + 1;  // a tag: dropped
        else plain();
      } else {
        plain();
      }
    }
    return std::move(out_);
  }

 private:
  struct Frame {
    std::size_t start, end, resume;  // the outer text's bounds, where it goes on
    std::string_view suffix;
  };

  void enter(std::size_t inner_start, std::size_t inner_end, std::size_t resume, std::string_view suffix) {
    frames_.push_back({start_, end_, resume, suffix});
    start_ = i_ = inner_start;
    end_ = inner_end;
  }

  void leave() {
    Frame f = frames_.back();
    frames_.pop_back();
    out_.append(f.suffix);
    start_ = f.start;
    end_ = f.end;
    i_ = f.resume;
  }

  // Plain text from i up to the next marker character (at least one).
  void plain() {
    std::size_t j = i_ + 1;
    while (j < end_ && !is_special(s_[j])) ++j;
    out_ += escape(s_.substr(i_, j - i_));
    i_ = j;
  }

  // Skipped through the first ")" at bracket depth 0; none drops the rest.
  void image() {
    int depth = 0;
    std::size_t j = i_ + 1;
    for (; j < end_; ++j) {
      if (s_[j] == '[') ++depth;
      else if (s_[j] == ']') { if (depth > 0) --depth; }
      else if (s_[j] == ')' && depth == 0) break;
    }
    i_ = j < end_ ? j + 1 : end_;
  }

  void link() {
    auto l = br_.link(i_, end_);
    if (!l) return plain();
    auto [close, resume] = *l;
    std::string_view suffix;
    if (resume > close + 1) {  // a "(…)" follows the "]" and closes
      std::string_view addr = first_word(s_.substr(close + 2, resume - 1 - (close + 2)));
      if (allowed_address(addr)) {
        fill(out_, html::link, {escape(addr)});  // up to the text; "</a>" closes the frame
        suffix = kLinkEnd;
      }
    }
    enter(i_ + 1, close, resume, suffix);
  }

  void code() {
    std::size_t j = next_.tick[i_ + 1];
    if (j >= end_) return plain();
    fill(out_, html::inline_code, {escape(s_.substr(i_ + 1, j - i_ - 1))});
    i_ = j + 1;
  }

  void emphasis() {
    const char c = s_[i_];
    const bool dbl = i_ + 1 < end_ && s_[i_ + 1] == c;
    const std::size_t mlen = dbl ? 2 : 1;
    const std::size_t open_end = i_ + mlen;
    auto literal = [&] {
      out_.append(s_.substr(i_, mlen));
      i_ = open_end;
    };
    if (i_ > start_ && qy::text::is_alphanumeric(code_point_before(s_, i_))) return literal();
    if (open_end >= end_ || qy::text::is_unicode_space(code_point_at(s_, open_end))) return literal();
    const std::size_t from = next_char(s_, open_end);
    const auto& table = c == '*' ? (dbl ? next_.star2 : next_.star) : (dbl ? next_.under2 : next_.under);
    const std::size_t close = from <= s_.size() ? table[from] : s_.size();
    if (close + mlen > end_) return literal();
    if (qy::text::is_unicode_space(code_point_before(s_, close))) return literal();
    if (close + mlen < end_ && qy::text::is_alphanumeric(code_point_at(s_, close + mlen))) return literal();
    if (qy::text::trim(s_.substr(open_end, close - open_end)).empty()) return literal();
    std::string_view tag = dbl ? "strong" : "em";
    fill(out_, html::emphasis, {tag, "", tag});
    std::string_view suffix = dbl ? kStrongEnd : kEmEnd;
    out_.resize(out_.size() - suffix.size());
    enter(open_end, close, close + mlen, suffix);
  }

  static constexpr std::string_view kLinkEnd = "</a>";
  static constexpr std::string_view kStrongEnd = "</strong>";
  static constexpr std::string_view kEmEnd = "</em>";

  std::string_view s_;
  Brackets br_;
  NextTable next_;
  std::string out_;
  std::vector<Frame> frames_;
  std::size_t start_ = 0, end_, i_ = 0;
};

// The block renderer: one call of line() per input line, then finish().
class Blocks {
 public:
  void line(std::string_view raw) {
    const std::string_view code = qy::text::trim_end(raw);
    const std::string_view t = qy::text::trim(raw);
    if (fence_) {
      if (t.size() >= marker_.size() && t.starts_with(marker_)) {
        out_ += html::fence_close;
        fence_ = false;
      } else {
        fill(out_, html::code_line, {escape(code)});
      }
      return;
    }
    if (t.size() >= 3 && (t.starts_with("```") || t.starts_with("~~~"))) {
      close_all();
      std::size_t k = 0;
      while (k < t.size() && (t[k] == '`' || t[k] == '~')) ++k;
      marker_ = std::string(t.substr(0, k));
      fill(out_, html::fence_open, {escape(first_word(qy::text::trim(t.substr(k))))});
      fence_ = true;
      return;
    }
    if (t.empty()) return close_all();
    if (t.front() == '|' && t.back() == '|') {
      if (!para_.empty() || !list_.empty() || !quote_.empty()) close_all();
      std::string_view inner = t;
      while (!inner.empty() && inner.front() == '|') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == '|') inner.remove_suffix(1);
      std::vector<std::string> cells;
      std::size_t start = 0;
      while (true) {
        std::size_t bar = inner.find('|', start);
        cells.emplace_back(qy::text::trim(inner.substr(start, bar == npos ? npos : bar - start)));
        if (bar == npos) break;
        start = bar + 1;
      }
      table_.push_back(std::move(cells));
      return;
    }
    flush_table();
    std::size_t hashes = 0;
    while (hashes < t.size() && t[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6 && hashes < t.size() && t[hashes] == ' ') {
      close_all();
      const std::string tag = "h" + std::to_string(hashes);
      fill(out_, html::heading, {tag, inline_html(qy::text::trim(t.substr(hashes))), tag});
      return;
    }
    if (t == "---" || t == "***" || t == "___") {
      close_all();
      out_ += html::rule;
      return;
    }
    if (t.front() == '>') {
      if (!para_.empty() || !list_.empty()) close_all();
      quote_.push_back(qy::text::trim(t.substr(1)));
      return;
    }
    if (!quote_.empty()) close_all();
    const bool bullet = t.size() >= 2 && (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ "));
    const auto ordered = bullet ? std::nullopt : ordered_item(t);
    if (bullet || ordered) {
      const std::string_view want = bullet ? "ul" : "ol";
      flush_paragraph();
      if (!list_.empty() && list_ != want) close_list();
      if (list_ != want) {
        fill(out_, html::list_open, {want});
        list_ = want;
      }
      fill(out_, html::list_item, {inline_html(qy::text::trim(bullet ? t.substr(2) : *ordered))});
      return;
    }
    if (!list_.empty() && raw.starts_with("  ")) {
      std::size_t at = out_.rfind("</li>");
      if (at != npos) {
        std::string more;
        fill(more, html::item_continuation, {inline_html(t)});
        out_.insert(at, more);
      }
      return;
    }
    close_list();
    if (!qy::text::trim(inline_html(t)).empty()) para_.push_back(t);
  }

  std::string finish() {
    if (fence_) out_ += html::fence_close;
    close_all();
    return std::move(out_);
  }

 private:
  void flush_paragraph() {
    if (para_.empty()) return;
    fill(out_, html::paragraph, {inline_html(join(para_))});
    para_.clear();
  }
  void close_list() {
    if (list_.empty()) return;
    fill(out_, html::list_close, {list_});
    list_ = {};
  }
  void flush_quote() {
    if (quote_.empty()) return;
    fill(out_, html::quote, {inline_html(join(quote_))});
    quote_.clear();
  }
  void flush_table() {
    if (table_.empty()) return;
    out_ += table_html(table_);
    table_.clear();
  }
  // The flush of every open block, in this order.
  void close_all() {
    flush_paragraph();
    close_list();
    flush_quote();
    flush_table();
  }
  static std::string join(const std::vector<std::string_view>& parts) {
    std::string s;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) s += ' ';
      s.append(parts[i]);
    }
    return s;
  }

  std::string out_;
  std::vector<std::string_view> para_, quote_;
  std::string_view list_;
  std::vector<std::vector<std::string>> table_;
  bool fence_ = false;
  std::string marker_;
};

}  // namespace

std::string escape(std::string_view text) { return qy::text::html_escape(text, qy::text::Apostrophe::hex); }

std::string inline_html(std::string_view text) { return Inline(text).render(); }

std::optional<std::string_view> ordered_item(std::string_view line) {
  std::size_t k = 0;
  while (k < line.size() && k < 4 && line[k] >= '0' && line[k] <= '9') ++k;
  if (k < 1 || k > 3 || line.size() < k + 2) return std::nullopt;
  std::string_view sep = line.substr(k, 2);
  if (sep != ". " && sep != ") ") return std::nullopt;
  return line.substr(k + 2);
}

std::string table_html(const std::vector<std::vector<std::string>>& rows) {
  auto separator_cell = [](const std::string& c) {
    if (c.empty() || c.find('-') == std::string::npos) return false;
    return c.find_first_not_of("-: ") == std::string::npos;
  };
  bool separator = rows.size() >= 2 && !rows[1].empty();
  if (separator)
    for (const auto& c : rows[1])
      if (!separator_cell(c)) separator = false;
  std::string out(html::table_open);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r == 1 && separator) continue;
    const std::string_view tag = r == 0 ? "th" : "td";
    std::string cells;
    for (const auto& c : rows[r]) fill(cells, html::table_cell, {tag, inline_html(c), tag});
    fill(out, html::table_row, {cells});
  }
  out += html::table_close;
  return out;
}

std::string md_to_html(std::string_view text) {
  Blocks b;
  for (std::string_view l : qy::text::split_lines(text)) b.line(l);
  return b.finish();
}

}  // namespace harrowell::meta
