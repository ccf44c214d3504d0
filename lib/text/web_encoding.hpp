// Text of a web answer in the encoding its label names: the labels of the
// web's Encoding Standard ("latin1", "sjis", "utf8", …) mapped to its
// encodings, decoded through ICU converters (ICU itself has no table of
// those labels). A byte-order mark goes first: a UTF-8, UTF-16LE or
// UTF-16BE mark decides the encoding and is removed, whatever the label
// says. Malformed input becomes U+FFFD; the result is always UTF-8.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qy::text {

// The encoding's name for a label ("ISO-8859-1" → "windows-1252",
// " UTF8 " → "UTF-8"): ASCII white space around the label is ignored and
// letters compare without regard to case. None for an unknown label.
std::optional<std::string_view> web_encoding(std::string_view label);

// bytes decoded: the byte-order mark first, then the label's encoding,
// else (no label, an unknown one) UTF-8.
std::string decode_web(std::string_view bytes, std::optional<std::string_view> label = std::nullopt);

// The "charset" parameter of a Content-Type value ("text/html;
// charset="latin1"" → "latin1"), quotes removed; none without one.
std::optional<std::string> charset_param(std::string_view content_type);

}  // namespace qy::text
