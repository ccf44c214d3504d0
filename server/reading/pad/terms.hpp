// RDF terms of the pad's triple store and their N-Triples form.
#pragma once

#include "server/reading/pad/core.hpp"

namespace vunst {

enum class TermKind : u8 { iri, blank, literal };

struct Term {
  TermKind kind = TermKind::literal;
  Buf value;     // the IRI, the blank node with its "_:", or the literal's text
  Buf lang;      // a literal's language tag, without "@"
  Buf datatype;  // a literal's datatype IRI

  Term copy() const {
    Term t;
    t.kind = kind, t.value = value.copy(), t.lang = lang.copy(), t.datatype = datatype.copy();
    return t;
  }
  bool same(const Term& o) const {
    return kind == o.kind && value.view() == o.value.view() && lang.view() == o.lang.view() &&
           datatype.view() == o.datatype.view();
  }
};

// A term from the page's plain text: "_:x" is a blank node, "<x>" an IRI,
// text shaped like an absolute IRI ("scheme:rest" without white space) an
// IRI when iri_ok, anything else a literal.
Term term_from_text(Str text, bool iri_ok);

// Appends the term in N-Triples form.
void append_ntriples_term(Buf& out, const Term& t);

// Reads one N-Triples term at pos (after white space); false with message.
bool read_ntriples_term(Str line, size_t& pos, Term& out, Buf& message);

}  // namespace vunst
