/*
 * Converts RDF terms between the page's plain text, the Term struct and N-Triples. term_from_text
 * only picks a kind by the shape of the text, so append_ntriples_term has to escape or replace
 * what the syntax forbids. read_ntriples_term goes the other way and is strict, stopping at the
 * first fault with a message. It moves the caller's position, which ends just past the term on
 * success and has no fixed place after a failure. Writer and reader each call themselves for a
 * literal's datatype, which is an IRI and so goes no deeper.
 */
#include "server/reading/pad/terms.hpp"

#include "lib/json_core/utf8.hpp"

namespace vunst {

namespace {

// A scheme begins with a letter; digits, "+", "-" and "." count only after it. That keeps a clock
// time such as "12:30" from passing as an IRI.
bool scheme_char(u8 c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool iri_shaped(Str s) {
  size_t colon = s.find(':');
  // A colon at the very start leaves no scheme, and a position at or past the end means there is
  // no colon.
  if (colon == 0 || colon >= s.n) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!scheme_char(s[i], i == 0)) return false;
  for (size_t i = 0; i < s.n; ++i) {
    u8 c = s[i];
    // The same characters that append_ntriples_term escapes inside an IRI.
    if (c <= 0x20 || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
        c == '^' || c == '`')
      return false;
  }
  return true;
}

void hex_escape(Buf& out, u32 cp) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.append(Str("\\u"));
  for (int s = 12; s >= 0; s -= 4) out.push(hex[(cp >> s) & 15]);
}

// Returns false so that a caller can report and leave in one statement. It replaces an earlier
// message, which is how "bad datatype" covers the inner reason.
bool fail(Buf& message, Str what) {
  message.clear();
  message.append(what);
  return false;
}

// \uXXXX and \UXXXXXXXX.
bool read_uchar(Str s, size_t& pos, Buf& out) {
  // Expects pos on the "u" or "U", not on the backslash. After a failure pos may have moved on, so
  // the caller has to give up.
  size_t digits = s[pos] == 'u' ? 4 : 8;
  ++pos;
  if (pos + digits > s.n) return false;
  u32 cp = 0;
  for (size_t i = 0; i < digits; ++i) {
    u8 c = s[pos + i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    // Eight hex digits fill 32 bits exactly, so this cannot overflow.
    cp = cp * 16 + static_cast<u32>(v);
  }
  pos += digits;
  // Surrogates are refused even in pairs, unlike in JSON: a character above U+FFFF needs the
  // eight-digit form.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  qy::json_core::append_utf8(out, cp);
  return true;
}

}  // namespace

// The order of the tests matters: the blank node and bracket forms win over iri_ok. A bare "_:"
// has no label and falls through to the later tests.
Term term_from_text(Str text, bool iri_ok) {
  Term t;
  if (text.starts_with(Str("_:")) && text.n > 2) {
    t.kind = TermKind::blank;
    t.value.append(text);
  } else if (text.n >= 2 && text[0] == '<' && text[text.n - 1] == '>') {
    t.kind = TermKind::iri;
    t.value.append(text.sub(1, text.n - 2));
  } else if (iri_ok || iri_shaped(text)) {
    // With iri_ok any remaining text becomes an IRI, whatever its shape. Without it "ex:a" is an
    // IRI and "hello" a literal.
    t.kind = TermKind::iri;
    t.value.append(text);
  } else {
    t.kind = TermKind::literal;
    t.value.append(text);
  }
  return t;
}

void append_ntriples_term(Buf& out, const Term& t) {
  if (t.kind == TermKind::blank) {
    // Labels keep to letters, digits, "_", "-" and "."; others become "_".
    out.append(Str("_:"));
    // Relies on the value starting with "_:", which both term_from_text and the reader keep in it.
    Str label = t.value.view().sub(2);
    for (size_t i = 0; i < label.n; ++i) {
      u8 c = label[i];
      // A dot is kept inside a label but not at its end, where it would read as the end of the
      // statement: "a.b." is written as "a.b_".
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '-' || (c == '.' && i + 1 < label.n) || c >= 0x80;
      out.push(ok ? c : '_');
    }
    return;
  }
  if (t.kind == TermKind::iri) {
    out.push('<');
    Str v = t.value.view();
    for (size_t i = 0; i < v.n; ++i) {
      u8 c = v[i];
      if (c <= 0x20 || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '^' ||
          c == '`' || c == '\\')
        hex_escape(out, c);
      else
        out.push(c);
    }
    out.push('>');
    return;
  }
  out.push('"');
  Str v = t.value.view();
  for (size_t i = 0; i < v.n; ++i) {
    u8 c = v[i];
    if (c == '"') out.append(Str("\\\""));
    else if (c == '\\') out.append(Str("\\\\"));
    else if (c == '\n') out.append(Str("\\n"));
    else if (c == '\r') out.append(Str("\\r"));
    else if (c == '\t') out.append(Str("\\t"));
    else if (c < 0x20 || c == 0x7F) hex_escape(out, c);
    else out.push(c);
  }
  out.push('"');
  // A literal carries a language tag or a datatype, not both; the tag wins if both are set.
  if (!t.lang.empty()) {
    out.push('@');
    out.append(t.lang);
  } else if (!t.datatype.empty()) {
    out.append(Str("^^"));
    Term dt;
    dt.kind = TermKind::iri;
    dt.value = t.datatype.copy();
    append_ntriples_term(out, dt);
  }
}

bool read_ntriples_term(Str s, size_t& pos, Term& out, Buf& message) {
  while (pos < s.n && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  if (pos >= s.n) return fail(message, "expected a term");
  // Clears what an earlier read left, such as a language tag, since the branches below append.
  out = Term();
  u8 c = s[pos];
  if (c == '<') {
    out.kind = TermKind::iri;
    ++pos;
    for (;;) {
      if (pos >= s.n) return fail(message, "unterminated IRI");
      u8 d = s[pos];
      if (d == '>') break;
      if (d == '\\') {
        ++pos;
        if (pos >= s.n || (s[pos] != 'u' && s[pos] != 'U') || !read_uchar(s, pos, out.value))
          return fail(message, "bad escape in IRI");
        continue;
      }
      if (d <= 0x20 || d == '<' || d == '"' || d == '{' || d == '}' || d == '|' || d == '^' || d == '`')
        return fail(message, "character not allowed in IRI");
      out.value.push(d);
      ++pos;
    }
    ++pos;
    if (out.value.empty()) return fail(message, "empty IRI");
    return true;
  }
  if (c == '_') {
    if (pos + 2 > s.n || s[pos + 1] != ':') return fail(message, "bad blank node");
    size_t start = pos;
    pos += 2;
    // A dot ends the label only before white space, "#" or the end of input: "_:a.b ." gives the
    // label "a.b", and "_:a." gives "a".
    while (pos < s.n && s[pos] != ' ' && s[pos] != '\t' && s[pos] != '<' && s[pos] != '"' &&
           !(s[pos] == '.' && (pos + 1 >= s.n || s[pos + 1] == ' ' || s[pos + 1] == '\t' || s[pos + 1] == '#')))
      ++pos;
    if (pos == start + 2) return fail(message, "empty blank node label");
    out.kind = TermKind::blank;
    out.value.append(s.sub(start, pos - start));
    return true;
  }
  if (c == '"') {
    out.kind = TermKind::literal;
    ++pos;
    for (;;) {
      if (pos >= s.n) return fail(message, "unterminated literal");
      u8 d = s[pos];
      if (d == '"') break;
      if (d == '\n' || d == '\r') return fail(message, "line break in literal");
      if (d != '\\') {
        out.value.push(d);
        ++pos;
        continue;
      }
      if (++pos >= s.n) return fail(message, "unterminated literal");
      u8 e = s[pos];
      if (e == 'u' || e == 'U') {
        if (!read_uchar(s, pos, out.value)) return fail(message, "bad escape in literal");
        continue;
      }
      // The two strings run in parallel: "n" at index 2 of the first picks the line feed at index
      // 2 of the second.
      const char* from = "tbnrf\"'\\";
      const char* to = "\t\b\n\r\f\"'\\";
      // A zero byte is tested apart because strchr would match it with the string's own terminator
      // and accept the escape.
      const char* at = e ? strchr(from, e) : nullptr;
      if (!at) return fail(message, "bad escape in literal");
      out.value.push(static_cast<u8>(to[at - from]));
      ++pos;
    }
    ++pos;
    if (pos < s.n && s[pos] == '@') {
      size_t start = ++pos;
      while (pos < s.n && ((s[pos] >= 'a' && s[pos] <= 'z') || (s[pos] >= 'A' && s[pos] <= 'Z') ||
                           (s[pos] >= '0' && s[pos] <= '9') || s[pos] == '-'))
        ++pos;
      if (pos == start) return fail(message, "empty language tag");
      out.lang.append(s.sub(start, pos - start));
    } else if (s.sub(pos).starts_with(Str("^^"))) {
      pos += 2;
      Term dt;
      // Looking for "<" first means the nested call can only take the IRI branch.
      if (pos >= s.n || s[pos] != '<' || !read_ntriples_term(s, pos, dt, message))
        return fail(message, "bad datatype");
      out.datatype = std::move(dt.value);
    }
    // Checked once the whole value is put together, since a character's bytes are pushed one at a
    // time.
    if (!valid_utf8(out.value.view())) return fail(message, "literal is not UTF-8");
    return true;
  }
  return fail(message, "expected '<', '_:' or '\"'");
}

}  // namespace vunst
