// The text forms of JSON values that drovemark writes into files, event
// lines and answers: compact JSON with every non-ASCII character as a \u
// escape, and the plain forms (None, True, False; quoted keys with ", " and
// ": ") of the text files. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace drovemark {

using Json = nlohmann::json;
using Fields = std::vector<std::pair<std::string, Json>>;

// Compact JSON (members in key order) with non-ASCII characters as \u
// escapes (surrogate pairs above U+FFFF); "null" when the value holds text
// that is not UTF-8 and so cannot be written.
std::string ascii_json(const Json& value);

// Every non-ASCII character of text as \u and four lower-case hex digits of
// its UTF-16 code units; invalid UTF-8 is read as U+FFFD.
std::string ascii_escape(std::string_view text);

// null "None", booleans "True"/"False", a string as its text, anything else
// its compact JSON.
std::string py_str(const Json& value);

// ascii_json of the value.
std::string py_scalar(const Json& value);

// {"k": v, ...} on one line, or each item on its own line indented by two
// spaces; "{}" for no pairs.
std::string py_obj(const Fields& pairs, bool multiline);

// A member read as text: a string unchanged, absent or null empty, any
// other value its py_str form.
std::string member_text(const Json& object, std::string_view key);

}  // namespace drovemark
