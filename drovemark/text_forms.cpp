/*
 * Turns JSON values and pairs into text along two paths. ascii_json dumps strictly, and py_scalar
 * and py_obj build on it, so their output is ASCII; py_str and member_text give string contents as
 * they are and replace invalid bytes only when they dump other values. ascii_escape works on bare
 * text and adds no quotes.
 */
#include "drovemark/text_forms.hpp"

#include "lib/text/text.hpp"

namespace drovemark {

std::string ascii_json(const Json& value) {
  try {
    return value.dump(-1, ' ', true);
  } catch (const Json::exception&) {
    // The strict dump throws on invalid UTF-8 anywhere inside, so one bad string turns the whole
    // value into null.
    return "null";
  }
}

std::string ascii_escape(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto unit = [&](unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    // This branch has no step of its own, so the loop relies on the call to move pos past the
    // character.
    char32_t cp = qy::text::next_code_point(text, pos);
    if (cp > 0xFFFF) {
      // U+10000 becomes 0 here and is written as D800 and DC00.
      cp -= 0x10000;
      unit(0xD800 + static_cast<unsigned>(cp >> 10));
      unit(0xDC00 + static_cast<unsigned>(cp & 0x3FF));
    } else {
      unit(static_cast<unsigned>(cp));
    }
  }
  return out;
}

std::string py_str(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string py_scalar(const Json& value) { return ascii_json(value); }

std::string py_obj(const Fields& pairs, bool multiline) {
  if (pairs.empty()) return "{}";
  std::string out = multiline ? "{\n" : "{";
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) out += multiline ? ",\n" : ", ";
    first = false;
    if (multiline) out += "  ";
    out += py_scalar(Json(k));
    out += ": ";
    out += py_scalar(v);
  }
  out += multiline ? "\n}" : "}";
  return out;
}

std::string member_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return py_str(*it);
}

}  // namespace drovemark
