// The findings view: the table rows and the count line of the findings
// dashboard, from the findings list and the resolution state. The same
// code serves the native library, the WebAssembly module and scrutel's
// server render, so all three give the same bytes.
#pragma once

#include <stddef.h>

#include "lensamel/buf.hpp"
#include "lensamel/json.hpp"

namespace lensamel {

// "&", "<", ">", the double quote and the single quote ("&#39;").
void esc_html(const char* s, size_t n, Buf& out);

// The field text of a value: a string's characters; nothing for a missing
// value or null; the compact JSON text of anything else.
void field_text(const json::Value* v, Buf& out);
// The field text of a finding's key (nothing when the finding is no object).
void text(const json::Value& finding, const char* key, Buf& out);
// The entry of an id: the state's value under it when that is an object,
// else {"status": "open"}.
const json::Value& entry(const json::Value& state, const char* id, size_t id_len);
void entry_text(const json::Value& entry, const char* key, Buf& out);

void row_html(const json::Value& finding, const json::Value& state, Buf& out);
// findings: an array (anything else renders no rows); state: an object.
void rows_html(const json::Value& findings, const json::Value& state, Buf& out);
void counts(const json::Value& findings, const json::Value& state, Buf& out);

// The UTF-8 check of an input: false with the decoder's message.
bool input(const char* p, size_t n, Buf& error);

// The whole render of two JSON texts into the result object's compact
// text: {"counts":…,"rows":…}, or {"error":…}.
void render_result(const char* findings, size_t findings_len, const char* state, size_t state_len, Buf& out);

}  // namespace lensamel
